// Who sends a request: the web server's request as the Gate's facts, and its decision.
#include "Authorize.h"

#include "UserStore.h"
#include "auth/Authorize.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace web
{
namespace http = boost::beast::http;

namespace
{

QByteArray bytes(std::string_view v)
{
    // Copied by explicit length, because a string_view need not end in a null byte.
    return QByteArray(v.data(), qsizetype(v.size()));
}

// Keeps an absent header (nullopt) apart from one sent with an empty value.
std::optional<QByteArray> optionalField(const RequestHeader &request, std::string_view name)
{
    const auto it = request.find(name);
    if (it == request.end()) return std::nullopt;
    return bytes(it->value());
}

} // namespace

std::string_view roleName(Role role)
{
    return role == Role::Operator ? "operator" : "viewer";
}

std::string sessionJson(bool loginsOn, const Principal &principal)
{
    QJsonObject o{{QStringLiteral("logins"), loginsOn}};
    if (loginsOn) {
        o.insert(QStringLiteral("user"), QString::fromStdString(principal.user));
        const std::string_view role = roleName(principal.role);
        o.insert(QStringLiteral("role"), QString::fromLatin1(role.data(), qsizetype(role.size())));
        if (!principal.csrf.empty())
            o.insert(QStringLiteral("csrf"), QString::fromStdString(principal.csrf));
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

auth::RequestFacts requestFacts(const RequestHeader &request, std::string_view client, bool tls)
{
    auth::RequestFacts facts;
    facts.method = bytes(request.method_string());
    const std::string_view target = request.target();
    // The query and fragment are cut off: "/api/session?x=1" gives "/api/session". With neither
    // present, find_first_of returns npos and substr keeps the whole target.
    facts.path = bytes(target.substr(0, target.find_first_of("?#")));
    // Several Cookie lines count as one list, as a browser would send it.
    QByteArray cookie;
    // Two lines "a=1" and "b=2" become "a=1; b=2"; with no Cookie line the range is empty and so
    // is the text.
    const auto [first, last] = request.equal_range(http::field::cookie);
    for (auto it = first; it != last; ++it) {
        if (!cookie.isEmpty()) cookie += "; ";
        cookie += bytes(it->value());
    }
    facts.cookie = cookie;
    facts.authorization = optionalField(request, "Authorization");
    facts.csrfToken = optionalField(request, "X-CSRF-Token");
    facts.origin = optionalField(request, "Origin");
    // Unlike the optional fields above, a missing Host arrives as an empty value.
    facts.host = bytes(request[http::field::host]);
    facts.clientAddress = QString::fromStdString(std::string(client));
    facts.tls = tls;
    facts.webSocketUpgrade = boost::beast::websocket::is_upgrade(request);
    return facts;
}

Authorizer::Authorizer(std::shared_ptr<auth::Gate> gate, bool tls)
    : m_gate(std::move(gate)), m_tls(tls)
{
}

bool Authorizer::loginsOn() const
{
    // Off loopback the answer is true whatever accounts exist, so the users are not even refreshed
    // here.
    if (!m_loopback || !m_gate) return true;
    m_gate->refreshUsers();
    // Open only while the file was read and holds no account: a refused file (exposed, damaged,
    // half-written) keeps logins on with nobody to log in, on loopback too.
    return !m_gate->users().openWithoutAccounts();
}

// Asks loginsOn() first, on every call, and puts the facts to the Gate only when logins are on.
// The result starts as Refused, so access is granted only where a branch below says so.
Authorization Authorizer::authorize(const auth::RequestFacts &facts) const
{
    Authorization a;
    if (!loginsOn()) {
        a.access = Authorization::Access::Granted;
        a.principal = Principal{"local", Role::Operator, {}};
        return a;
    }
    const auth::Decision d = m_gate->authorize(facts);
    switch (d.access) {
    // No principal is set here, so a caller must check for one before reading a user or role.
    case auth::Access::Public:
        a.access = Authorization::Access::Public;
        break;
    case auth::Access::Granted:
        a.access = Authorization::Access::Granted;
        // A Granted decision must carry a principal, as it is dereferenced unchecked. Every role
        // but Operator maps to Viewer, the lesser one.
        a.principal =
            Principal{d.principal->name.toStdString(),
                      d.principal->role == auth::Role::Operator ? Role::Operator : Role::Viewer,
                      d.csrf.toStdString()};
        break;
    // Access already stands at Refused; only the answer to send is copied.
    case auth::Access::Refused:
        a.status = unsigned(d.refusal.status);
        a.body = d.refusal.body.toStdString();
        for (const auth::Header &h : d.refusal.headers)
            a.headers.emplace_back(h.first.toStdString(), h.second.toStdString());
        break;
    }
    return a;
}

} // namespace web
