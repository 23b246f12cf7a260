// Who a request is, by its session cookie or its API token; the login, its throttle and its
// answers; the session cookie. The web server's one request decision (web/Decision.h) asks
// here and decides the rest. Nothing here touches a socket or a clock of its own; credentials
// are never logged.
#pragma once

#include "AuditLog.h"
#include "LoginThrottle.h"
#include "SessionStore.h"
#include "UserStore.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace auth
{

inline constexpr char kSessionCookie[] = "quessa_session";
inline constexpr char kLoginPath[] = "/api/login";
// Larger login bodies are no login; the server's own body limit is larger still.
constexpr qsizetype kMaxLoginBody = 4096;

struct RequestFacts {
    QByteArray method; // "GET", "POST", ...
    // The target's path, without the query, exactly as the router matches it (not decoded).
    QByteArray path;
    QByteArray cookie; // the Cookie header; empty when absent
    std::optional<QByteArray> authorization;
    std::optional<QByteArray> csrfToken; // X-CSRF-Token
    std::optional<QByteArray> origin;
    QByteArray host; // the Host header: the panel's own origin is this host on our scheme
    QByteArray contentType;
    QString clientAddress;
    bool tls = false;
    bool webSocketUpgrade = false;
};

using Header = std::pair<QByteArray, QByteArray>;

struct Answer {
    int status = 200;
    QByteArray body; // JSON
    // Besides the server's own headers (security headers, content type).
    QList<Header> headers;
};

// The one body of every 401 outside the login, and the one body of a failed login: neither
// tells what was wrong.
QByteArray unauthorizedBody();
QByteArray loginFailedBody();

// The session token of the Cookie header: absent, found (well formed, exactly once), or
// malformed (twice, or not a token), which counts as no session at all.
enum class Credential { Absent, Found, Malformed };
std::pair<Credential, QByteArray> parseSessionCookie(QByteArrayView cookieHeader);
// "Bearer <token>", the scheme in any case; anything else is malformed.
std::optional<QByteArray> parseBearer(QByteArrayView authorization);

struct LoginBody {
    QString user;
    QByteArray password; // UTF-8
};
// {"user": "...", "password": "..."}; std::nullopt for anything else.
std::optional<LoginBody> parseLoginBody(QByteArrayView body);

// Anything but GET and HEAD changes something.
bool isCommand(QByteArrayView method);

// The session cookie: HttpOnly, SameSite=Strict, Secure exactly when the panel speaks TLS (a
// browser drops a Secure cookie that comes over plain HTTP). An empty token with no age clears
// it.
QByteArray sessionCookie(const QByteArray &token, Millis maxAge, bool secure);

// Whom a request's credential names: an API token in the Authorization header (which decides
// alone: a malformed one is never passed over for the cookie), else the session cookie, whose
// use keeps it alive. A session whose account went or changed (password, token, role) is ended
// here. The CSRF token is a cookie session's, empty for an API token.
struct Identity {
    Principal principal;
    QByteArray csrf;
};
std::optional<Identity> identify(const UserStore &users, SessionStore &sessions,
                                 const RequestFacts &facts, Millis now);

// The login's answer when no password check is due: 400 for a body that is no login, 429
// while the address (or the account, for an address that has failed itself) must wait. Cheap:
// the web thread asks it before queueing a check. Its Origin was checked before.
std::optional<Answer> loginRefusal(const LoginThrottle &throttle, const RequestFacts &facts,
                                   QByteArrayView body, Millis now);
// The name a login's failures are counted under: the name typed, when it could be an account.
QString throttleAccount(const QString &user);
// POST /api/login: 200 {"user","role","csrf"} with the session cookie; 401 with one body
// whatever was wrong; 429 with Retry-After while the address must wait; 400 for a body that
// is no login at all.
Answer login(const UserStore &users, SessionStore &sessions, LoginThrottle &throttle,
             const RequestFacts &facts, QByteArrayView body, Millis now,
             std::optional<Principal> *loggedIn = nullptr);

// Whose password check goes first when many wait: a user logging in where they have logged in
// before, then an address without a failure on record, then the rest.
enum class LoginTurn { Known, Fresh, Failed };

// The stores together, with the clock and the log, for the web server: one object, thread-safe
// as its parts are. Each call first loads the users file again if it changed (checked at most
// once a second), ending the sessions of removed or changed accounts.
class Gate
{
  public:
    using Clock = std::function<Millis()>;
    using Log = std::function<void(const QString &line)>;

    explicit Gate(const QString &usersPath, Clock clock = steadyNow, Log log = {},
                  SessionLimits sessionLimits = {}, ThrottleLimits throttleLimits = {});

    bool loadUsers(QString *error);
    // Reads the users file again when it changed, at most once a second; at once with now (the
    // page has just written it).
    void refreshUsers(bool now = false);
    Millis now() const { return m_clock(); }
    // Refusals go to the audit too, marked refused: a command refused (403) and a failed login
    // (the name only when it is an account's, never the password).
    void setAudit(std::shared_ptr<AuditLog> audit) { m_audit = std::move(audit); }
    // A request refused after its Host, Origin or credential was looked at: who sent it ("name
    // (role)", empty when nobody was proven) and the answer's code and sentence.
    void recordRefusal(const RequestFacts &facts, const QString &who, const QString &result);

    LoginTurn loginTurn(const RequestFacts &facts, QByteArrayView body) const;
    Answer login(const RequestFacts &facts, QByteArrayView body);

    UserStore &users() { return m_users; }
    SessionStore &sessions() { return m_sessions; }
    LoginThrottle &throttle() { return m_throttle; }

  private:
    const Clock m_clock;
    const Log m_log;
    std::shared_ptr<AuditLog> m_audit;
    UserStore m_users;
    SessionStore m_sessions;
    LoginThrottle m_throttle;
    QMutex m_refreshMutex;
    std::optional<Millis> m_lastRefresh;
};

} // namespace auth
