// Routes, command bodies, Origin and Host checks.
#include "Routes.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace web
{
namespace
{

// The longest device ID accepted. isDeviceId applies it, so the limit holds for IDs in a path and
// in a query alike.
constexpr std::size_t kMaxIdLength = 64;

// The parts of text between separators ("a//b" has an empty one; "" has one, empty).
std::vector<std::string_view> split(std::string_view text, char separator)
{
    // The result holds at least one part, so callers may read the first without a check. The parts
    // are views into text, which has to outlive them.
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A device ID as the configuration allows it: a-z, 0-9 and _.
bool isDeviceId(std::string_view id)
{
    // all_of is true for an empty range, so emptiness is tested on its own. Capitals are refused,
    // not folded: "pump_1" passes, "Pump_1" does not.
    return !id.empty() && id.size() <= kMaxIdLength &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// 1 to 3 decimal digits; the device says which numbers it has.
std::optional<int> smallNumber(std::string_view text)
{
    int n = 0;
    // Three digits at most cannot overflow an int, which is why the result of from_chars is not
    // looked at. Leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return std::nullopt;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep negative char values away from tolower, which is undefined for them.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Only the form of the path is judged here. The method is checked later against the role table,
// and an ID that is well formed may still name no device. A path that matches nothing returns with
// the kind Route starts with.
Route routeFor(std::string_view target)
{
    Route route;
    // Query and fragment go first, so "/api/devices?x=1" matches just as "/api/devices" does.
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/') return route;
    // Without this line "/api" would fail the prefix test below and be taken for a page file named
    // "api".
    if (target == "/api") return route;
    if (target.substr(0, 5) != "/api/") {
        // The page's own files: plain names below the root, nothing that climbs or hides.
        std::string_view path = target.substr(1);
        // "/" is the start page. This also guarantees that path.front() below has a character to
        // read.
        if (path.empty()) path = "index.html";
        // The percent sign is not in the set, so an encoded name such as "a%2fb" is refused and
        // never decoded.
        const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' ||
                   c == '-' || c == '_';
        });
        // ".." is refused anywhere, even inside a name such as "a..b". The test for a leading
        // slash catches "//x", whose first slash is already cut off.
        if (!plain || path.find("..") != std::string_view::npos || path.front() == '/')
            return route;
        route.kind = RouteKind::File;
        route.path = std::string(path);
        return route;
    }
    // "/api/" alone gives one empty part and matches no branch. Each branch tests the number of
    // parts before it reads one by index; keep that order when adding a route.
    const std::vector<std::string_view> p = split(target.substr(5), '/');
    if (p.size() == 1 && p[0] == "openapi.json") {
        route.kind = RouteKind::OpenApi;
    } else if (p.size() == 1 && p[0] == "ws") {
        route.kind = RouteKind::Socket;
    } else if (p.size() == 1 && p[0] == "login") {
        route.kind = RouteKind::Login;
    } else if (p.size() == 1 && p[0] == "session") {
        route.kind = RouteKind::Session;
    } else if (p.size() == 1 && p[0] == "logout") {
        route.kind = RouteKind::Logout;
    } else if (p.size() == 1 && p[0] == "audit") {
        route.kind = RouteKind::Audit;
    } else if (p.size() == 1 && (p[0] == "schedules" || p[0] == "scenes" || p[0] == "timers" ||
                                 p[0] == "interlocks")) {
        route.kind = RouteKind::Automation;
        // The four lists share one kind; the path tells them apart.
        route.path = std::string(p[0]);
    } else if (p.size() == 2 && p[0] == "automation" && p[1] == "export") {
        route.kind = RouteKind::AutomationExport;
        route.path = "automation/export";
    } else if ((p.size() == 2 &&
                (p[0] == "scenes" || p[0] == "schedules" || p[0] == "interlocks") &&
                !p[1].empty()) ||
               (p.size() == 2 && p[0] == "automation" && p[1] == "import") ||
               (p.size() == 4 && p[0] == "timers" && isDeviceId(p[1]) && smallNumber(p[3]) &&
                p[2] == "relays")) {
        // Three forms lead here: a named scene, schedule or interlock, the import, and
        // "timers/<id>/relays/<n>". The name of the first form only has to be non-empty.
        route.kind = RouteKind::AutomationCommand;
        // The whole rest is kept as it was sent, for example "timers/pump/relays/2". Device and
        // number are not filled in for this kind, even for a timer.
        route.path = std::string(target.substr(5));
    } else if (p.size() == 1 && (p[0] == "settings" || p[0] == "layout" || p[0] == "history")) {
        route.kind = p[0] == "settings" ? RouteKind::Settings
                     : p[0] == "layout" ? RouteKind::Layout
                                        : RouteKind::History;
    } else if (p.size() == 1 && (p[0] == "users" || p[0] == "sessions")) {
        route.kind = p[0] == "users" ? RouteKind::Users : RouteKind::Sessions;
    } else if (p.size() == 2 && (p[0] == "settings" || p[0] == "adopt") && isDeviceId(p[1])) {
        // One part more changes the kind and with it the role: "/api/settings" needs a viewer,
        // "/api/settings/pump" an operator.
        route.kind = p[0] == "settings" ? RouteKind::DeviceSettings : RouteKind::Adopt;
        route.device = std::string(p[1]);
    } else if (p.size() == 1 && p[0] == "devices") {
        route.kind = RouteKind::Devices;
    } else if (p.size() >= 2 && p[0] == "devices" && isDeviceId(p[1])) {
        // The device is set before the rest of the path is checked, so "/api/devices/pump/nothing"
        // returns with a device but without a matching kind. Go by the kind first.
        route.device = std::string(p[1]);
        if (p.size() == 2) {
            route.kind = RouteKind::Device;
            return route;
        }
        const std::string_view what = p[2];
        std::optional<int> number;
        // There are at least three parts by now, as two returned above. A number is found only
        // behind "relays" or "outputs", so the choice of target below needs just one comparison.
        if (p.size() == 4 && (what == "relays" || what == "outputs")) number = smallNumber(p[3]);
        if (number) {
            route.target = what == "relays" ? Target::Relay : Target::Output;
            route.number = *number;
        } else if (p.size() == 3 && (what == "all" || what == "bypass")) {
            route.target = what == "all" ? Target::All : Target::Bypass;
        } else {
            return route;
        }
        // The kind is set last, once the target is complete. "/api/devices/pump/relays/3" becomes
        // a command for relay 3; "relays/1234" has too many digits and has already returned.
        route.kind = RouteKind::Command;
    }
    return route;
}

namespace
{

// The value of name=... in the query of a request target, as it is written (not decoded).
std::optional<std::string_view> queryValue(std::string_view target, std::string_view name)
{
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    // The first pair with the name wins: "a=1&a=2" gives "1". A name without "=" is passed over as
    // if it were absent.
    for (const std::string_view pair : split(query, '&')) {
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    }
    return std::nullopt;
}

} // namespace

// A missing number and a malformed one both give nullopt; the caller cannot tell them apart.
std::optional<long long> queryNumber(std::string_view target, std::string_view name)
{
    const std::optional<std::string_view> v = queryValue(target, name);
    // Sixteen digits fit a long long, so from_chars cannot overflow.
    if (!v || v->empty() || v->size() > 16 || !std::all_of(v->begin(), v->end(), ::isdigit))
        return std::nullopt;
    long long n = 0;
    std::from_chars(v->data(), v->data() + v->size(), n);
    // Up to 2^53 (9007199254740992) a double holds every whole number exactly. Some 16-digit
    // values are larger and are refused here.
    if (n > (1LL << 53)) return std::nullopt;
    return n;
}

std::optional<std::string> queryDevice(std::string_view target, std::string_view name)
{
    const std::optional<std::string_view> v = queryValue(target, name);
    if (!v || !isDeviceId(*v)) return std::nullopt;
    // A copy, so that the result does not depend on the target's memory.
    return std::string(*v);
}

// The result holds either a command or the sentence that tells the client what was wrong.
BodyResult parseCommandBody(Target target, std::string_view body)
{
    QJsonParseError error;
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(body.data(), qsizetype(body.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {std::nullopt, "The body is not a JSON object."};
    const QJsonObject o = doc.object();
    const bool switches = target != Target::All; // every relay, output and the mode toggles
    // Exactly one key is allowed, so a body with both "state" and "pulse_ms" is refused instead of
    // one of them being ignored.
    if (o.size() == 1 && o.contains(QLatin1String("state"))) {
        // A value that is not a string reads as an empty one, so {"state":1} ends at the sentence
        // below.
        const QString state = o.value(QLatin1String("state")).toString();
        if (state == u"on") return {CommandBody{Action::On, 0}, {}};
        if (state == u"off") return {CommandBody{Action::Off, 0}, {}};
        if (state == u"toggle" && switches) return {CommandBody{Action::Toggle, 0}, {}};
        return {std::nullopt, switches ? "\"state\" takes \"on\", \"off\" or \"toggle\"."
                                       : "\"state\" takes \"on\" or \"off\"."};
    }
    if (o.size() == 1 && o.contains(QLatin1String("pulse_ms")) && target == Target::Relay) {
        const QJsonValue ms = o.value(QLatin1String("pulse_ms"));
        const double v = ms.toDouble(-1);
        // Comparing with the truncated value finds fractions: 1.5 becomes 1 and differs, 500 stays
        // 500. The string "500" is not a number and is refused too.
        if (!ms.isDouble() || v != double(int(v)) || v < 1 || v > kMaxPulseMs)
            return {std::nullopt, "\"pulse_ms\" takes whole milliseconds from 1 to " +
                                      std::to_string(kMaxPulseMs) + "."};
        return {CommandBody{Action::Pulse, int(v)}, {}};
    }
    // Reached by an empty object, by several keys, by an unknown key, and by "pulse_ms" for
    // anything but a relay.
    return {std::nullopt, target == Target::Relay
                              ? "The body holds one key: \"state\" or \"pulse_ms\"."
                              : "The body holds one key: \"state\"."};
}

// Unlike queryNumber, a bad value is an error with a sentence, not a missing one. Unknown keys are
// ignored, and of a repeated key the last one counts.
AuditQueryResult parseAuditQuery(std::string_view target)
{
    AuditQuery query;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return {query, {}};
    for (const std::string_view pair : split(target.substr(mark + 1), '&')) {
        const std::size_t eq = pair.find('=');
        // Without "=" the whole pair is the key and its value is empty, so a bare "limit" is
        // refused, not ignored.
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // Eighteen digits stay below the largest long long. When the test fails n remains 0, and
        // both keys refuse that as well.
        const bool digits = !value.empty() && value.size() <= 18 &&
                            std::all_of(value.begin(), value.end(), ::isdigit);
        long long n = 0;
        if (digits) std::from_chars(value.data(), value.data() + value.size(), n);
        if (key == "before") {
            if (!digits || n < 1)
                return {std::nullopt, "before must be the id of an entry, a whole number."};
            query.before = n;
        } else if (key == "limit") {
            if (!digits || n < 1 || n > kAuditPageMax)
                return {std::nullopt, "limit must be a whole number from 1 to " +
                                          std::to_string(kAuditPageMax) + "."};
            query.limit = int(n);
        }
    }
    return {query, {}};
}

std::string commandText(Target target, int number, const CommandBody &body)
{
    // Indexed by the value of Action, so the words must keep that enum's order, and a new action
    // needs a word here.
    static constexpr std::array<const char *, 4> actions{"on", "off", "toggle", "pulse"};
    std::string text;
    switch (target) {
    case Target::Relay:
        text = "relay " + std::to_string(number);
        break;
    case Target::Output:
        text = "output " + std::to_string(number);
        break;
    case Target::All:
        text = "all";
        break;
    case Target::Bypass:
        text = "bypass";
        break;
    }
    text += ' ';
    text += actions[std::size_t(body.action)];
    // Only a pulse has a duration: "relay 3 pulse 500 ms", but "relay 3 on". For "all" and
    // "bypass" the number is left out.
    if (body.action == Action::Pulse) text += ' ' + std::to_string(body.pulseMs) + " ms";
    return text;
}

bool originAllowed(std::string_view origin, std::string_view host, bool tls)
{
    // Stands for a request without an Origin. The request decision treats a header that is present
    // but empty as foreign before it asks here.
    if (origin.empty()) return true;
    if (host.empty()) return false;
    const std::string_view scheme = tls ? "https://" : "http://";
    return origin.size() == scheme.size() + host.size() &&
           equalsNoCase(origin.substr(0, scheme.size()), scheme) &&
           equalsNoCase(origin.substr(scheme.size()), host);
}

// Judges the text of the Host header alone; no name is looked up.
bool isLoopbackHost(std::string_view host)
{
    const auto isPort = [](std::string_view port) {
        return !port.empty() && port.size() <= 5 &&
               std::all_of(port.begin(), port.end(), ::isdigit);
    };
    std::string_view name = host;
    // An IPv6 address has colons of its own, so it is handled before the search for a port, which
    // would take the "1]" of "[::1]" for one. Behind the bracket only a port may follow.
    if (!host.empty() && host.front() == '[') {
        const std::size_t end = host.find(']');
        if (end == std::string_view::npos) return false;
        const std::string_view rest = host.substr(end + 1);
        if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return false;
        return host.substr(0, end + 1) == "[::1]";
    }
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!isPort(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    if (equalsNoCase(name, "localhost")) return true;
    // 127.d.d.d, each part a decimal number up to 255
    const std::vector<std::string_view> parts = split(name, '.');
    // Exactly four parts, so "127.0.0.1.example.org" with its six is refused, and so is the short
    // form "127.1".
    if (parts.size() != 4 || parts[0] != "127") return false;
    return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
        const std::optional<int> n = smallNumber(part);
        // smallNumber lets values up to 999 through, hence the limit here.
        return n && *n <= 255;
    });
}

bool isJsonContentType(std::string_view contentType)
{
    // A request that names no type passes as JSON; the parser still judges its body.
    if (contentType.empty()) return true;
    const std::string_view type = contentType.substr(0, contentType.find(';'));
    std::string_view trimmed = type;
    // Cutting at the semicolon can leave a space, as in "application/json ; charset=utf-8".
    while (!trimmed.empty() && trimmed.back() == ' ')
        trimmed.remove_suffix(1);
    return equalsNoCase(trimmed, "application/json");
}

std::string_view contentTypeFor(std::string_view path)
{
    struct Type {
        std::string_view ending, type;
    };
    // The size must equal the number of rows: a spare row would have an empty ending, which
    // matches every path reaching it. The order is free, since no ending is the tail of another.
    static constexpr std::array<Type, 11> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webmanifest", "application/manifest+json"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const Type &t : types) {
        if (path.size() >= t.ending.size() &&
            equalsNoCase(path.substr(path.size() - t.ending.size()), t.ending))
            return t.type;
    }
    return "application/octet-stream";
}

// QJsonObject escapes the quotes that some sentences contain. Decider reads the "error" key back
// for the audit, so renaming it would leave those entries without their sentence.
std::string errorJson(std::string_view sentence, std::string_view code)
{
    QJsonObject o{
        {QStringLiteral("error"), QString::fromUtf8(sentence.data(), qsizetype(sentence.size()))}};
    if (!code.empty())
        o.insert(QStringLiteral("code"), QString::fromUtf8(code.data(), qsizetype(code.size())));
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace web
