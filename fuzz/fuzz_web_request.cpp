// Fuzz target: the web panel's request handling beside its decision: the route of a request
// target and its row in the role table, command bodies, and the Origin and Host checks. The
// input is lines: a request target, an Origin, a Host, then a command body (the rest).
// Invariants: what the role table lets anyone use is the page or the login; a file route never
// climbs; a command body accepted is one its target takes.
#include "Decision.h"
#include "FuzzCheck.h"
#include "Routes.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace web;

namespace
{
std::string_view nextLine(std::string_view &rest)
{
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string_view target = nextLine(rest);
    const std::string_view origin = nextLine(rest);
    const std::string_view host = nextLine(rest);
    const std::string_view body = rest;

    const Route route = routeFor(target);
    // What anyone may use without logging in is the page's files and the login, nothing else.
    if (ruleFor(route.kind).need == Need::Anyone)
        FUZZ_CHECK(route.kind == RouteKind::File || route.kind == RouteKind::Login);
    if (route.kind == RouteKind::File) {
        FUZZ_CHECK(!route.path.empty() && route.path.front() != '/');
        FUZZ_CHECK(route.path.find("..") == std::string::npos);
        FUZZ_CHECK(route.path.find('\\') == std::string::npos);
    }
    if (route.kind == RouteKind::Command || route.kind == RouteKind::Audit)
        FUZZ_CHECK(ruleFor(route.kind).need == Need::Operator);
    if (route.kind == RouteKind::Command)
        FUZZ_CHECK(!route.device.empty() && ruleFor(route.kind).methods == Methods::Post);

    for (const Target t : {Target::Relay, Target::All, Target::Bypass, Target::Output}) {
        const BodyResult r = parseCommandBody(t, body);
        FUZZ_CHECK(r.body.has_value() != !r.error.empty());
        if (!r.body) continue;
        if (r.body->action == Action::Pulse) {
            FUZZ_CHECK(t == Target::Relay);
            FUZZ_CHECK(r.body->pulseMs >= 1 && r.body->pulseMs <= kMaxPulseMs);
        }
        if (r.body->action == Action::Toggle) FUZZ_CHECK(t != Target::All);
        (void)commandText(t, route.number, *r.body);
    }

    // The Origin the panel accepts names it: the scheme and the Host, and the two schemes
    // never both.
    const bool plain = originAllowed(origin, host, false);
    const bool tls = originAllowed(origin, host, true);
    if (!origin.empty()) {
        FUZZ_CHECK(!(plain && tls));
        if (plain || tls) FUZZ_CHECK(!host.empty() && origin.size() == host.size() + (tls ? 8 : 7));
    }
    (void)isLoopbackHost(host);
    (void)isJsonContentType(origin);
    return 0;
}
