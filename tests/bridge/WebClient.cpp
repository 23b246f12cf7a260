// The web tests' clients and the bridge program.
#include "WebClient.h"

#include "Device.h"

#include <QFile>
#include <QRegularExpression>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace webtest
{
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace
{
constexpr auto kClientLimit = std::chrono::seconds(30);

// Puts the config together around the caller's parts. The sections text follows the [bridge] keys
// directly, so it may begin with more [bridge] keys before its first section header. The web text
// must hold keys only.
QByteArray configWith(const QByteArray &sections, const QByteArray &web, const QByteArray &mqtt)
{
    // A fast poll unless the sections' own [bridge] keys name one.
    const QByteArray poll = sections.contains("poll_interval") ? "" : "poll_interval = 200\n";
    // Port 0 lets the system pick a free port, which BridgeProgram::start() then reads from the
    // log. The search is for the exact text "listen =", with the space.
    const QByteArray listen = web.contains("listen =") ? "" : "listen = 127.0.0.1:0\n";
    return "[mqtt]\n" + mqtt + "[web]\n" + listen + web + "[bridge]\n" + poll +
           "search_interval = 0\n" + sections;
}

// A socket bound to `from`, connected to the panel at `to`, on `ioc`.
bool connectFrom(tcp::socket &socket, const std::string &from, quint16 port, std::string *error,
                 const std::string &to = "127.0.0.1")
{
    beast::error_code ec;
    const net::ip::address source = net::ip::make_address(from, ec);
    // The source address decides the family, so both addresses must be IPv4 or both IPv6. Each
    // step runs only if the ones before it succeeded, and ec keeps the first failure.
    if (!ec) socket.open(source.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
    if (!ec) socket.connect(tcp::endpoint(net::ip::make_address(to), port), ec);
    if (ec) *error = ec.message();
    return !ec;
}
} // namespace

// Fills in the users file and state folder unless the caller's web keys name them, starts the
// program, then waits for the log line that tells the panel's port. Until that line has come,
// m_port is not set.
bool BridgeProgram::start(const QByteArray &sections, QString *error, const QByteArray &web,
                          const QByteArray &mqtt)
{
    // A users file and a state folder of the test's own, never the machine's.
    QByteArray own = web;
    if (!web.contains("users =")) own += "users = " + QFile::encodeName(dir()) + "/users\n";
    if (!web.contains("state_directory ="))
        own += "state_directory = " + QFile::encodeName(dir()) + "/state\n";
    if (!startRaw(configWith(sections, own, mqtt), error)) return false;
    static const QRegularExpression panel(
        QStringLiteral("web: the panel is at https?://(?:\\[[^\\]]+\\]|[^:/]+):(\\d+)/"));
    QRegularExpressionMatch match;
    if (!sim::waitUntil([&] { return (match = panel.match(log())).hasMatch(); }, kWaitMs)) {
        *error = QStringLiteral("no panel: ") + log();
        return false;
    }
    m_port = quint16(match.captured(1).toUInt());
    return true;
}

// The extra text goes in as it is, so it must end with a newline if another section follows.
QByteArray boardSection(const QByteArray &id, const QHostAddress &address, quint16 port,
                        const QByteArray &extra)
{
    return "[board:" + id + "]\naddress = " + address.toString().toLatin1() +
           "\nport = " + QByteArray::number(port) + "\n" + extra;
}

QByteArray moduleSection(const QByteArray &id, const QHostAddress &address, quint16 port)
{
    return "[module:" + id + "]\naddress = " + address.toString().toLatin1() +
           "\nport = " + QByteArray::number(port) + "\n";
}

// exchange() stores the names in lower case, so ask for them that way. A missing header gives a
// null string.
QString HttpAnswer::header(const std::string &name) const
{
    const auto it = headers.find(name);
    return it == headers.end() ? QString() : QString::fromStdString(it->second);
}

// Runs f on a thread of its own while the caller waits in sim::waitUntil. The timeout does not
// cancel f: the join still waits for its end, which keeps the references f uses valid. An
// exception leaving f would end the program.
void offThread(const std::function<void()> &f, int timeoutMs)
{
    std::atomic<bool> done = false;
    std::thread thread([&] {
        f();
        done = true;
    });
    sim::waitUntil([&] { return done.load(); }, timeoutMs);
    thread.join();
}

namespace
{
// Sends one request and reads one answer, over a plain or a TLS stream that is already connected.
// Failures come back in answer.error, with the status left unset.
template <typename Stream>
HttpAnswer exchange(net::io_context &ioc, Stream &stream, quint16 port, const HttpCall &call,
                    HttpAnswer answer)
{
    http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
    // An IPv6 address needs brackets in the Host header: "::1" with port 8080 becomes
    // "[::1]:8080".
    const bool v6 = call.to.find(':') != std::string::npos;
    request.set(http::field::host,
                (v6 ? "[" + call.to + "]" : call.to) + ":" + std::to_string(port));
    if (!call.body.empty() && call.json) request.set(http::field::content_type, "application/json");
    // Comes after the defaults, so that a call can replace Host or Content-Type with its own
    // value.
    for (const auto &[name, value] : call.headers)
        request.set(name, value);
    request.body() = call.body;
    request.prepare_payload();
    // A method for which Beast has no verb is sent by its text.
    if (request.method() == http::verb::unknown) request.method_string(call.method);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    // The answer to HEAD may give a Content-Length but carries no body; without this the parser
    // would wait for one.
    if (call.method == "HEAD") parser.skip(true);
    // Beast's stream timeouts act on asynchronous operations only, which is why the write and read
    // below are asynchronous. The one limit covers both together.
    beast::get_lowest_layer(stream).expires_after(kClientLimit);
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
        if (ec) {
            answer.error = "write: " + ec.message();
            return;
        }
        http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
            if (e) answer.error = "read: " + e.message();
        });
    });
    // Returns when the write and the read it started are finished, so the handlers may refer to
    // local variables.
    ioc.run();
    if (!answer.error.empty()) return answer;
    const auto &response = parser.get();
    answer.status = int(response.result_int());
    for (const auto &field : response) {
        std::string name(field.name_string());
        for (char &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // A header that comes more than once keeps its last value.
        answer.headers[name] = std::string(field.value());
    }
    answer.body = response.body();
    return answer;
}
} // namespace

// Makes one connection for one request and blocks until it is done. A CA file in the call selects
// TLS.
HttpAnswer fetch(quint16 port, const HttpCall &call)
{
    HttpAnswer answer;
    net::io_context ioc;
    if (call.caFile.empty()) {
        beast::tcp_stream stream(ioc);
        if (!connectFrom(stream.socket(), call.from, port, &answer.error, call.to)) return answer;
        return exchange(ioc, stream, port, call, std::move(answer));
    }
    namespace ssl = net::ssl;
    ssl::context context(ssl::context::tls_client);
    beast::error_code ec;
    context.load_verify_file(call.caFile, ec);
    if (ec) {
        answer.error = "CA file: " + ec.message();
        return answer;
    }
    context.set_verify_mode(ssl::verify_peer);
    // The server's certificate must name the address that was connected to, besides being signed
    // by the given CA.
    context.set_verify_callback(ssl::host_name_verification(call.to));
    beast::ssl_stream<beast::tcp_stream> stream(ioc, context);
    if (!connectFrom(beast::get_lowest_layer(stream).socket(), call.from, port, &answer.error,
                     call.to))
        return answer;
    beast::get_lowest_layer(stream).expires_after(kClientLimit);
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) {
        answer.error = "handshake: " + ec.message();
        return answer;
    }
    return exchange(ioc, stream, port, call, std::move(answer));
}

std::vector<HttpAnswer> fetchAll(quint16 port, const std::vector<HttpCall> &calls)
{
    // Sized before the threads start, so each writes its own element without a lock and the
    // answers keep the order of the calls.
    std::vector<HttpAnswer> answers(calls.size());
    offThread([&] {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < calls.size(); ++i)
            threads.emplace_back([&, i] { answers[i] = fetch(port, calls[i]); });
        for (std::thread &t : threads)
            t.join();
    });
    return answers;
}

HttpCall post(const std::string &target, const std::string &body)
{
    HttpCall call;
    call.method = "POST";
    call.target = target;
    call.body = body;
    return call;
}

// What the socket's thread and the test share. Once that thread runs, ws and buffer belong to it
// alone; messages is guarded by the mutex and closed is atomic.
struct SocketClient::State {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    mutable std::mutex mutex;
    QList<QJsonObject> messages;
    std::atomic<bool> closed = false;

    // Keeps one read waiting by starting the next from its own handler. An error ends the chain,
    // and with no work left ioc.run() returns and the thread ends.
    void read()
    {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                closed = true;
                return;
            }
            // Text that is not a JSON object is kept as an empty object.
            const QJsonObject o =
                QJsonDocument::fromJson(
                    QByteArray::fromStdString(beast::buffers_to_string(buffer.data())))
                    .object();
            // The next read appends to the buffer, so without this it would hold both messages.
            buffer.consume(buffer.size());
            {
                const std::lock_guard lock(mutex);
                messages.append(o);
            }
            read();
        });
    }
};

SocketClient::SocketClient() : d(std::make_shared<State>()) {}

SocketClient::~SocketClient()
{
    // Handlers left in the queue hold the state by plain pointer: a queue that has stopped (the
    // server closed the socket) or never ran keeps nothing alive, and the thread is joined
    // before the state goes.
    State *const state = d.get();
    // Closed on the socket's own thread, since the stream must not be used from two threads at
    // once. The waiting read then fails, which lets the thread finish.
    net::post(d->ioc, [state] {
        beast::error_code ignored;
        beast::get_lowest_layer(state->ws).socket().close(ignored);
    });
    if (m_thread.joinable()) {
        m_thread.join();
    } else {
        beast::error_code ignored;
        beast::get_lowest_layer(d->ws).socket().close(ignored);
    }
}

bool SocketClient::open(quint16 port, const std::string &origin, std::string *error,
                        const std::vector<std::pair<std::string, std::string>> &headers)
{
    if (!connectFrom(beast::get_lowest_layer(d->ws).socket(), "127.0.0.1", port, error))
        return false;
    websocket::response_type response;
    beast::error_code ec;
    // Must be set before the handshake, which applies it to the upgrade request.
    d->ws.set_option(
        websocket::stream_base::decorator([origin, headers](websocket::request_type &req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
            for (const auto &[name, value] : headers)
                req.set(name, value);
        }));
    d->ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/api/ws", ec);
    if (ec) {
        *error = ec.message() + " (status " + std::to_string(response.result_int()) + ")";
        return false;
    }
    // Queued before the thread starts: without waiting work, run() would return at once.
    d->read();
    m_thread = std::thread([state = d] { state->ioc.run(); });
    return true;
}

bool SocketClient::send(const std::string &text)
{
    // Text and promise are shared with the handlers because a write may still be under way when
    // this call has given up waiting.
    auto message = std::make_shared<std::string>(text);
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> result = written->get_future();
    net::post(d->ioc, [state = d.get(), message, written] {
        state->ws.async_write(
            net::buffer(*message),
            [message, written](beast::error_code ec, std::size_t) { written->set_value(!ec); });
    });
    // If the thread has already ended, the posted write never runs and this returns false after
    // the full limit.
    return result.wait_for(kClientLimit) == std::future_status::ready && result.get();
}

QList<QJsonObject> SocketClient::messages() const
{
    const std::lock_guard lock(d->mutex);
    return d->messages;
}

// Looks through all messages so far on each try, so one from before the call counts and pred may
// see the same message many times. Returns the first match, or an empty object on timeout.
QJsonObject SocketClient::waitFor(const std::function<bool(const QJsonObject &)> &pred,
                                  int timeoutMs)
{
    QJsonObject found;
    sim::waitUntil(
        [&] {
            for (const QJsonObject &o : messages()) {
                if (pred(o)) {
                    found = o;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool SocketClient::isClosed() const
{
    return d->closed;
}

bool RawConnection::open(quint16 port, const QHostAddress &from)
{
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket,
                     [this] { m_received += m_socket.readAll(); });
    if (!m_socket.bind(from)) return false;
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    return m_socket.waitForConnected(kWaitMs);
}

void RawConnection::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

void RawConnection::drain(int timeoutMs)
{
    // The timeout bounds each wait for progress, not the whole loop.
    while (m_socket.bytesToWrite() > 0 && m_socket.state() == QAbstractSocket::ConnectedState) {
        if (!m_socket.waitForBytesWritten(timeoutMs)) return;
    }
}

bool RawConnection::waitClosed(int timeoutMs)
{
    return sim::waitUntil([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                          timeoutMs);
}

QJsonObject deviceOf(const HttpAnswer &devices, const QString &id)
{
    for (const QJsonValue &v : devices.json().array()) {
        if (v.toObject().value(QStringLiteral("id")).toString() == id) return v.toObject();
    }
    return {};
}

Holders::Holders(std::vector<std::string> from, std::string to, quint16 port, QByteArray opening)
    : m_from(std::move(from)), m_to(std::move(to)), m_port(port), m_opening(std::move(opening)),
      m_fds(m_from.size(), -1)
{
    // Started last, when the members that run() uses are set up.
    m_thread = std::thread([this] { run(); });
}

Holders::~Holders()
{
    // The thread is joined before the sockets are closed, so no one else touches m_fds by then.
    m_stop = true;
    m_thread.join();
    for (int fd : m_fds) {
        if (fd >= 0) ::close(fd);
    }
}

int Holders::connectFrom(const std::string &from) const
{
    const bool v6 = from.find(':') != std::string::npos;
    // Close-on-exec keeps programs started by the test from inheriting the socket and holding the
    // connection open.
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // On Linux the send timeout also limits connect(), so an unanswered attempt holds up the loop
    // for about a second at most.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_storage local{}, remote{};
    socklen_t size = 0;
    if (v6) {
        auto *l = reinterpret_cast<sockaddr_in6 *>(&local);
        auto *r = reinterpret_cast<sockaddr_in6 *>(&remote);
        l->sin6_family = r->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, from.c_str(), &l->sin6_addr);
        ::inet_pton(AF_INET6, m_to.c_str(), &r->sin6_addr);
        r->sin6_port = htons(m_port);
        size = sizeof(sockaddr_in6);
    } else {
        auto *l = reinterpret_cast<sockaddr_in *>(&local);
        auto *r = reinterpret_cast<sockaddr_in *>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &l->sin_addr);
        ::inet_pton(AF_INET, m_to.c_str(), &r->sin_addr);
        r->sin_port = htons(m_port);
        size = sizeof(sockaddr_in);
    }
    // The local port is still zero from the initialisation, so the system picks one.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), size) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&remote), size) != 0) {
        ::close(fd);
        return -1;
    }
    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
    // would end the test.
    if (!m_opening.isEmpty())
        ::send(fd, m_opening.constData(), size_t(m_opening.size()), MSG_NOSIGNAL);
    return fd;
}

// Keeps one connection open for each source address, going round until m_stop is set and replacing
// those the server has closed.
void Holders::run()
{
    while (!m_stop) {
        int open = 0;
        for (std::size_t i = 0; i < m_fds.size() && !m_stop; ++i) {
            if (m_fds[i] >= 0) {
                pollfd p{m_fds[i], POLLIN, 0};
                char c;
                // Readable with nothing to receive means that the server closed the connection or
                // it failed. If there is data, one byte is dropped and the connection stays.
                if (::poll(&p, 1, 0) == 1 && ::recv(m_fds[i], &c, 1, MSG_DONTWAIT) <= 0) {
                    ::close(m_fds[i]);
                    m_fds[i] = -1;
                    // Counts the loss, whether or not the new connection below succeeds.
                    ++m_reopened;
                }
            }
            if (m_fds[i] < 0) m_fds[i] = connectFrom(m_from[i]);
            if (m_fds[i] >= 0) ++open;
        }
        // Stored after the pass, so that a reader does not see a count that is still growing.
        m_open = open;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool hasCorsHeader(const HttpAnswer &a)
{
    for (const auto &[name, value] : a.headers) {
        // A prefix test, which relies on exchange() having put the names in lower case.
        if (name.rfind("access-control-", 0) == 0) return true;
    }
    return false;
}

} // namespace webtest
