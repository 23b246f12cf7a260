// The web front on Boost.Beast, in the shape of Beast's "advanced server" examples: a listener,
// one session per HTTP connection that becomes a WebSocket session on an upgrade, every wait
// bounded by the stream's own timer and every size by the parser's limits.
#include "WebServer.h"

#include "Files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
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

class HttpSession;
class SocketSession;

} // namespace

struct Server::Impl {
    Impl(ServerOptions o, Backend &b) : options(std::move(o)), backend(b) {}
    ~Impl();

    void accept();
    void admit(tcp::socket socket);
    bool evictIdle(const std::string &address);
    std::string devicesJson() const;
    void updateDevice(const std::string &id, std::string json);

    ServerOptions options;
    Backend &backend;
    Authorizer authorizer;
    bool loopback = true;
    std::uint16_t port = 0; // once listening

    // Web thread only.
    int connections = 0;
    std::unordered_map<std::string, int> perAddress;
    struct Device {
        std::string json;
        std::shared_ptr<const std::string> event; // {"event":"device","device":json}
    };
    std::vector<std::string> order; // device IDs as they came
    std::unordered_map<std::string, Device> devices;
    std::unordered_set<SocketSession *> sockets;
    // Keep-alive connections waiting for their next request, oldest first.
    std::list<std::weak_ptr<HttpSession>> idle;

    // Declared last, destroyed first: the sessions its pending work holds go while the state
    // above still exists.
    net::io_context ioc{1};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>(ioc);
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptRetry{ioc};
    std::thread thread;
};

namespace
{

// One connection counted against the limits while it lives, as HTTP and then as WebSocket.
class Slot
{
  public:
    Slot(Server::Impl &impl, std::string address) : m_impl(&impl), m_address(std::move(address))
    {
        ++m_impl->connections;
        ++m_impl->perAddress[m_address];
    }
    Slot(Slot &&other) noexcept
        : m_impl(std::exchange(other.m_impl, nullptr)), m_address(std::move(other.m_address))
    {
    }
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;
    Slot &operator=(Slot &&) = delete;
    ~Slot()
    {
        if (!m_impl) return;
        --m_impl->connections;
        if (--m_impl->perAddress[m_address] <= 0) m_impl->perAddress.erase(m_address);
    }
    const std::string &address() const { return m_address; }

  private:
    Server::Impl *m_impl;
    std::string m_address;
};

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

class SocketSession : public std::enable_shared_from_this<SocketSession>
{
  public:
    SocketSession(beast::tcp_stream &&stream, Server::Impl &impl, Slot slot)
        : m_ws(std::move(stream)), m_impl(impl), m_slot(std::move(slot))
    {
    }
    ~SocketSession() { m_impl.sockets.erase(this); }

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
        m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->m_impl.sockets.insert(self.get());
            self->m_pending = std::make_shared<const std::string>(
                R"({"event":"snapshot","devices":)" + self->m_impl.devicesJson() + "}");
            self->read();
            self->write();
        });
    }

    // A device changed: its newest JSON goes out after what is being written. A slow reader
    // gets each device's latest state once, not every change on the way.
    void changed(const std::string &id)
    {
        if (m_dirty.insert(id).second) m_dirtyOrder.push_back(id);
        write();
    }

  private:
    // The page sends nothing the service acts on; reading keeps pings and the close working and
    // the size limit in force.
    void read()
    {
        m_ws.async_read(m_in, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return;
            self->m_in.consume(n);
            self->read();
        });
    }

    void write()
    {
        if (m_writing) return;
        std::shared_ptr<const std::string> message = std::exchange(m_pending, nullptr);
        while (!message && !m_dirtyOrder.empty()) {
            const std::string id = std::move(m_dirtyOrder.front());
            m_dirtyOrder.pop_front();
            m_dirty.erase(id);
            if (const auto it = m_impl.devices.find(id); it != m_impl.devices.end())
                message = it->second.event;
        }
        if (!message) return;
        m_writing = true;
        m_ws.async_write(net::buffer(*message),
                         [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                             self->m_writing = false;
                             if (!ec) self->write();
                         });
    }

    websocket::stream<beast::tcp_stream> m_ws;
    Server::Impl &m_impl;
    Slot m_slot;
    beast::flat_buffer m_in;
    std::shared_ptr<const std::string> m_pending; // the snapshot, first
    std::deque<std::string> m_dirtyOrder;
    std::unordered_set<std::string> m_dirty;
    bool m_writing = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession>
{
  public:
    HttpSession(tcp::socket &&socket, Server::Impl &impl, Slot slot)
        : m_stream(std::move(socket)), m_impl(impl), m_slot(std::move(slot)),
          m_buffer(impl.options.limits.headerBytes + impl.options.limits.bodyBytes + kReadChunk),
          m_commandLimit(m_stream.get_executor())
    {
    }

    void run() { readRequest(); }

    const std::string &address() const { return m_slot.address(); }

    // Gives the connection's place to a new one from its address: it was only waiting for a
    // request, which a browser sends again on a new connection. Counted free at once.
    void evict()
    {
        leaveIdle();
        const Slot freed = std::move(m_slot);
        close();
    }

  private:
    const Limits &limits() const { return m_impl.options.limits; }

    // Keep-alive: the next request may take idleTime to begin, then requestTime to end.
    void waitForNext()
    {
        if (m_buffer.size() > 0) return readRequest(); // already begun (pipelined)
        m_stream.expires_after(limits().idleTime);
        m_idle = m_impl.idle.insert(m_impl.idle.end(), weak_from_this());
        m_isIdle = true;
        m_stream.async_read_some(m_buffer.prepare(kReadChunk),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->leaveIdle();
                                     if (ec) return self->close();
                                     self->m_buffer.commit(n);
                                     self->readRequest();
                                 });
    }

    void readRequest()
    {
        // A fresh parser per request, its limits set before it reads a byte.
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(limits().headerBytes));
        m_parser->body_limit(limits().bodyBytes);
        m_stream.expires_after(limits().requestTime);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRequest(ec);
                         });
    }

    void onRequest(beast::error_code ec)
    {
        // Too long, too large, too slow, malformed or gone: closed at once, nothing more read.
        if (ec) return close();
        m_stream.expires_never();
        Request request = m_parser->release();
        m_parser.reset();
        m_version = request.version();
        m_keepAlive = request.keep_alive();
        if (websocket::is_upgrade(request)) return upgrade(std::move(request));
        handle(std::move(request));
    }

    void answer(http::status status, std::string_view type, std::string body)
    {
        send(makeResponse(m_version, m_keepAlive, status, type, std::move(body)));
    }
    void answerError(http::status status, std::string_view sentence)
    {
        answer(status, kJson, errorJson(sentence));
    }

    // The checks every request passes, in this order: the Host, who sends it, its route and
    // method, then for a change its Origin and type, and the role its route needs.
    std::optional<Principal> admit(const Request &request, const Route &route)
    {
        const std::string_view host = request[http::field::host];
        if (m_impl.loopback && !isLoopbackHost(host)) {
            answerError(http::status::misdirected_request,
                        "This panel answers to its loopback address only.");
            return std::nullopt;
        }
        Authorization who = m_impl.authorizer.authorize(request, m_slot.address());
        if (!who.principal) {
            answerError(http::status(who.status), who.error);
            return std::nullopt;
        }
        if (route.kind == RouteKind::NotFound) {
            answerError(http::status::not_found, "There is nothing at this address.");
            return std::nullopt;
        }
        const http::verb method = request.method();
        const bool allowed = route.takesPost()
                                 ? method == http::verb::post
                                 : method == http::verb::get || method == http::verb::head;
        if (!allowed) {
            Response res =
                makeResponse(m_version, m_keepAlive, http::status::method_not_allowed, kJson,
                             errorJson(route.takesPost() ? "A command is sent with POST."
                                                         : "This address is read with GET."));
            res.set(http::field::allow, route.takesPost() ? "POST" : "GET, HEAD");
            send(std::move(res));
            return std::nullopt;
        }
        if (method == http::verb::post) {
            if (!originAllowed(request[http::field::origin], host, false)) {
                answerError(http::status::forbidden, "A page of another site may not do this.");
                return std::nullopt;
            }
            if (!isJsonContentType(request[http::field::content_type])) {
                answerError(http::status::unsupported_media_type, "The body must be JSON.");
                return std::nullopt;
            }
        }
        if (route.needs == Role::Operator && who.principal->role != Role::Operator) {
            answerError(http::status::forbidden, "Only an operator may switch.");
            return std::nullopt;
        }
        return who.principal;
    }

    void handle(Request request)
    {
        const Route route = routeFor(request.target());
        const std::optional<Principal> principal = admit(request, route);
        if (!principal) return;
        const bool head = request.method() == http::verb::head;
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
            return command(route, *principal, request.body());
        case RouteKind::NotFound:
            break;
        }
    }

    void command(const Route &route, const Principal &principal, std::string_view text)
    {
        const BodyResult body = parseCommandBody(route.target, text);
        if (!body.body) return answerError(http::status::bad_request, body.error);
        if (!m_impl.devices.count(route.device))
            return answerError(http::status::not_found, "There is no device with this ID.");
        // Nothing is read meanwhile: the answer comes when the device has answered. The timer
        // keeps this session alive until then and answers if nothing else does.
        m_waiting = true;
        m_commandLimit.expires_after(m_impl.options.commandLimit);
        m_commandLimit.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->m_waiting) return;
            self->m_waiting = false;
            self->answerError(http::status::gateway_timeout, "The command did not end in time.");
        });
        const std::weak_ptr<HttpSession> weak = weak_from_this();
        Reply reply = [gate = m_impl.gate, weak](Answer answer) {
            gate->post([weak, answer = std::move(answer)]() mutable {
                if (const auto self = weak.lock()) self->commandEnded(std::move(answer));
            });
        };
        m_impl.backend.command(CommandRequest{principal, m_slot.address(), route.device,
                                              route.target, route.number, *body.body},
                               std::move(reply));
    }

    void commandEnded(Answer answer)
    {
        if (!m_waiting) return;
        m_waiting = false;
        m_commandLimit.cancel();
        this->answer(http::status(answer.status), kJson, std::move(answer.body));
    }

    void upgrade(Request request)
    {
        const Route route = routeFor(request.target());
        const std::string_view host = request[http::field::host];
        // The opening of a WebSocket is not bound by the browser's same-origin rules: without
        // this check any site could read the devices through its visitors' browsers.
        if (route.kind != RouteKind::Socket || request.method() != http::verb::get ||
            (m_impl.loopback && !isLoopbackHost(host)) ||
            !originAllowed(request[http::field::origin], host, false) ||
            !m_impl.authorizer.authorize(request, m_slot.address()).principal) {
            m_keepAlive = false;
            return answerError(http::status::forbidden, "This WebSocket is not for you.");
        }
        std::make_shared<SocketSession>(std::move(m_stream), m_impl, std::move(m_slot))
            ->run(std::move(request));
    }

    void send(Response response)
    {
        m_response = std::make_shared<Response>(std::move(response));
        m_stream.expires_after(limits().requestTime);
        http::async_write(m_stream, *m_response,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              const bool last = self->m_response->need_eof();
                              self->m_response.reset();
                              if (ec) return self->close();
                              if (last) return self->shutdown();
                              self->waitForNext();
                          });
    }

    void shutdown()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    void close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    void leaveIdle()
    {
        if (std::exchange(m_isIdle, false)) m_impl.idle.erase(m_idle);
    }

    beast::tcp_stream m_stream;
    Server::Impl &m_impl;
    Slot m_slot;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::shared_ptr<Response> m_response;
    net::steady_timer m_commandLimit;
    bool m_waiting = false;
    bool m_isIdle = false;
    std::list<std::weak_ptr<HttpSession>>::iterator m_idle;
    unsigned m_version = 11;
    bool m_keepAlive = true;
};

} // namespace

Server::Impl::~Impl()
{
    gate->close();
    ioc.stop();
    if (thread.joinable()) thread.join();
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
    const auto full = [&] {
        const auto it = perAddress.find(address);
        return it != perAddress.end() && it->second >= options.limits.perAddress;
    };
    // A browser keeps several idle connections open; a second browser or tab on the same
    // machine takes their places rather than being turned away.
    if (full()) evictIdle(address);
    if (connections >= options.limits.connections || full()) {
        socket.close(ec); // beyond the limits: closed before a byte is read
        return;
    }
    std::make_shared<HttpSession>(std::move(socket), *this, Slot(*this, std::move(address)))->run();
}

bool Server::Impl::evictIdle(const std::string &address)
{
    for (const std::weak_ptr<HttpSession> &entry : idle) {
        const std::shared_ptr<HttpSession> session = entry.lock();
        if (session && session->address() == address) {
            session->evict();
            return true;
        }
    }
    return false;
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
    for (SocketSession *socket : sockets)
        socket->changed(id);
}

Server::Server(ServerOptions options, Backend &backend)
    : d(std::make_unique<Impl>(std::move(options), backend))
{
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
    d->thread = std::thread([impl = d.get()] { impl->ioc.run(); });
    return true;
}

std::uint16_t Server::port() const
{
    return d->port;
}

void Server::setDevice(const std::string &id, std::string json)
{
    d->gate->post([impl = d.get(), id, json = std::move(json)]() mutable {
        impl->updateDevice(id, std::move(json));
    });
}

} // namespace web
