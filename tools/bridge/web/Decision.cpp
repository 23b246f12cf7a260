// The one request decision: the role table, then the checks in their order.
#include "Decision.h"

#include "auth/Authorize.h"
#include "auth/Secrets.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>

namespace web
{
namespace
{

// The role table: one row per route kind, in the order of RouteKind. A viewer sees everything
// live; an operator also switches and reads the audit; the page's files and the login are for
// anyone, so that someone can log in at all. A path that names nothing needs a viewer, so that
// nobody learns without logging in which paths name something.
constexpr std::array kRouteRules{
    RouteRule{RouteKind::File, Need::Anyone, Methods::Read},
    RouteRule{RouteKind::OpenApi, Need::Viewer, Methods::Read},
    RouteRule{RouteKind::Devices, Need::Viewer, Methods::Read},
    RouteRule{RouteKind::Device, Need::Viewer, Methods::Read},
    RouteRule{RouteKind::Command, Need::Operator, Methods::Post},
    RouteRule{RouteKind::Socket, Need::Viewer, Methods::Read},
    RouteRule{RouteKind::Login, Need::Anyone, Methods::Post},
    RouteRule{RouteKind::Logout, Need::Viewer, Methods::Post},
    RouteRule{RouteKind::Audit, Need::Operator, Methods::Read},
    RouteRule{RouteKind::Session, Need::Viewer, Methods::Read},
    RouteRule{RouteKind::Automation, Need::Viewer, Methods::Read},
    RouteRule{RouteKind::AutomationCommand, Need::Operator, Methods::Post},
    RouteRule{RouteKind::AutomationExport, Need::Operator, Methods::Read},
    RouteRule{RouteKind::Settings, Need::Viewer, Methods::Read},
    RouteRule{RouteKind::DeviceSettings, Need::Operator, Methods::Post},
    RouteRule{RouteKind::Layout, Need::Viewer, Methods::ReadPost},
    RouteRule{RouteKind::History, Need::Viewer, Methods::Read},
    RouteRule{RouteKind::Users, Need::Operator, Methods::ReadPost},
    RouteRule{RouteKind::Sessions, Need::Operator, Methods::Read},
    RouteRule{RouteKind::Adopt, Need::Operator, Methods::Post},
    RouteRule{RouteKind::NotFound, Need::Viewer, Methods::Read},
};
static_assert(kRouteRules.size() == std::size_t(RouteKind::NotFound) + 1,
              "every route kind has a row in the role table");
constexpr bool rulesInOrder()
{
    for (std::size_t i = 0; i < kRouteRules.size(); ++i) {
        if (std::size_t(kRouteRules[i].kind) != i) return false;
    }
    return true;
}
static_assert(rulesInOrder(), "the role table's rows are in the order of RouteKind");

constexpr std::string_view kOtherSite = "forbidden: the request comes from another site";
constexpr std::string_view kNotForYou = "This WebSocket is not for you.";

std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), std::size_t(bytes.size())};
}

Outcome answer(unsigned status, std::string body, Headers headers = {})
{
    Outcome o;
    o.answer = Answer{status, std::move(body), std::move(headers)};
    return o;
}

Outcome error(unsigned status, std::string_view sentence)
{
    return answer(status, errorJson(sentence));
}

// The one 401, whatever was missing or wrong.
Outcome unauthorized()
{
    return answer(401, auth::unauthorizedBody().toStdString(), {{"WWW-Authenticate", "Bearer"}});
}

bool reads(const QByteArray &method)
{
    return method == "GET" || method == "HEAD";
}

// A browser names the page behind every change and every WebSocket opening; none but the
// panel's own (our scheme and the Host, exactly) may. No Origin: not a browser's request.
bool foreignOrigin(const auth::RequestFacts &r)
{
    return r.origin &&
           (r.origin->isEmpty() || !originAllowed(view(*r.origin), view(r.host), r.tls));
}

} // namespace

const RouteRule &ruleFor(RouteKind kind)
{
    return kRouteRules[std::size_t(kind)];
}

std::string_view roleName(Role role)
{
    return role == Role::Operator ? "operator" : "viewer";
}

std::string sessionJson(const Principal &principal)
{
    const bool logins = principal.proof != Proof::Open;
    QJsonObject o{{QStringLiteral("logins"), logins}};
    if (logins) {
        o.insert(QStringLiteral("user"), QString::fromStdString(principal.user));
        const std::string_view role = roleName(principal.role);
        o.insert(QStringLiteral("role"), QString::fromLatin1(role.data(), qsizetype(role.size())));
        if (!principal.csrf.empty())
            o.insert(QStringLiteral("csrf"), QString::fromStdString(principal.csrf));
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

Answer answerOf(const auth::Answer &a)
{
    Answer out{unsigned(a.status), a.body.toStdString(), {}};
    for (const auth::Header &h : a.headers)
        out.headers.emplace_back(h.first.toStdString(), h.second.toStdString());
    return out;
}

namespace
{

Outcome decideFor(const Route &route, const auth::RequestFacts &r, QByteArrayView body,
                  const Situation &situation, auth::Gate &gate)
{
    const RouteRule &rule = ruleFor(route.kind);
    const bool changes = auth::isCommand(r.method);
    const bool socket = r.webSocketUpgrade;
    const bool open = situation.loopback && situation.users == UsersFile::Empty;
    // Refused for trying what is not theirs: the audit keeps it while logins are on.
    const auto refused = [&](std::string_view sentence, const std::optional<Principal> &who) {
        Outcome o = error(403, sentence);
        o.audited = !open && (changes || socket || route.kind == RouteKind::Audit);
        if (who && who->proof != Proof::Open)
            o.refusedWho = who->user + " (" + std::string(roleName(who->role)) + ')';
        return o;
    };

    // On loopback the Host is a loopback name too: a page of another site that makes its own
    // name point at 127.0.0.1 gets nothing, not even the page.
    if (situation.loopback && !isLoopbackHost(view(r.host)))
        return socket ? error(403, kNotForYou)
                      : error(421, "This panel answers to its loopback address only.");
    // The opening of a WebSocket is not bound by the browser's same-origin rules: without the
    // Origin check any site could read the devices through its visitors' browsers.
    if ((changes || socket) && foreignOrigin(r)) return refused(kOtherSite, std::nullopt);
    if (socket && (route.kind != RouteKind::Socket || r.method != "GET"))
        return error(403, kNotForYou);

    std::optional<Principal> who;
    if (open) {
        who = Principal{"local", Role::Operator, {}, Proof::Open};
    } else if (rule.need != Need::Anyone) {
        // A users file refused lets nobody in, whatever the request holds.
        const auto identity = situation.users == UsersFile::Refused
                                  ? std::nullopt
                                  : auth::identify(gate.users(), gate.sessions(), r, situation.now);
        if (!identity) return unauthorized();
        const auth::Principal &p = identity->principal;
        who = Principal{p.name.toStdString(),
                        p.role == auth::Role::Operator ? Role::Operator : Role::Viewer,
                        identity->csrf.toStdString(), p.isToken ? Proof::Token : Proof::Session};
        // A browser sends the cookie with a change another site's page asks for; only the
        // session's own page knows its CSRF token.
        if (changes && who->proof == Proof::Session &&
            !(r.csrfToken && auth::equalConstantTime(*r.csrfToken, identity->csrf)))
            return refused("forbidden: missing or wrong CSRF token", who);
    }

    if (route.kind == RouteKind::NotFound) return error(404, "There is nothing at this address.");
    const bool both = rule.methods == Methods::ReadPost;
    const bool post = rule.methods == Methods::Post || (both && r.method == "POST");
    const Need need = both && post ? Need::Operator : rule.need;
    if (need == Need::Operator && who->role != Role::Operator)
        return refused("forbidden: operators only", who);
    if (post ? r.method != "POST" : !reads(r.method)) {
        return answer(405,
                      errorJson(both   ? "This address is read with GET and changed with POST."
                                : post ? "A command is sent with POST."
                                       : "This address is read with GET."),
                      {{"Allow", both   ? "GET, HEAD, POST"
                                 : post ? "POST"
                                        : "GET, HEAD"}});
    }
    // A plain form of another site cannot send JSON.
    if (post && !isJsonContentType(view(r.contentType)))
        return error(415, "The body must be JSON.");

    Outcome o;
    o.kind = Outcome::Kind::GoOn;
    o.principal = who;
    switch (route.kind) {
    case RouteKind::Login:
        if (const auto wait = auth::loginRefusal(gate.throttle(), r, body, situation.now)) {
            o.kind = Outcome::Kind::Answer;
            o.answer = answerOf(*wait);
        } else {
            o.kind = Outcome::Kind::CheckPassword;
        }
        return o;
    case RouteKind::Logout:
        o.kind = Outcome::Kind::Answer;
        o.answer = Answer{200, "{}", {}};
        if (who->proof == Proof::Session) {
            gate.sessions().end(auth::parseSessionCookie(r.cookie).second);
            o.answer.headers.emplace_back(
                "Set-Cookie", auth::sessionCookie({}, auth::Millis(0), r.tls).toStdString());
        }
        return o;
    case RouteKind::Session:
        o.kind = Outcome::Kind::Answer;
        o.answer = Answer{200, sessionJson(*who), {}};
        return o;
    default:
        return o;
    }
}

} // namespace

Outcome decide(const auth::RequestFacts &request, QByteArrayView body, const Situation &situation,
               auth::Gate &gate)
{
    const Route route = routeFor(view(request.path));
    Outcome o = decideFor(route, request, body, situation, gate);
    o.route = route;
    return o;
}

Decider::Decider(std::shared_ptr<auth::Gate> gate)
    : m_gate(gate ? std::move(gate) : std::make_shared<auth::Gate>(QString()))
{
}

Situation Decider::situation() const
{
    m_gate->refreshUsers();
    const auth::UserStore &users = m_gate->users();
    Situation s;
    s.loopback = m_loopback;
    s.users = users.refused()               ? UsersFile::Refused
              : users.openWithoutAccounts() ? UsersFile::Empty
                                            : UsersFile::Accounts;
    s.now = m_gate->now();
    return s;
}

Outcome Decider::decide(const auth::RequestFacts &request, QByteArrayView body) const
{
    Outcome o = web::decide(request, body, situation(), *m_gate);
    if (o.audited) {
        const QString sentence = QJsonDocument::fromJson(QByteArray::fromStdString(o.answer.body))
                                     .object()
                                     .value(u"error")
                                     .toString();
        m_gate->recordRefusal(request, QString::fromStdString(o.refusedWho),
                              QStringLiteral("%1 %2").arg(o.answer.status).arg(sentence));
    }
    return o;
}

} // namespace web
