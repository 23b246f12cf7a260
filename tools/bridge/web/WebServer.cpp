// The web front on Boost.Beast, in the shape of Beast's "advanced server" examples: a listener,
// one session per HTTP connection that becomes a WebSocket session on an upgrade, every wait
// bounded by the stream's own timer and every size by the parser's limits. The sessions are
// templates over the stream: plain TCP, or TLS over it.
#include "WebServer.h"

#include "Files.h"
#include "auth/AuditLog.h"
#include "auth/Authorize.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace web
{
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace
{

constexpr std::string_view kServerName = "quessa-bridge";
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'";
constexpr std::string_view kJson = "application/json";
// After a failed accept (no file descriptors left), the listener tries again this much later.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Bytes read at once while a kept-alive connection waits for its next request.
constexpr std::size_t kReadChunk = 4096;
// Password checks at once, off the network thread: each costs tens of milliseconds and 19 MiB
// (the users store lets two run at a time).
constexpr int kLoginThreads = 2;
// How long an address that lost a place to a newcomer takes free places only.
constexpr auto kEvictedWait = std::chrono::seconds(2);
// A browser sends its request as soon as its connection is open, often several connections at
// once: one silent for less than this is about to be used, not a place held.
constexpr auto kJustOpened = std::chrono::seconds(1);

// The IPv6 /64 an address belongs to (its first 8 bytes), empty for IPv4: one host may hold a
// whole /64, so its connections add up there.
std::string networkOf(const net::ip::address &address)
{
    if (!address.is_v6() || address.to_v6().is_v4_mapped()) return {};
    const auto bytes = address.to_v6().to_bytes();
    return std::string(reinterpret_cast<const char *>(bytes.data()), 8);
}

// What every answer carries, the WebSocket opening's included. No CORS headers, ever.
template <typename Fields> void addSecurityHeaders(Fields &h)
{
    h.set(http::field::server, kServerName);
    h.set("Content-Security-Policy", kContentSecurityPolicy);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
}

// Lets the Qt thread post to the web thread for as long as the web thread's loop exists.
class Gate
{
  public:
    explicit Gate(net::io_context &ioc) : m_ioc(&ioc) {}
    template <typename F> void post(F &&f)
    {
        const std::lock_guard lock(m_mutex);
        if (m_ioc) net::post(*m_ioc, std::forward<F>(f));
    }
    void close()
    {
        const std::lock_guard lock(m_mutex);
        m_ioc = nullptr;
    }

  private:
    std::mutex m_mutex;
    net::io_context *m_ioc;
};

// What the server's lists know of a session, whatever its stream.
class IdleConnection
{
  public:
    virtual ~IdleConnection() = default;
    virtual const std::string &address() const = 0;
    virtual const std::string &network() const = 0;
    // Kept alive with nothing begun (a browser's spare connection), rather than a request (or
    // a TLS handshake) under way.
    virtual bool idle() const = 0;
    // A request on it was let in with a session or token (or on an open panel).
    virtual bool signedIn() const = 0;
    // The client has sent something (a TLS hello, a request's first bytes): not a bare connect.
    virtual bool heard() const = 0;
    // Its TLS handshake is done (on plain HTTP: it has sent something). A client that starts
    // one and never ends it holds a place as cheaply as a bare connect.
    virtual bool secured() const = 0;
    virtual std::chrono::steady_clock::time_point openedAt() const = 0;
    virtual void evict() = 0;
};

class OpenSocket
{
  public:
    virtual ~OpenSocket() = default;
    virtual void changed(const std::string &id) = 0;
    virtual void layoutChanged() = 0;
    // Its session or token checked again: closed when it no longer lets the socket in.
    virtual void recheck() = 0;
};

} // namespace

struct Server::Impl {
    Impl(ServerOptions o, Backend &b) : options(std::move(o)), backend(b) {}
    ~Impl();

    void accept();
    void admit(tcp::socket socket);
    void recheckSockets();
    // Closes the connection that has waited longest of those `which` picks; false: none.
    bool evictOne(const std::function<bool(const IdleConnection &)> &which);

    // A password check waiting for its turn.
    struct LoginJob {
        std::string address;
        auth::RequestFacts facts;
        std::string body;
        Reply reply;
    };
    void queueLogin(LoginJob job, auth::LoginTurn turn);
    void startLogins();
    void loginEnded(const std::string &address);
    std::string devicesJson() const;
    void updateDevice(const std::string &id, std::string json);

    ServerOptions options;
    Backend &backend;
    Decider decider{options.security.gate};
    bool loopback = true;
    std::uint16_t port = 0; // once listening

    // Web thread only.
    int connections = 0;
    int signedIn = 0; // of them, let in with a session or token
    std::unordered_map<std::string, int> perAddress;
    std::unordered_map<std::string, int> perNetwork;
    // Addresses that lost a place, until when they may not take another's.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> evictedAt;
    // Logins, one per address at a time, in three lines: a user where they have logged in
    // before; an address without a failure on record (a short line: strangers from fresh
    // addresses cannot make it long); the rest, started at most failedLoginsPerSecond. Each line
    // in the order it came, the first line first.
    std::deque<LoginJob> knownLogins;
    std::deque<LoginJob> freshLogins;
    std::deque<LoginJob> failedLogins;
    std::unordered_set<std::string> loginAddresses;
    int loginsRunning = 0;
    std::chrono::steady_clock::time_point nextFailedLogin{};
    bool loginPaceArmed = false;
    struct Device {
        std::string json;
        std::shared_ptr<const std::string> event; // {"event":"device","device":json}
    };
    std::vector<std::string> order; // device IDs as they came
    std::unordered_map<std::string, Device> devices;
    std::unordered_set<OpenSocket *> sockets;
    std::string layout = "{}";
    std::shared_ptr<const std::string> layoutEvent; // {"event":"layout","layout":...}
    // Connections without a whole request: kept-alive ones waiting for their next one, and
    // those whose request (or handshake) is still arriving; oldest first.
    std::list<std::weak_ptr<IdleConnection>> waiting;

    ssl::context tls{ssl::context::tls_server};
    // Logins: the password check waits here, never on the web thread.
    net::thread_pool logins{kLoginThreads};

    // Declared last, destroyed first: the sessions its pending work holds go while the state
    // above still exists.
    net::io_context ioc{1};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>(ioc);
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptRetry{ioc};
    net::steady_timer recheck{ioc};
    net::steady_timer loginPace{ioc};
    std::thread thread;
};

namespace
{

// One connection counted against the limits while it lives, as HTTP and then as WebSocket.
class Slot
{
  public:
    Slot(Server::Impl &impl, std::string address, std::string network)
        : m_impl(&impl), m_address(std::move(address)), m_network(std::move(network))
    {
        ++m_impl->connections;
        ++m_impl->perAddress[m_address];
        if (!m_network.empty()) ++m_impl->perNetwork[m_network];
    }
    Slot(Slot &&other) noexcept
        : m_impl(std::exchange(other.m_impl, nullptr)), m_address(std::move(other.m_address)),
          m_network(std::move(other.m_network)), m_signedIn(other.m_signedIn)
    {
    }
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;
    Slot &operator=(Slot &&) = delete;
    ~Slot()
    {
        if (!m_impl) return;
        --m_impl->connections;
        if (m_signedIn) --m_impl->signedIn;
        if (--m_impl->perAddress[m_address] <= 0) m_impl->perAddress.erase(m_address);
        if (!m_network.empty() && --m_impl->perNetwork[m_network] <= 0)
            m_impl->perNetwork.erase(m_network);
    }
    const std::string &address() const { return m_address; }
    const std::string &network() const { return m_network; }
    bool signedIn() const { return m_signedIn; }
    void markSignedIn()
    {
        if (!m_impl || std::exchange(m_signedIn, true)) return;
        ++m_impl->signedIn;
    }

  private:
    Server::Impl *m_impl;
    std::string m_address;
    std::string m_network;
    bool m_signedIn = false;
};

// The request as the decision reads it.
auth::RequestFacts requestFacts(const Request &request, std::string_view client, bool tls)
{
    const auto bytes = [](std::string_view v) { return QByteArray(v.data(), qsizetype(v.size())); };
    const auto optional = [&](std::string_view name) -> std::optional<QByteArray> {
        const auto it = request.find(name);
        if (it == request.end()) return std::nullopt;
        return bytes(it->value());
    };
    auth::RequestFacts facts;
    facts.method = bytes(request.method_string());
    const std::string_view target = request.target();
    facts.path = bytes(target.substr(0, target.find_first_of("?#")));
    // Several Cookie lines count as one list, as a browser would send it.
    const auto [first, last] = request.equal_range(http::field::cookie);
    for (auto it = first; it != last; ++it) {
        if (!facts.cookie.isEmpty()) facts.cookie += "; ";
        facts.cookie += bytes(it->value());
    }
    facts.authorization = optional("Authorization");
    facts.csrfToken = optional("X-CSRF-Token");
    facts.origin = optional("Origin");
    facts.host = bytes(request[http::field::host]);
    facts.contentType = bytes(request[http::field::content_type]);
    facts.clientAddress = QString::fromStdString(std::string(client));
    facts.tls = tls;
    facts.webSocketUpgrade = websocket::is_upgrade(request);
    return facts;
}

// An answer to try again a second later.
Answer busy(unsigned status, std::string_view sentence)
{
    return Answer{status, errorJson(sentence), {{"Retry-After", "1"}}};
}

Response makeResponse(unsigned version, bool keepAlive, http::status status, std::string_view type,
                      std::string body)
{
    Response res{status, version};
    addSecurityHeaders(res);
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// The https address for a plain-HTTP request's Host on the TLS port: the same host name or
// address (checked as the panel checks a Host: on loopback only a loopback name), our port; no
// answer for a Host that is no plain name, address or [IPv6 address], so nothing but a host
// the browser already asked for can come back in the Location.
std::optional<std::string> httpsAddressFor(std::string_view host, bool loopback, std::uint16_t port)
{
    if (loopback && !isLoopbackHost(host)) return std::nullopt;
    std::string_view name = host;
    std::string_view portText;
    if (!host.empty() && host.front() == '[') {
        const std::size_t end = host.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        name = host.substr(0, end + 1);
        const std::string_view inside = host.substr(1, end - 1);
        if (inside.empty() ||
            inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return std::nullopt;
        portText = host.substr(end + 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        portText = host.substr(colon);
    }
    if (!portText.empty()) {
        portText.remove_prefix(1);
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
    }
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') {
        return std::nullopt;
    }
    if (name.front() != '[' &&
        name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string_view::npos)
        return std::nullopt;
    std::string url = "https://" + std::string(name);
    if (port != 443) url += ":" + std::to_string(port);
    return url + "/";
}

template <typename Stream>
class SocketSession : public OpenSocket, public std::enable_shared_from_this<SocketSession<Stream>>
{
  public:
    SocketSession(Stream &&stream, Server::Impl &impl, Slot slot, auth::RequestFacts facts)
        : m_ws(std::move(stream)), m_impl(impl), m_slot(std::move(slot)), m_facts(std::move(facts))
    {
    }
    ~SocketSession() override { m_impl.sockets.erase(this); }

    void run(Request request)
    {
        // The WebSocket keeps its own times: the opening, and pings to find a peer gone quiet.
        beast::get_lowest_layer(m_ws).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = m_impl.options.limits.requestTime;
        timeout.idle_timeout = m_impl.options.limits.idleTime;
        timeout.keep_alive_pings = true;
        m_ws.set_option(timeout);
        m_ws.read_message_max(m_impl.options.limits.socketMessageBytes);
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type &res) { addSecurityHeaders(res); }));
        m_ws.text(true);
        m_ws.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->m_impl.sockets.insert(self.get());
            self->m_pending = std::make_shared<const std::string>(
                R"({"event":"snapshot","devices":)" + self->m_impl.devicesJson() + R"(,"layout":)" +
                self->m_impl.layout + "}");
            self->read();
            self->write();
        });
    }

    // A device changed: its newest JSON goes out after what is being written. A slow reader
    // gets each device's latest state once, not every change on the way.
    void changed(const std::string &id) override
    {
        if (m_dirty.insert(id).second) m_dirtyOrder.push_back(id);
        write();
    }

    void layoutChanged() override
    {
        m_layoutDirty = true;
        write();
    }

    // A logout, an expired session or a removed account ends the socket too. Checking again
    // counts as use of the session: an open page is a user who is there.
    void recheck() override
    {
        if (m_closing || m_impl.decider.decide(m_facts).kind == Outcome::Kind::GoOn) return;
        m_closing = true;
        m_impl.sockets.erase(this);
        m_ws.async_close(
            websocket::close_reason(websocket::close_code::policy_error, "the session ended"),
            [self = this->shared_from_this()](beast::error_code) {});
    }

  private:
    // The page sends nothing the service acts on; reading keeps pings and the close working and
    // the size limit in force.
    void read()
    {
        m_ws.async_read(m_in,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return;
                            self->m_in.consume(n);
                            self->read();
                        });
    }

    void write()
    {
        if (m_writing || m_closing) return;
        std::shared_ptr<const std::string> message = std::exchange(m_pending, nullptr);
        if (message) m_layoutDirty = false; // the snapshot holds it
        if (!message && std::exchange(m_layoutDirty, false)) message = m_impl.layoutEvent;
        while (!message && !m_dirtyOrder.empty()) {
            const std::string id = std::move(m_dirtyOrder.front());
            m_dirtyOrder.pop_front();
            m_dirty.erase(id);
            if (const auto it = m_impl.devices.find(id); it != m_impl.devices.end())
                message = it->second.event;
        }
        if (!message) return;
        m_writing = true;
        m_ws.async_write(net::buffer(*message), [self = this->shared_from_this(),
                                                 message](beast::error_code ec, std::size_t) {
            self->m_writing = false;
            if (!ec) self->write();
        });
    }

    websocket::stream<Stream> m_ws;
    Server::Impl &m_impl;
    Slot m_slot;
    const auth::RequestFacts m_facts; // of the opening: its session or token
    bool m_closing = false;
    beast::flat_buffer m_in;
    std::shared_ptr<const std::string> m_pending; // the snapshot, first
    std::deque<std::string> m_dirtyOrder;
    std::unordered_set<std::string> m_dirty;
    bool m_layoutDirty = false;
    bool m_writing = false;
};

template <typename Stream>
class HttpSession : public IdleConnection, public std::enable_shared_from_this<HttpSession<Stream>>
{
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  public:
    HttpSession(Stream &&stream, Server::Impl &impl, Slot slot)
        : m_stream(std::move(stream)), m_impl(impl), m_slot(std::move(slot)),
          m_buffer(impl.options.limits.headerBytes + impl.options.limits.bodyBytes + kReadChunk),
          m_commandLimit(m_stream.get_executor())
    {
    }

    ~HttpSession() override { leaveWaiting(); }

    void run()
    {
        enterWaiting(false);
        // Nothing is begun for a client that has sent nothing: a bare connect is the first to
        // give its place up, and is closed after the request time in any case.
        m_commandLimit.expires_after(limits().requestTime);
        m_commandLimit.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            const auto self = weak.lock();
            if (!ec && self && !self->m_heard) self->close();
        });
        lowest().socket().async_wait(tcp::socket::wait_read, [self = me()](beast::error_code ec) {
            self->m_commandLimit.cancel();
            if (ec) return self->close();
            self->m_heard = true;
            self->begin();
        });
    }

    void begin()
    {
        if constexpr (kTls) {
            // The handshake within the time of a request: a client that stops half-way is
            // closed like one that sends half a request. A browser given the address without
            // "https://" tries plain HTTP first: it is sent to the https address.
            lowest().expires_after(limits().requestTime);
            beast::async_detect_ssl(
                lowest(), m_buffer,
                [self = this->shared_from_this()](beast::error_code ec, bool tls) {
                    if (ec) return self->close();
                    if (!tls) return self->redirectToTls();
                    self->m_stream.async_handshake(ssl::stream_base::server, self->m_buffer.data(),
                                                   [self](beast::error_code e, std::size_t used) {
                                                       if (e) return self->close();
                                                       self->m_secured = true;
                                                       self->m_buffer.consume(used);
                                                       self->readRequest();
                                                   });
                });
        } else {
            m_secured = true;
            readRequest();
        }
    }

    const std::string &address() const override { return m_slot.address(); }
    const std::string &network() const override { return m_slot.network(); }
    bool idle() const override { return m_waitingIdle; }
    bool signedIn() const override { return m_slot.signedIn(); }
    bool heard() const override { return m_heard; }
    bool secured() const override { return m_secured; }
    std::chrono::steady_clock::time_point openedAt() const override { return m_openedAt; }

    // Gives the connection's place to a new one: it was only waiting for a request, which a
    // browser sends again on a new connection. Counted free at once.
    void evict() override
    {
        leaveWaiting();
        const Slot freed = std::move(m_slot);
        close();
    }

  private:
    const Limits &limits() const { return m_impl.options.limits; }
    beast::tcp_stream &lowest() { return beast::get_lowest_layer(m_stream); }
    auto me() { return this->shared_from_this(); }

    // Plain HTTP on the TLS port: its head read under the same limits, answered with a
    // redirect to the https address of its Host (or a sentence, for a Host not ours to name),
    // then the connection is closed. Nothing else is served without TLS.
    void redirectToTls()
    {
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(limits().headerBytes));
        m_parser->body_limit(limits().bodyBytes);
        http::async_read_header(
            lowest(), m_buffer, *m_parser, [self = me()](beast::error_code ec, std::size_t) {
                self->leaveWaiting();
                if (ec) return self->close();
                const Request &request = self->m_parser->get();
                const std::optional<std::string> target = httpsAddressFor(
                    request[http::field::host], self->m_impl.loopback, self->m_impl.port);
                Response res =
                    makeResponse(request.version(), false,
                                 target ? http::status::found : http::status::bad_request,
                                 "text/plain; charset=utf-8",
                                 target ? "This panel is at " + *target + "\n"
                                        : std::string("This panel speaks HTTPS only.\n"));
                if (target) res.set(http::field::location, *target);
                self->m_response = std::make_shared<Response>(std::move(res));
                http::async_write(
                    self->lowest(), *self->m_response, [self](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->close();
                    });
            });
    }

    // Keep-alive: the next request may take idleTime to begin, then requestTime to end.
    void waitForNext()
    {
        if (m_buffer.size() > 0) return readRequest(); // already begun (pipelined)
        lowest().expires_after(limits().idleTime);
        enterWaiting(true);
        m_stream.async_read_some(m_buffer.prepare(kReadChunk),
                                 [self = me()](beast::error_code ec, std::size_t n) {
                                     if (ec) return self->close();
                                     self->m_buffer.commit(n);
                                     self->readRequest();
                                 });
    }

    void readRequest()
    {
        // A fresh parser per request, its limits set before it reads a byte.
        enterWaiting(false);
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(limits().headerBytes));
        m_parser->body_limit(limits().bodyBytes);
        lowest().expires_after(limits().requestTime);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = me()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
    }

    void onRequest(beast::error_code ec)
    {
        // Too long, too large, too slow, malformed or gone: closed at once, nothing more read.
        leaveWaiting();
        if (ec) return close();
        lowest().expires_never();
        const bool chunked = m_parser->chunked();
        Request request = m_parser->release();
        m_parser.reset();
        m_version = request.version();
        m_keepAlive = request.keep_alive();
        if (request.find(http::field::transfer_encoding) != request.end() && !chunked) {
            // Any coding but chunked last leaves the body's end unknown: what follows could be
            // read as the next request (smuggling past a proxy that reads it otherwise).
            m_keepAlive = false;
            return answerError(http::status::bad_request,
                               "A Transfer-Encoding must end in chunked.");
        }
        if (websocket::is_upgrade(request)) return upgrade(std::move(request));
        handle(std::move(request));
    }

    void answer(http::status status, std::string_view type, std::string body)
    {
        send(makeResponse(m_version, m_keepAlive, status, type, std::move(body)));
    }
    void answerError(http::status status, std::string_view sentence, std::string_view code = {})
    {
        answer(status, kJson, errorJson(sentence, code));
    }

    // Every check that decides an answer is the decision's (Decision.h); what it lets through
    // is served here.
    void handle(Request request)
    {
        const std::string &text = request.body();
        Outcome o = m_impl.decider.decide(facts(request),
                                          QByteArrayView(text.data(), qsizetype(text.size())));
        // Let in with a session or token: this connection now belongs to someone.
        if (o.principal) m_slot.markSignedIn();
        const bool head = request.method() == http::verb::head;
        if (o.kind == Outcome::Kind::Answer) return sendAnswer(std::move(o.answer), head);
        if (o.kind == Outcome::Kind::CheckPassword) return login(request);
        const Route &route = o.route;
        const auto ok = [this, head](std::string_view type, std::string body) {
            Response res =
                makeResponse(m_version, m_keepAlive, http::status::ok, type, std::move(body));
            if (head) res.body().clear(); // Content-Length stays that of the GET
            send(std::move(res));
        };
        switch (route.kind) {
        case RouteKind::File:
            for (const File &file : pageFiles()) {
                if (file.path == route.path) {
                    Response res = makeResponse(m_version, m_keepAlive, http::status::ok,
                                                contentTypeFor(file.path), std::string(file.data));
                    res.set(http::field::cache_control, "no-cache");
                    if (head) res.body().clear();
                    return send(std::move(res));
                }
            }
            return answerError(http::status::not_found, "There is nothing at this address.");
        case RouteKind::OpenApi:
            return ok(kJson, std::string(openApiJson()));
        case RouteKind::Devices:
            return ok(kJson, m_impl.devicesJson());
        case RouteKind::Device:
            if (const auto it = m_impl.devices.find(route.device); it != m_impl.devices.end())
                return ok(kJson, it->second.json);
            return answerError(http::status::not_found, "There is no device with this ID.");
        case RouteKind::Socket:
            return answerError(http::status::upgrade_required,
                               "This address takes a WebSocket only.");
        case RouteKind::Command:
            return command(route, *o.principal, request.body());
        case RouteKind::Audit: {
            const AuditQueryResult query = parseAuditQuery(request.target());
            if (!query.query)
                return answerError(http::status::bad_request, query.error, "bad_request");
            return m_impl.backend.audit(*query.query, waitForAnswer());
        }
        case RouteKind::Login:   // the decision's: a password to check
        case RouteKind::Logout:  // the decision's answer
        case RouteKind::Session: // the decision's answer
        case RouteKind::Automation:
        case RouteKind::AutomationCommand:
        case RouteKind::AutomationExport:
            m_impl.backend.automation(AutomationRequest{*o.principal, m_slot.address(),
                                                        route.kind == RouteKind::AutomationCommand,
                                                        route.path, std::string(request.body())},
                                      waitForAnswer());
            return;
        case RouteKind::Settings:
        case RouteKind::DeviceSettings:
        case RouteKind::Layout:
        case RouteKind::History:
        case RouteKind::Users:
        case RouteKind::Sessions:
        case RouteKind::Adopt:
            return m_impl.backend.panel(PanelRequest{*o.principal, m_slot.address(), route,
                                                     request.method() == http::verb::post,
                                                     std::string(request.target()),
                                                     std::string(request.body())},
                                        waitForAnswer());
        case RouteKind::NotFound:
            break;
        }
    }

    void command(const Route &route, const Principal &principal, std::string_view text)
    {
        const BodyResult body = parseCommandBody(route.target, text);
        if (!body.body) return answerError(http::status::bad_request, body.error, "bad_request");
        if (!m_impl.devices.count(route.device))
            return answerError(http::status::not_found, "There is no device with this ID.",
                               "no_device");
        m_impl.backend.command(CommandRequest{principal, m_slot.address(), route.device,
                                              route.target, route.number, *body.body},
                               waitForAnswer());
    }

    // Nothing is read meanwhile: the answer comes when the work elsewhere has ended. The timer
    // keeps this session alive until then and answers if nothing else does.
    Reply waitForAnswer()
    {
        m_waiting = true;
        m_commandLimit.expires_after(m_impl.options.commandLimit);
        m_commandLimit.async_wait([self = me()](beast::error_code ec) {
            if (ec || !self->m_waiting) return;
            self->m_waiting = false;
            self->answerError(http::status::gateway_timeout, "The command did not end in time.");
        });
        const std::weak_ptr<HttpSession> weak = this->weak_from_this();
        return [gate = m_impl.gate, weak](Answer answer) {
            gate->post([weak, answer = std::move(answer)]() mutable {
                if (const auto self = weak.lock()) self->ended(std::move(answer));
            });
        };
    }

    void ended(Answer answer)
    {
        if (!m_waiting) return;
        m_waiting = false;
        m_commandLimit.cancel();
        sendAnswer(std::move(answer));
    }

    void sendAnswer(Answer answer, bool head = false)
    {
        Response res = makeResponse(m_version, m_keepAlive, http::status(answer.status), kJson,
                                    std::move(answer.body));
        for (const auto &[name, value] : answer.headers)
            res.set(name, value);
        if (head && answer.status == 200) res.body().clear();
        send(std::move(res));
    }

    auth::RequestFacts facts(const Request &request) const
    {
        return requestFacts(request, m_slot.address(), kTls);
    }

    // The password check costs tens of milliseconds: it runs on the login threads, its turn
    // shared fairly (see Server::Impl::startLogins). The decision has answered what needs no
    // check.
    void login(const Request &request)
    {
        if (m_impl.loginAddresses.count(m_slot.address()))
            return sendAnswer(busy(429, "A login from this address is being checked."));
        auth::RequestFacts f = facts(request);
        const std::string &body = request.body();
        const auth::LoginTurn turn =
            m_impl.decider.gate().loginTurn(f, QByteArrayView(body.data(), qsizetype(body.size())));
        m_impl.queueLogin(
            Server::Impl::LoginJob{m_slot.address(), std::move(f), body, waitForAnswer()}, turn);
    }

    void upgrade(Request request)
    {
        m_keepAlive = false;
        auth::RequestFacts opening = facts(request);
        Outcome o = m_impl.decider.decide(opening);
        if (o.kind != Outcome::Kind::GoOn) return sendAnswer(std::move(o.answer));
        std::make_shared<SocketSession<Stream>>(std::move(m_stream), m_impl, std::move(m_slot),
                                                std::move(opening))
            ->run(std::move(request));
    }

    void send(Response response)
    {
        m_response = std::make_shared<Response>(std::move(response));
        lowest().expires_after(limits().requestTime);
        http::async_write(m_stream, *m_response, [self = me()](beast::error_code ec, std::size_t) {
            const bool last = self->m_response->need_eof();
            self->m_response.reset();
            if (ec) return self->close();
            if (last) return self->shutdown();
            self->waitForNext();
        });
    }

    void shutdown()
    {
        if constexpr (kTls) {
            // TLS ends with its own close message, then the connection.
            lowest().expires_after(limits().requestTime);
            m_stream.async_shutdown([self = me()](beast::error_code) { self->close(); });
        } else {
            beast::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }
    void close()
    {
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    void enterWaiting(bool idle)
    {
        m_waitingIdle = idle;
        if (std::exchange(m_isWaiting, true)) return;
        m_waitingAt = m_impl.waiting.insert(m_impl.waiting.end(), this->weak_from_this());
    }
    void leaveWaiting()
    {
        m_waitingIdle = false;
        if (std::exchange(m_isWaiting, false)) m_impl.waiting.erase(m_waitingAt);
    }

    Stream m_stream;
    Server::Impl &m_impl;
    Slot m_slot;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::shared_ptr<Response> m_response;
    net::steady_timer m_commandLimit;
    bool m_waiting = false;
    bool m_heard = false;
    bool m_secured = false;
    const std::chrono::steady_clock::time_point m_openedAt = std::chrono::steady_clock::now();
    bool m_isWaiting = false;
    bool m_waitingIdle = false;
    std::list<std::weak_ptr<IdleConnection>>::iterator m_waitingAt;
    unsigned m_version = 11;
    bool m_keepAlive = true;
};

} // namespace

Server::Impl::~Impl()
{
    // Logins under way end first: their answers post to the loop below, which then is gone.
    logins.join();
    gate->close();
    // Without a thread (it never listened: a failed bind) there is nothing to wait for.
    if (!thread.joinable()) return;
    // Answers the Qt side posted just before (a command the bridge's stop cut short) are written
    // before the loop stops: the loop runs its work in order, so once this has run they are out.
    std::promise<void> drained;
    std::future<void> done = drained.get_future();
    net::post(ioc, [&drained] { drained.set_value(); });
    done.wait_for(std::chrono::seconds(1));
    ioc.stop();
    thread.join();
}

void Server::Impl::accept()
{
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            acceptRetry.expires_after(kAcceptRetry);
            acceptRetry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

void Server::Impl::admit(tcp::socket socket)
{
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    std::string address = peer.address().to_string();
    std::string network = networkOf(peer.address());
    const Limits &l = options.limits;
    const auto count = [](const std::unordered_map<std::string, int> &in, const std::string &key) {
        const auto it = in.find(key);
        return it == in.end() ? 0 : it->second;
    };
    const auto addressFull = [&] { return count(perAddress, address) >= l.perAddress; };
    const auto networkFull = [&] {
        return !network.empty() && count(perNetwork, network) >= l.perNetwork;
    };
    const auto bare = [](const IdleConnection &c) { return !c.signedIn() && !c.heard(); };
    const auto stalled = [](const IdleConnection &c) { return !c.signedIn() && !c.secured(); };
    const auto anonymous = [](const IdleConnection &c) { return !c.signedIn(); };
    const auto spare = [](const IdleConnection &c) { return c.idle(); };
    // An address that just lost a place takes only a free one for a while: reconnecting at once
    // cannot push the next newcomer out, and that one out again, in a chain.
    const auto now = std::chrono::steady_clock::now();
    if (evictedAt.size() > 4096)
        std::erase_if(evictedAt, [&](const auto &e) { return e.second < now; });
    const auto it = evictedAt.find(address);
    const bool mayEvict = it == evictedAt.end() || it->second < now;
    // Who gives a place up for the newcomer: of its /64 when that holds its share, else
    // anyone's; a bare connect first, then an anonymous one whose TLS handshake has not ended
    // (a visitor's ends in milliseconds: once it has, it outlasts every stalled one), then an
    // anonymous connection that waits (for the rest of its request, or its next request), then
    // a signed-in one kept
    // alive idle; the one that has waited longest first, whatever its address. A signed-in
    // connection under way, and a WebSocket, are never given up; an anonymous one never takes a
    // place kept for the signed-in.
    const auto giveUp = [&](const std::function<bool(const IdleConnection &)> &mine) {
        return evictOne([&](const IdleConnection &c) { return mine(c) && bare(c); }) ||
               evictOne([&](const IdleConnection &c) { return mine(c) && stalled(c); }) ||
               evictOne([&](const IdleConnection &c) { return mine(c) && anonymous(c); }) ||
               evictOne([&](const IdleConnection &c) { return mine(c) && spare(c); });
    };
    // An address at its share gives up one of its own that has long sent nothing or is kept
    // alive idle (a browser's spare, whose request a browser sends again on a new connection);
    // its requests under way it keeps, and the connections it has just opened: a browser opens
    // several at once (another tab, a second browser behind the same address), and those must
    // not push each other out before their requests arrive.
    const auto own = [&](const IdleConnection &c) { return c.address() == address; };
    const auto held = [&](const IdleConnection &c) {
        return bare(c) && now - c.openedAt() >= kJustOpened;
    };
    if (addressFull() && !evictOne([&](const IdleConnection &c) { return own(c) && held(c); }))
        evictOne([&](const IdleConnection &c) { return own(c) && spare(c); });
    if (networkFull() && mayEvict)
        giveUp([&](const IdleConnection &c) { return c.network() == network; });
    const int anonymousCap = l.connections - std::min(l.signedInReserve, l.connections - 1);
    if (connections - signedIn >= anonymousCap && mayEvict && !evictOne(bare) && !evictOne(stalled))
        evictOne(anonymous);
    if (connections >= l.connections && mayEvict)
        giveUp([](const IdleConnection &) { return true; });
    if (connections >= l.connections || connections - signedIn >= anonymousCap || addressFull() ||
        networkFull()) {
        socket.close(ec); // beyond the limits: closed before a byte is read
        return;
    }
    Slot slot(*this, std::move(address), std::move(network));
    if (options.security.tls()) {
        std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), tls), *this,
                                                 std::move(slot))
            ->run();
    } else {
        std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), *this,
                                                   std::move(slot))
            ->run();
    }
}

void Server::Impl::recheckSockets()
{
    recheck.expires_after(options.socketRecheck);
    recheck.async_wait([this](beast::error_code ec) {
        if (ec) return;
        // A socket that closes leaves the set: walk a copy.
        const std::vector<OpenSocket *> open(sockets.begin(), sockets.end());
        for (OpenSocket *socket : open) {
            if (sockets.count(socket)) socket->recheck();
        }
        recheckSockets();
    });
}

bool Server::Impl::evictOne(const std::function<bool(const IdleConnection &)> &which)
{
    for (const std::weak_ptr<IdleConnection> &entry : waiting) {
        const std::shared_ptr<IdleConnection> session = entry.lock();
        if (session && which(*session)) {
            evictedAt[session->address()] = std::chrono::steady_clock::now() + kEvictedWait;
            session->evict();
            return true;
        }
    }
    return false;
}

void Server::Impl::queueLogin(LoginJob job, auth::LoginTurn turn)
{
    const int bound = options.limits.queuedLogins;
    std::deque<LoginJob> &line = turn == auth::LoginTurn::Known   ? knownLogins
                                 : turn == auth::LoginTurn::Fresh ? freshLogins
                                                                  : failedLogins;
    if (int(line.size()) >= (turn == auth::LoginTurn::Fresh ? std::max(1, bound / 4) : bound))
        return job.reply(busy(503, "Too many logins at once: try again in a second."));
    loginAddresses.insert(job.address);
    line.push_back(std::move(job));
    startLogins();
}

void Server::Impl::startLogins()
{
    using Clock = std::chrono::steady_clock;
    while (loginsRunning < kLoginThreads &&
           !(knownLogins.empty() && freshLogins.empty() && failedLogins.empty())) {
        std::deque<LoginJob> *line = !knownLogins.empty() ? &knownLogins : &freshLogins;
        if (line->empty()) {
            const Clock::time_point now = Clock::now();
            if (now < nextFailedLogin) {
                if (std::exchange(loginPaceArmed, true)) return;
                loginPace.expires_at(nextFailedLogin);
                loginPace.async_wait([this](beast::error_code ec) {
                    loginPaceArmed = false;
                    if (!ec) startLogins();
                });
                return;
            }
            nextFailedLogin = now + std::chrono::milliseconds(
                                        1000 / std::max(1, options.limits.failedLoginsPerSecond));
            line = &failedLogins;
        }
        LoginJob job = std::move(line->front());
        line->pop_front();
        ++loginsRunning;
        net::post(logins, [this, poster = gate, job = std::move(job)] {
            Answer answer = answerOf(decider.gate().login(
                job.facts, QByteArrayView(job.body.data(), qsizetype(job.body.size()))));
            // The address is free again before its answer goes out: the next try it sends on
            // reading the answer finds it so.
            poster->post([this, address = job.address] { loginEnded(address); });
            job.reply(std::move(answer));
        });
    }
}

void Server::Impl::loginEnded(const std::string &address)
{
    --loginsRunning;
    loginAddresses.erase(address);
    startLogins();
}

std::string Server::Impl::devicesJson() const
{
    std::string list = "[";
    for (const std::string &id : order) {
        if (list.size() > 1) list += ',';
        list += devices.at(id).json;
    }
    return list + "]";
}

void Server::Impl::updateDevice(const std::string &id, std::string json)
{
    auto [it, added] = devices.try_emplace(id);
    if (added) order.push_back(id);
    it->second.event =
        std::make_shared<const std::string>(R"({"event":"device","device":)" + json + "}");
    it->second.json = std::move(json);
    for (OpenSocket *socket : sockets)
        socket->changed(id);
}

Server::Server(ServerOptions options, Backend &backend)
    : d(std::make_unique<Impl>(std::move(options), backend))
{
    // Refused commands and failed logins are recorded beside the commands.
    if (d->options.security.audit) d->decider.gate().setAudit(d->options.security.audit);
}

Server::~Server() = default;

bool Server::start(std::string *error)
{
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(d->options.address, ec);
    if (ec) {
        *error = "'" + d->options.address + "' is not an address";
        return false;
    }
    d->loopback = address.is_loopback();
    d->decider.setLoopback(d->loopback);
    if (d->options.security.tls()) {
        // TLS 1.2 and later only, with the server's order of ciphers.
        d->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(d->tls.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_options(d->tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
        const std::string &cert = d->options.security.certificatePem;
        const std::string &key = d->options.security.keyPem;
        d->tls.use_certificate_chain(net::buffer(cert), ec);
        if (!ec) d->tls.use_private_key(net::buffer(key), ssl::context::pem, ec);
        if (ec) {
            *error = "TLS identity: " + ec.message();
            return false;
        }
    }
    const tcp::endpoint endpoint(address, d->options.port);
    const auto failed = [&](const char *what) {
        *error = std::string(what) + ": " + ec.message();
        d->acceptor.close(ec);
        return false;
    };
    if (d->acceptor.open(endpoint.protocol(), ec)) return failed("open");
    if (d->acceptor.set_option(net::socket_base::reuse_address(true), ec))
        return failed("reuse address");
    if (d->acceptor.bind(endpoint, ec)) return failed("bind");
    if (d->acceptor.listen(net::socket_base::max_listen_connections, ec)) return failed("listen");
    d->port = d->acceptor.local_endpoint(ec).port();
    d->accept();
    d->recheckSockets();
    d->thread = std::thread([impl = d.get()] { impl->ioc.run(); });
    return true;
}

std::uint16_t Server::port() const
{
    return d->port;
}

void Server::setLayout(std::string json)
{
    d->gate->post([impl = d.get(), json = std::move(json)]() mutable {
        impl->layoutEvent =
            std::make_shared<const std::string>(R"({"event":"layout","layout":)" + json + "}");
        impl->layout = std::move(json);
        for (OpenSocket *socket : impl->sockets)
            socket->layoutChanged();
    });
}

void Server::setDevice(const std::string &id, std::string json)
{
    d->gate->post([impl = d.get(), id, json = std::move(json)]() mutable {
        impl->updateDevice(id, std::move(json));
    });
}

} // namespace web
