// The web panel's HTTP and WebSocket front, on Boost.Beast and Asio, serving from a thread of
// its own beside the Qt thread that owns the devices. It keeps a copy of every device's JSON
// (set from the Qt side), answers the reading routes and the page's files from it, pushes each
// change to every open WebSocket, and hands commands to a Backend with a Reply to call once the
// device has answered. Only small messages cross between the threads; no device object is
// touched from here. Every limit is set before anything is parsed (see Limits).
#pragma once

#include "Decision.h"
#include "Routes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace auth
{
class AuditLog;
class Gate;
} // namespace auth

namespace web
{

struct Limits {
    int connections = 64; // open at once, WebSockets included
    // Places anonymous connections (no request yet let in with a session or token) never take:
    // a signed-in user's page keeps working while strangers hold every other place.
    int signedInReserve = 16;
    int perAddress = 8;                  // from one client address
    int perNetwork = 32;                 // from one IPv6 /64 (any host may hold a whole /64)
    std::size_t headerBytes = 16 * 1024; // request line and headers
    std::size_t bodyBytes = 16 * 1024;
    std::chrono::milliseconds requestTime{10000}; // from its first byte to its end
    std::chrono::milliseconds idleTime{30000};    // keep-alive: waiting for the next request
    std::size_t socketMessageBytes = 4 * 1024;    // a WebSocket message from the browser
    // Password checks waiting for their turn in each line (a quarter of it for addresses new to
    // the service; beyond: 503 and Retry-After), and the rate at which checks for addresses
    // that have failed before are started.
    int queuedLogins = 32;
    int failedLoginsPerSecond = 4;
};

// Who may come in, over what, and where commands are recorded.
struct Security {
    // The accounts, sessions and tokens. Without an account in it the panel is open to its
    // loopback address only; null: no users file at all, and nobody is let in.
    std::shared_ptr<auth::Gate> gate;
    // GET /api/audit answers from it; the Qt side records into it.
    std::shared_ptr<auth::AuditLog> audit;
    // TLS (1.2 and later) with this identity; both empty: plain HTTP.
    std::string certificatePem; // the chain, the server's first
    std::string keyPem;
    bool tls() const { return !certificatePem.empty(); }
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8080; // 0: any free port
    Limits limits;
    Security security;
    // A WebSocket's session is checked again this often; one that ended closes the socket.
    std::chrono::milliseconds socketRecheck{1000};
    // The longest a command's answer is waited for; the device's own time-outs end it sooner.
    std::chrono::milliseconds commandLimit{std::chrono::minutes(3)};
};

// A command as the web thread hands it over.
struct CommandRequest {
    Principal principal;
    std::string client; // the client's address
    std::string device;
    Target target = Target::Relay;
    int number = 0;
    CommandBody body;
};

// A request about what the service does on its own (schedules, scenes, timers, interlocks).
struct AutomationRequest {
    Principal principal;
    std::string client;
    bool post = false;
    std::string path; // "scenes", "scenes/Evening", "timers/hall/relays/3", as the route gives
    std::string body;
};

// The HTTP answer to a command (or a login), called once, from any thread.
using Reply = std::function<void(Answer)>;

// A read or change of the panel's own state (settings, layout, history) as the web thread
// hands it over: the route, whether it changes something, the request target with its query,
// and the body.
struct PanelRequest {
    Principal principal;
    std::string client;
    Route route;
    bool change = false; // POST
    std::string target;
    std::string body;
};

class Backend
{
  public:
    virtual ~Backend() = default;
    // Called on the web thread; must not block. reply() gets the answer, once, whenever ready.
    virtual void command(CommandRequest request, Reply reply) = 0;
    // One page of the audit (GET /api/audit), the same way. Without a trail: an empty page.
    virtual void audit(AuditQuery query, Reply reply)
    {
        (void)query;
        reply({200, R"({"entries":[],"next_before":null})", {}});
    }
    // The same for the schedules' routes; a service without them has nothing there.
    virtual void automation(AutomationRequest request, Reply reply)
    {
        (void)request;
        reply({404, R"({"error":"There is nothing at this address."})", {}});
    }
    // The same for the panel's own routes; a backend without them has nothing there.
    virtual void panel(PanelRequest request, Reply reply)
    {
        (void)request;
        reply({404, R"({"error":"There is nothing at this address."})", {}});
    }
};

// A page file built into the binary.
struct File {
    std::string_view path; // "index.html", "js/app.js"
    std::string_view data;
};

class Server
{
  public:
    Server(ServerOptions options, Backend &backend);
    ~Server(); // stops serving, closes every connection, joins the thread
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens (errors come back at once; a TLS identity that does not load too),
    // then serves on its own thread.
    bool start(std::string *error);
    std::uint16_t port() const;

    // The device's JSON (one object): new or changed. Any thread. Pushed to every WebSocket.
    void setDevice(const std::string &id, std::string json);
    // The layout of groups every page shares (one object): in the snapshot, and pushed to every
    // WebSocket when it changes. Any thread.
    void setLayout(std::string json);

    struct Impl; // the web thread's state, known to WebServer.cpp only

  private:
    std::unique_ptr<Impl> d;
};

} // namespace web
