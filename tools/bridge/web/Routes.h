// The web API's own rules as pure functions over text: which route a path names, what a command
// body asks for, whether a browser's Origin and Host belong to the panel, and the answers' JSON.
// Nothing here touches a socket, so every case is a table row in a test (and input for a fuzzer).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web
{

// Who may do what: a viewer sees everything, live; an operator also switches.
enum class Role { Viewer, Operator };

// What a command route names on a device.
enum class Target { Relay, All, Bypass, Output };

enum class RouteKind {
    File,    // one of the page's files (path: its name, "index.html" for "/")
    OpenApi, // /api/openapi.json
    Devices, // /api/devices
    Device,  // /api/devices/{id}
    Command, // /api/devices/{id}/relays/{n}, /all, /bypass, /outputs/{n}
    Socket,  // /api/ws
    Login,   // /api/login
    Logout,  // /api/logout
    Audit,   // /api/audit: the last commands, operators only
    Session, // /api/session: who this request is signed in as
    // /api/schedules, /api/scenes, /api/timers, /api/interlocks: what the service does on its
    // own, read (path: "scenes", ...)
    Automation,
    // POST /api/scenes/{name} (apply, make, change or delete it), /api/schedules/{name} and
    // /api/interlocks/{name} (make, change or delete one), /api/automation/import,
    // /api/timers/{id}/relays/{n} (set or cancel a relay's timer); path: "scenes/Evening",
    // "timers/hall/relays/3"
    AutomationCommand,
    // GET /api/automation/export: the schedules, scenes and interlocks made from the page and
    // the API, as one document; operators only (path: "automation/export")
    AutomationExport,
    Settings,       // GET /api/settings: every device's settings as the page set them
    DeviceSettings, // POST /api/settings/{id}: set a device's (device: its ID)
    Layout,         // /api/layout: the groups (GET; POST sets them)
    History,        // /api/history?device=ID&from=MS&to=MS
    Users,          // /api/users: the accounts (GET), a change of one (POST); operators only
    Sessions,       // /api/sessions: who is signed in; operators only
    Adopt,          // POST /api/adopt/{id}: a found device named, and put in a group
    NotFound,
};

struct Route {
    RouteKind kind = RouteKind::NotFound;
    std::string path;   // File, Automation, AutomationCommand
    std::string device; // Device, Command
    Target target = Target::Relay;
    int number = 0; // relay or output number, for Relay and Output
};
// Who may use each kind of route, and by which method: the role table in Decision.cpp.

// The route of a request target ("/api/devices/hall?x" reads as "/api/devices/hall").
Route routeFor(std::string_view target);

enum class Action { On, Off, Toggle, Pulse };

struct CommandBody {
    Action action = Action::On;
    int pulseMs = 0; // Pulse
};

// The longest pulse the web asks for: an answer waits for its end.
inline constexpr int kMaxPulseMs = 60000;

struct BodyResult {
    std::optional<CommandBody> body;
    std::string error; // why not, one sentence
};

// The whole milliseconds of a query parameter ("/api/history?device=a&from=5" gives 5 for
// "from"); nothing when it is missing or not a number from 0 to 2^53.
std::optional<long long> queryNumber(std::string_view target, std::string_view name);
// A parameter's text, when it is a device ID (a-z, 0-9, _).
std::optional<std::string> queryDevice(std::string_view target, std::string_view name);

// A command's JSON body: {"state": "on" | "off" | "toggle"} (all: on or off), or for a relay
// {"pulse_ms": 1..60000}. Nothing else, no other key.
BodyResult parseCommandBody(Target target, std::string_view body);

// "relay 3 on", "all off", "relay 2 pulse 500 ms": how the log and the audit name a command.
std::string commandText(Target target, int number, const CommandBody &body);

// GET /api/audit?before=<id>&limit=<n>: the page of entries older than `before` (the newest
// without), at most `limit` of them (kAuditPageDefault without). Other keys are left alone.
inline constexpr int kAuditPageDefault = 100;
inline constexpr int kAuditPageMax = 500;
struct AuditQuery {
    std::optional<long long> before;
    int limit = kAuditPageDefault;
};
struct AuditQueryResult {
    std::optional<AuditQuery> query;
    std::string error; // why not, one sentence
};
AuditQueryResult parseAuditQuery(std::string_view target);

// A browser sends Origin with every POST and WebSocket opening; it must name the panel itself
// ("http://" + Host, "https://" with TLS). No Origin: not a browser's cross-site request.
bool originAllowed(std::string_view origin, std::string_view host, bool tls);

// On loopback the Host must be a loopback name too ("localhost", 127.x.x.x, [::1], with any
// port): a page of another site that makes its own name point at 127.0.0.1 is turned away.
bool isLoopbackHost(std::string_view host);

// A POST body must say it is JSON (or say nothing): a plain form of another site cannot.
bool isJsonContentType(std::string_view contentType);

// The Content-Type a file is served with, from its name's ending.
std::string_view contentTypeFor(std::string_view path);

// {"error": "<sentence>"}, with "code": "<reason>" when code is given (e.g. "not_confirmed",
// "bad_request"): what a program or the page tells apart without reading the sentence.
std::string errorJson(std::string_view sentence, std::string_view code = {});

} // namespace web
