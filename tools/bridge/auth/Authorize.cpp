// Who a request is; the login and its answers.
#include "Authorize.h"

#include "Secrets.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

namespace auth
{
namespace
{

// A refreshUsers() call 400 ms after the last look returns without touching the file; one exactly
// 1000 ms after it looks again.
constexpr Millis kRefreshEvery = std::chrono::seconds(1);

QByteArray errorBody(const char *text)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), QLatin1String(text)}})
        .toJson(QJsonDocument::Compact);
}

Answer answer(int status, QByteArray body)
{
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Returns a view into the caller's bytes, not a copy, so it lasts only as long as they do. A value
// of blanks alone comes back empty.
QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && isBlank(v.front()))
        v = v.sliced(1);
    while (!v.isEmpty() && isBlank(v.back()))
        v.chop(1);
    return v;
}

bool equalNoCase(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

QByteArray unauthorizedBody()
{
    return errorBody("unauthorized");
}

QByteArray loginFailedBody()
{
    return errorBody("wrong user or password");
}

std::pair<Credential, QByteArray> parseSessionCookie(QByteArrayView header)
{
    std::pair<Credential, QByteArray> result{Credential::Absent, {}};
    while (!header.isEmpty()) {
        // Each round cuts one pair off the front. "a=1; quessa_session=T" gives "a=1" first and
        // leaves " quessa_session=T", whose leading space trimmed() removes in the next round.
        const qsizetype semi = header.indexOf(';');
        const QByteArrayView pair = trimmed(semi < 0 ? header : header.first(semi));
        header = semi < 0 ? QByteArrayView() : header.sliced(semi + 1);
        const qsizetype eq = pair.indexOf('=');
        // A piece without '=' or with another name is skipped, not treated as malformed. The name
        // must match in case too.
        if (eq < 0 || trimmed(pair.first(eq)) != QByteArrayView(kSessionCookie)) continue;
        const QByteArrayView value = trimmed(pair.sliced(eq + 1));
        // A second cookie of this name spoils the first even when both are equal, as nothing tells
        // which one this server set. Returning at once also drops the token already found.
        if (result.first != Credential::Absent || !isTokenText(value))
            return {Credential::Malformed, {}};
        result = {Credential::Found, value.toByteArray()};
    }
    return result;
}

std::optional<QByteArray> parseBearer(QByteArrayView authorization)
{
    const QByteArrayView v = trimmed(authorization);
    constexpr QByteArrayView scheme("Bearer");
    // The length test must come first: v[scheme.size()] exists only when something follows the
    // scheme. "Bearer" alone fails on length, "BearerX" on the missing blank.
    if (v.size() <= scheme.size() || !equalNoCase(v.first(scheme.size()), scheme) ||
        !isBlank(v[scheme.size()]))
        return std::nullopt;
    const QByteArrayView token = trimmed(v.sliced(scheme.size()));
    if (!isTokenText(token)) return std::nullopt;
    return token.toByteArray();
}

std::optional<LoginBody> parseLoginBody(QByteArrayView body)
{
    // Tested before parsing, so the JSON parser never gets more than kMaxLoginBody bytes; a body
    // of exactly that size still passes.
    if (body.size() > kMaxLoginBody) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue user = o.value(QStringLiteral("user"));
    const QJsonValue password = o.value(QStringLiteral("password"));
    // A missing key yields an undefined value, which is no string, so it is refused like a number
    // or null. Empty strings pass, and other keys are ignored.
    if (!user.isString() || !password.isString()) return std::nullopt;
    return LoginBody{user.toString(), password.toString().toUtf8()};
}

bool isCommand(QByteArrayView method)
{
    // The comparison is by exact case, so "get" or an unknown method counts as a command and falls
    // on the stricter side.
    return method != "GET" && method != "HEAD";
}

QByteArray sessionCookie(const QByteArray &token, Millis maxAge, bool secure)
{
    // Max-Age is in whole seconds and the cast cuts off the rest: 1500 ms becomes 1. An age of
    // zero tells the browser to drop the cookie.
    return QByteArray(kSessionCookie) + '=' + token + "; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "") + "; Path=/; Max-Age=" +
           QByteArray::number(std::chrono::duration_cast<std::chrono::seconds>(maxAge).count());
}

std::optional<Identity> identify(const UserStore &users, SessionStore &sessions,
                                 const RequestFacts &facts, Millis now)
{
    // Presence decides, not content: an empty Authorization header enters this branch too, fails
    // in parseBearer() and ends as nobody, whatever the cookie holds.
    if (facts.authorization) {
        const auto token = parseBearer(*facts.authorization);
        const auto who = token ? users.verifyToken(*token) : std::nullopt;
        if (!who) return std::nullopt;
        return Identity{*who, {}};
    }
    const auto [state, token] = parseSessionCookie(facts.cookie);
    if (state != Credential::Found) return std::nullopt;
    const auto session = sessions.use(token, now);
    if (!session) return std::nullopt;
    const auto account = users.current(session->user);
    // The session carries the stamp its account had at login, so a differing stamp means the
    // account changed since. An API token that now bears the user's name does not inherit the
    // session either.
    if (!account || account->isToken || account->stamp != session->stamp) {
        sessions.end(token); // removed, or another password or role since
        return std::nullopt;
    }
    return Identity{*account, session->csrf};
}

// On an empty name the throttle skips its account table, while the failure still counts against
// the address and its network.
QString throttleAccount(const QString &user)
{
    // A name that can be no account is counted under none: it cannot hold anyone back.
    return isValidName(user) ? user : QString();
}

std::optional<Answer> loginRefusal(const LoginThrottle &throttle, const RequestFacts &facts,
                                   QByteArrayView body, Millis now)
{
    // Only reads the throttle and counts nothing, so asking here before a check is queued and
    // again in login() costs the client no try.
    const auto request = parseLoginBody(body);
    if (!request)
        return answer(400, errorBody("the body must be {\"user\": ..., \"password\": ...}"));
    const Millis wait = throttle.waitFor(facts.clientAddress, throttleAccount(request->user), now);
    if (wait > Millis(0)) {
        // Rounded up, so a client that obeys never returns too early: 1 ms and 1000 ms both give
        // 1, 1001 ms gives 2. Rounding down would announce 0 for the last part of a wait.
        const qint64 seconds = (wait.count() + 999) / 1000;
        Answer a = answer(429, QJsonDocument(QJsonObject{{QStringLiteral("error"),
                                                          QStringLiteral("too many failed logins")},
                                                         {QStringLiteral("retry_after"), seconds}})
                                   .toJson(QJsonDocument::Compact));
        a.headers.append(Header{"Retry-After", QByteArray::number(seconds)});
        return a;
    }
    return std::nullopt;
}

Answer login(const UserStore &users, SessionStore &sessions, LoginThrottle &throttle,
             const RequestFacts &facts, QByteArrayView body, Millis now,
             std::optional<Principal> *loggedIn)
{
    // Asked again here because other failures may have been counted since an earlier call. Once it
    // gives no refusal, the body is known to parse, so the request below needs no test of its own.
    if (auto refusal = loginRefusal(throttle, facts, body, now)) return *refusal;
    const auto request = parseLoginBody(body);
    const QString account = throttleAccount(request->user);
    const auto who = users.verifyPassword(request->user, request->password);
    if (!who) {
        // Counted under the same account key that succeeded() gets below; with different keys a
        // later success could not take these failures back.
        throttle.failed(facts.clientAddress, account, now);
        return answer(401, loginFailedBody());
    }
    throttle.succeeded(facts.clientAddress, account, now);
    // The stamp of the account just verified goes into the session, for identify() to compare on
    // later requests.
    const NewSession session = sessions.create(who->name, who->stamp, now);
    Answer a = answer(
        200, QJsonDocument(QJsonObject{{QStringLiteral("user"), who->name},
                                       {QStringLiteral("role"), roleName(who->role)},
                                       {QStringLiteral("csrf"), QString::fromLatin1(session.csrf)}})
                 .toJson(QJsonDocument::Compact));
    // The session token travels only in this HttpOnly cookie, out of reach of page scripts; the
    // JSON body carries just the CSRF token, which they need to send back. The cookie's age is the
    // session's absolute limit.
    a.headers.append(
        Header{"Set-Cookie", sessionCookie(session.token, sessions.limits().absolute, facts.tls)});
    // The answer holds a session token and a CSRF token, so no cache may keep it.
    a.headers.append(Header{"Cache-Control", "no-store"});
    // Written on success only; on a refusal the caller's value stays as it was, and Gate::login()
    // tells the two log lines apart by that.
    if (loggedIn) *loggedIn = who;
    return a;
}

Gate::Gate(const QString &usersPath, Clock clock, Log log, SessionLimits sessionLimits,
           ThrottleLimits throttleLimits)
    : m_clock(std::move(clock)), m_log(std::move(log)), m_users(usersPath),
      m_sessions(sessionLimits), m_throttle(throttleLimits)
{
}

bool Gate::loadUsers(QString *error)
{
    QMutexLocker lock(&m_refreshMutex);
    // Set before loading, so a failed load counts as a look too and the next refreshUsers() within
    // a second leaves the file alone.
    m_lastRefresh = m_clock();
    return m_users.load(error);
}

void Gate::refreshUsers(bool atOnce)
{
    {
        // The lock covers only the claim on this second, not the reading below. Other requests
        // arriving meanwhile see the new time and go on with the users at hand instead of queueing
        // behind the file.
        QMutexLocker lock(&m_refreshMutex);
        const Millis now = m_clock();
        if (!atOnce && m_lastRefresh && now - *m_lastRefresh < kRefreshEvery) return;
        m_lastRefresh = now;
    }
    const UserStore::Reload r = m_users.reloadIfChanged();
    if (!r.changed) return;
    // Comes before the tests for a log and for r.ok: sessions must end even when nothing is logged
    // or the new file could not be read.
    for (const QString &name : r.ended)
        m_sessions.endUser(name);
    if (!m_log) return;
    if (r.ok) {
        m_log(QStringLiteral("web users: %1 loaded again, %2 users and %3 tokens")
                  .arg(m_users.path())
                  .arg(m_users.userCount())
                  .arg(m_users.tokenCount()));
    } else {
        m_log(QStringLiteral("web users: %1; nobody can log in until it is mended").arg(r.error));
    }
}

void Gate::recordRefusal(const RequestFacts &facts, const QString &who, const QString &result)
{
    if (!m_audit) return;
    AuditEntry e;
    e.user = who;
    e.client = facts.clientAddress;
    // Latin-1 maps each byte to one character, so a path with odd bytes is recorded without any
    // being lost in decoding.
    e.what = QString::fromLatin1(facts.method + ' ' + facts.path);
    e.result = result;
    e.refused = true;
    m_audit->record(std::move(e));
}

LoginTurn Gate::loginTurn(const RequestFacts &facts, QByteArrayView body) const
{
    const auto request = parseLoginBody(body);
    const QString account = request ? throttleAccount(request->user) : QString();
    // Asked before hasFailed(), so users at their usual address keep their place in front even
    // when that address has failures on record. A body that is no login has no account and can
    // never be Known.
    if (!account.isEmpty() && m_throttle.isKnown(facts.clientAddress, account, m_clock()))
        return LoginTurn::Known;
    return m_throttle.hasFailed(facts.clientAddress) ? LoginTurn::Failed : LoginTurn::Fresh;
}

Answer Gate::login(const RequestFacts &facts, QByteArrayView body)
{
    // Must precede the check, so that a password changed in the file is the one compared.
    refreshUsers();
    std::optional<Principal> who;
    Answer a = auth::login(m_users, m_sessions, m_throttle, facts, body, m_clock(), &who);
    // Only a password that was really checked and found wrong is recorded; 400 and 429 answers
    // leave no entry.
    if (m_audit && a.status == 401) {
        // The name only when it is an account's: a name typed there is sometimes a password.
        const auto request = parseLoginBody(body);
        const auto account = request ? m_users.current(request->user) : std::nullopt;
        AuditEntry e;
        e.user = account ? account->name : QStringLiteral("(no such account)");
        e.client = facts.clientAddress;
        e.what = QStringLiteral("login");
        e.result = QStringLiteral("401 wrong user or password");
        e.refused = true;
        m_audit->record(std::move(e));
    }
    // Tries answered with 429 or 400 add no line, so a client hammering during its wait does not
    // fill the log.
    if (m_log && (a.status == 200 || a.status == 401)) {
        // The address only on a failure: a name typed there is sometimes a password.
        m_log(who ? QStringLiteral("web login: %1 (%2) from %3")
                        .arg(who->name, roleName(who->role), facts.clientAddress)
                  : QStringLiteral("web login failed from %1").arg(facts.clientAddress));
    }
    return a;
}

} // namespace auth
