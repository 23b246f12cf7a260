// The login decision: which requests pass, which get 401, 403 or 429, with what answer; the
// login and logout answers; sessions of removed users; and that no credential reaches the log.
#include "Authorize.h"
#include "Secrets.h"

#include "AuditLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

using namespace auth;
using namespace std::chrono_literals;

namespace
{

const QByteArray kAlicePassword = "correct horse battery";
const QByteArray kBobPassword = "Tr0ub4dor&3-x";
const QByteArray kCarolPassword = "carol's own password";
const QByteArray kHost = "panel.lan:8443";
const QByteArray kOrigin = "https://panel.lan:8443";

QByteArray headerOf(const Answer &a, const QByteArray &name)
{
    for (const Header &h : a.headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    }
    return {};
}

QByteArray loginBody(const QString &user, const QByteArray &password)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("user"), user},
                                     {QStringLiteral("password"), QString::fromUtf8(password)}})
        .toJson(QJsonDocument::Compact);
}

// The session token from a login answer's Set-Cookie.
QByteArray cookieToken(const Answer &a)
{
    const QByteArray cookie = headerOf(a, "Set-Cookie");
    const QByteArray prefix = QByteArray(kSessionCookie) + '=';
    if (!cookie.startsWith(prefix)) return {};
    return cookie.mid(prefix.size(), cookie.indexOf(';') - prefix.size());
}

} // namespace

class tst_auth_decision : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void publicPaths_data();
    void publicPaths();
    void parseCookie_data();
    void parseCookie();
    void parseAuthorization_data();
    void parseAuthorization();
    void requests_data();
    void requests();
    void loginAnswers();
    void loginAttemptsThatFail_data();
    void loginAttemptsThatFail();
    void throttledLogins();
    void logout();
    void removedOrChangedUser();
    void noCredentialInTheLog();
    void refusalsInTheAudit();
    void concurrentUse();

  private:
    struct Session {
        QByteArray token;
        QByteArray csrf;
    };
    Session logIn(const QString &user, const QByteArray &password);
    RequestFacts request(const QByteArray &method, const QByteArray &path) const;
    void writeUsers(const UsersFile &file);

    QTemporaryDir m_dir;
    QString m_path;
    UsersFile m_file;
    QByteArray m_deployToken; // operator
    QByteArray m_watchToken;  // viewer
    Millis m_now = 1000h;
    QStringList m_log;
    std::unique_ptr<Gate> m_gate;
};

void tst_auth_decision::initTestCase()
{
    m_path = m_dir.filePath(QStringLiteral("users"));
    m_deployToken = randomToken();
    m_watchToken = randomToken();
    m_file.put(
        Account{QStringLiteral("alice"), Role::Operator, false, hashPassword(kAlicePassword)});
    m_file.put(Account{QStringLiteral("bob"), Role::Viewer, false, hashPassword(kBobPassword)});
    m_file.put(
        Account{QStringLiteral("carol"), Role::Operator, false, hashPassword(kCarolPassword)});
    m_file.put(Account{QStringLiteral("deploy"), Role::Operator, true, tokenDigest(m_deployToken)});
    m_file.put(Account{QStringLiteral("watch"), Role::Viewer, true, tokenDigest(m_watchToken)});
}

void tst_auth_decision::init()
{
    writeUsers(m_file);
    m_log.clear();
    m_gate = std::make_unique<Gate>(
        m_path, [this] { return m_now; }, [this](const QString &l) { m_log.append(l); });
    QString error;
    QVERIFY2(m_gate->loadUsers(&error), qPrintable(error));
}

void tst_auth_decision::writeUsers(const UsersFile &file)
{
    QString error;
    QVERIFY2(writeFileAtomically(m_path, file.toText(), 0600, &error), qPrintable(error));
}

RequestFacts tst_auth_decision::request(const QByteArray &method, const QByteArray &path) const
{
    RequestFacts f;
    f.method = method;
    f.path = path;
    f.host = kHost;
    f.tls = true;
    f.clientAddress = QStringLiteral("192.168.1.20");
    return f;
}

tst_auth_decision::Session tst_auth_decision::logIn(const QString &user, const QByteArray &password)
{
    const Answer a = m_gate->login(request("POST", kLoginPath), loginBody(user, password));
    const QJsonObject o = QJsonDocument::fromJson(a.body).object();
    return {cookieToken(a), o[u"csrf"].toString().toLatin1()};
}

void tst_auth_decision::publicPaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("isPublic");
    QTest::newRow("page") << QByteArray("/") << true;
    QTest::newRow("file") << QByteArray("/app.js") << true;
    QTest::newRow("folder") << QByteArray("/i18n/zh.json") << true;
    QTest::newRow("folder with slash") << QByteArray("/i18n/") << true;
    QTest::newRow("a name that starts with api") << QByteArray("/apis.html") << true;
    QTest::newRow("api") << QByteArray("/api") << false;
    QTest::newRow("api route") << QByteArray("/api/devices") << false;
    QTest::newRow("api in capitals") << QByteArray("/API/devices") << false;
    QTest::newRow("escaped") << QByteArray("/%61pi/devices") << false;
    QTest::newRow("double slash") << QByteArray("//api/devices") << false;
    QTest::newRow("dot dot") << QByteArray("/x/../api/devices") << false;
    QTest::newRow("dot") << QByteArray("/./api/devices") << false;
    QTest::newRow("ends in dot dot") << QByteArray("/x/..") << false;
    QTest::newRow("backslash") << QByteArray("/x\\..\\api") << false;
    QTest::newRow("blank") << QByteArray("/ api") << false;
    QTest::newRow("absolute form") << QByteArray("http://h/api/devices") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_auth_decision::publicPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, isPublic);
    QCOMPARE(isPublicPath(path), isPublic);
}

void tst_auth_decision::parseCookie_data()
{
    const QByteArray t = QByteArray(kTokenTextLength, 'a');
    const QByteArray u = QByteArray(kTokenTextLength, 'b');
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("token");
    QTest::newRow("none") << QByteArray() << int(Credential::Absent) << QByteArray();
    QTest::newRow("others only") << QByteArray("lang=zh; theme=dark") << int(Credential::Absent)
                                 << QByteArray();
    QTest::newRow("alone") << "quessa_session=" + t << int(Credential::Found) << t;
    QTest::newRow("among others") << "lang=zh;  quessa_session=" + t + " ; x=y"
                                  << int(Credential::Found) << t;
    QTest::newRow("twice") << "quessa_session=" + t + "; quessa_session=" + u
                           << int(Credential::Malformed) << QByteArray();
    QTest::newRow("empty value") << QByteArray("quessa_session=") << int(Credential::Malformed)
                                 << QByteArray();
    QTest::newRow("short") << "quessa_session=" + t.chopped(1) << int(Credential::Malformed)
                           << QByteArray();
    QTest::newRow("quoted") << "quessa_session=\"" + t + '"' << int(Credential::Malformed)
                            << QByteArray();
    QTest::newRow("a longer name")
        << "xquessa_session=" + t << int(Credential::Absent) << QByteArray();
}

void tst_auth_decision::parseCookie()
{
    QFETCH(QByteArray, header);
    QFETCH(int, state);
    QFETCH(QByteArray, token);
    const auto [s, value] = parseSessionCookie(header);
    QCOMPARE(int(s), state);
    QCOMPARE(value, token);
}

void tst_auth_decision::parseAuthorization_data()
{
    const QByteArray t = QByteArray(kTokenTextLength - 1, 'a') + '_';
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("token"); // empty: malformed
    QTest::newRow("bearer") << "Bearer " + t << t;
    QTest::newRow("scheme in any case, blanks") << " bEARER  " + t + ' ' << t;
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("scheme alone") << QByteArray("Bearer") << QByteArray();
    QTest::newRow("scheme and blank") << QByteArray("Bearer ") << QByteArray();
    QTest::newRow("no blank") << "Bearer" + t << QByteArray();
    QTest::newRow("basic") << QByteArray("Basic YWxpY2U6c2VjcmV0") << QByteArray();
    QTest::newRow("token alone") << t << QByteArray();
    QTest::newRow("partial token") << "Bearer " + t.left(20) << QByteArray();
    QTest::newRow("two tokens") << "Bearer " + t + ' ' + t << QByteArray();
    QTest::newRow("padding") << "Bearer " + t + '=' << QByteArray();
}

void tst_auth_decision::parseAuthorization()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, token);
    QCOMPARE(parseBearer(header).value_or(QByteArray()), token);
}

void tst_auth_decision::requests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("credential"); // alice, bob, expired, ..., or "bearer:<what>"
    QTest::addColumn<QString>("csrf");       // own, bob, none, empty
    QTest::addColumn<QString>("origin");     // own, none, foreign, null, http
    QTest::addColumn<bool>("webSocket");
    QTest::addColumn<int>("status"); // 0: granted (or public when who is empty)
    QTest::addColumn<QString>("who");

    auto row = [](const char *name, const char *method, const char *path, const char *credential,
                  const char *csrf, const char *origin, int status, const char *who,
                  bool ws = false) {
        QTest::newRow(name) << QByteArray(method) << QByteArray(path)
                            << QString::fromLatin1(credential) << QString::fromLatin1(csrf)
                            << QString::fromLatin1(origin) << ws << status
                            << QString::fromLatin1(who);
    };
    const char *relay = "/api/devices/hall/relays/3";
    row("page without login", "GET", "/", "none", "none", "none", 0, "");
    row("login route without login", "POST", "/api/login", "none", "none", "own", 0, "");
    row("api without login", "GET", "/api/devices", "none", "none", "none", 401, "");
    row("api in capitals without login", "GET", "/API/devices", "none", "none", "none", 401, "");
    row("escaped api without login", "GET", "/%61pi/devices", "none", "none", "none", 401, "");
    row("operator reads", "GET", "/api/devices", "alice", "none", "none", 0, "alice");
    row("viewer reads", "GET", "/api/devices", "bob", "none", "own", 0, "bob");
    row("viewer reads the audit", "GET", "/api/audit", "bob", "none", "none", 403, "");
    row("operator reads the audit", "GET", "/api/audit", "alice", "none", "none", 0, "alice");
    row("operator switches", "POST", relay, "alice", "own", "own", 0, "alice");
    row("operator switches, no Origin", "POST", relay, "alice", "own", "none", 0, "alice");
    row("without the CSRF token", "POST", relay, "alice", "none", "own", 403, "");
    row("with an empty CSRF token", "POST", relay, "alice", "empty", "own", 403, "");
    row("with another session's CSRF token", "POST", relay, "alice", "bob", "own", 403, "");
    row("from a foreign Origin", "POST", relay, "alice", "own", "foreign", 403, "");
    row("from Origin null", "POST", relay, "alice", "own", "null", 403, "");
    row("from plain http to a TLS panel", "POST", relay, "alice", "own", "http", 403, "");
    row("from an Origin the panel's is a prefix of", "POST", relay, "alice", "own", "longerPort",
        403, "");
    row("from an Origin with the panel's host in front", "POST", relay, "alice", "own",
        "longerHost", 403, "");
    row("WebSocket from an Origin the panel's is a prefix of", "GET", "/api/ws", "alice", "none",
        "longerPort", 403, "", true);
    row("foreign Origin without login", "POST", relay, "none", "none", "foreign", 403, "");
    row("viewer switches", "POST", relay, "bob", "own", "own", 403, "");
    row("viewer logs out", "POST", "/api/logout", "bob", "own", "own", 0, "bob");
    row("PUT is a command", "PUT", relay, "bob", "own", "own", 403, "");
    row("WebSocket from the panel", "GET", "/api/ws", "bob", "none", "own", 0, "bob", true);
    row("WebSocket from a foreign Origin", "GET", "/api/ws", "alice", "none", "foreign", 403, "",
        true);
    row("expired session", "GET", "/api/devices", "expired", "none", "none", 401, "");
    row("logged-out session", "GET", "/api/devices", "loggedOut", "none", "none", 401, "");
    row("cookie twice", "GET", "/api/devices", "twice", "none", "none", 401, "");
    row("session token one character off", "GET", "/api/devices", "off", "none", "none", 401, "");
    row("CSRF token as the session", "GET", "/api/devices", "csrfAsSession", "none", "none", 401,
        "");
    row("API token as the cookie", "GET", "/api/devices", "tokenAsCookie", "none", "none", 401, "");
    row("operator token switches", "POST", relay, "bearer:deploy", "none", "none", 0, "deploy");
    row("lower-case scheme", "GET", "/api/devices", "bearer:lower", "none", "none", 0, "deploy");
    row("viewer token switches", "POST", relay, "bearer:watch", "none", "none", 403, "");
    row("viewer token reads", "GET", "/api/devices", "bearer:watch", "none", "none", 0, "watch");
    row("empty Authorization", "GET", "/api/devices", "bearer:empty", "none", "none", 401, "");
    row("scheme alone", "GET", "/api/devices", "bearer:scheme", "none", "none", 401, "");
    row("token one character more", "GET", "/api/devices", "bearer:more", "none", "none", 401, "");
    row("token prefix", "GET", "/api/devices", "bearer:prefix", "none", "none", 401, "");
    row("session token as bearer", "GET", "/api/devices", "bearer:session", "none", "none", 401,
        "");
    row("Basic with the right password", "GET", "/api/devices", "bearer:basic", "none", "none", 401,
        "");
    row("bad Authorization beside a good cookie", "GET", "/api/devices", "bearer:cookieToo", "none",
        "none", 401, "");
}

void tst_auth_decision::requests()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QString, credential);
    QFETCH(QString, csrf);
    QFETCH(QString, origin);
    QFETCH(bool, webSocket);
    QFETCH(int, status);
    QFETCH(QString, who);

    const Session alice = logIn(QStringLiteral("alice"), kAlicePassword);
    const Session bob = logIn(QStringLiteral("bob"), kBobPassword);
    QVERIFY(!alice.token.isEmpty() && !bob.token.isEmpty());
    // One session that runs out: made 13 hours ago, unused since.
    m_now -= 13h;
    const Session old = logIn(QStringLiteral("alice"), kAlicePassword);
    m_now += 13h;
    const Session gone = logIn(QStringLiteral("alice"), kAlicePassword);
    RequestFacts out = request("POST", kLogoutPath);
    out.cookie = QByteArray(kSessionCookie) + '=' + gone.token;
    out.csrfToken = gone.csrf;
    QCOMPARE(m_gate->logout(out).status, 200);

    RequestFacts f = request(method, path);
    f.webSocketUpgrade = webSocket;
    const Session *own = credential == u"bob" ? &bob : &alice;
    const QMap<QString, QByteArray> cookies = {
        {QStringLiteral("alice"), alice.token},
        {QStringLiteral("bob"), bob.token},
        {QStringLiteral("expired"), old.token},
        {QStringLiteral("loggedOut"), gone.token},
        {QStringLiteral("off"), alice.token.chopped(1) + (alice.token.endsWith('A') ? 'B' : 'A')},
        {QStringLiteral("csrfAsSession"), alice.csrf},
        {QStringLiteral("tokenAsCookie"), m_deployToken},
    };
    if (cookies.contains(credential))
        f.cookie = "lang=en; " + QByteArray(kSessionCookie) + '=' + cookies[credential];
    if (credential == u"twice")
        f.cookie = QByteArray(kSessionCookie) + '=' + alice.token + "; " + kSessionCookie + '=' +
                   alice.token;
    const QMap<QString, QByteArray> bearers = {
        {QStringLiteral("bearer:deploy"), "Bearer " + m_deployToken},
        {QStringLiteral("bearer:lower"), "bearer " + m_deployToken},
        {QStringLiteral("bearer:watch"), "Bearer " + m_watchToken},
        {QStringLiteral("bearer:empty"), ""},
        {QStringLiteral("bearer:scheme"), "Bearer"},
        {QStringLiteral("bearer:more"), "Bearer " + m_deployToken + "A"},
        {QStringLiteral("bearer:prefix"), "Bearer " + m_deployToken.left(20)},
        {QStringLiteral("bearer:session"), "Bearer " + alice.token},
        {QStringLiteral("bearer:basic"), "Basic " + ("alice:" + kAlicePassword).toBase64()},
        {QStringLiteral("bearer:cookieToo"), "Bearer"},
    };
    if (bearers.contains(credential)) f.authorization = bearers[credential];
    if (credential == u"bearer:cookieToo")
        f.cookie = QByteArray(kSessionCookie) + '=' + alice.token;
    if (csrf == u"own") f.csrfToken = own->csrf;
    if (csrf == u"bob") f.csrfToken = bob.csrf;
    if (csrf == u"empty") f.csrfToken = QByteArray();
    if (origin == u"own") f.origin = kOrigin;
    if (origin == u"foreign") f.origin = QByteArray("https://evil.example");
    if (origin == u"null") f.origin = QByteArray("null");
    if (origin == u"http") f.origin = "http://" + kHost;
    if (origin == u"longerPort") f.origin = kOrigin + "1";
    if (origin == u"longerHost") f.origin = kOrigin + ".evil.example";

    const Decision d = m_gate->authorize(f);
    if (status != 0) {
        QCOMPARE(int(d.access), int(Access::Refused));
        QCOMPARE(d.refusal.status, status);
        QVERIFY(!d.principal);
        if (status == 401) {
            // One body and one challenge, whatever was wrong.
            QCOMPARE(d.refusal.body, unauthorizedBody());
            QCOMPARE(headerOf(d.refusal, "WWW-Authenticate"), QByteArray("Bearer"));
        }
        return;
    }
    if (who.isEmpty()) {
        QCOMPARE(int(d.access), int(Access::Public));
        QVERIFY(!d.principal);
        return;
    }
    QCOMPARE(int(d.access), int(Access::Granted));
    QCOMPARE(d.principal->name, who);
}

void tst_auth_decision::loginAnswers()
{
    const Answer a =
        m_gate->login(request("POST", kLoginPath), loginBody(QStringLiteral("bob"), kBobPassword));
    QCOMPARE(a.status, 200);
    const QJsonObject o = QJsonDocument::fromJson(a.body).object();
    QCOMPARE(o[u"user"].toString(), QStringLiteral("bob"));
    QCOMPARE(o[u"role"].toString(), QStringLiteral("viewer"));
    QVERIFY(isTokenText(o[u"csrf"].toString().toLatin1()));
    const QByteArray token = cookieToken(a);
    QVERIFY(isTokenText(token));
    QCOMPARE(headerOf(a, "Set-Cookie"),
             QByteArray(kSessionCookie) + '=' + token +
                 "; HttpOnly; SameSite=Strict; Secure; Path=/; Max-Age=604800");
    QCOMPARE(headerOf(a, "Cache-Control"), QByteArray("no-store"));
    QVERIFY(!a.body.contains(token));

    // A body that is no login at all, and a login from another site.
    for (const QByteArray &body :
         {QByteArray(), QByteArray("user=bob&password=x"), QByteArray("[\"bob\",\"x\"]"),
          QByteArray("{\"user\":\"bob\"}"), QByteArray("{\"user\":\"bob\",\"password\":7}"),
          "{\"user\":\"bob\",\"password\":\"" + QByteArray(kMaxLoginBody, 'x') + "\"}"})
        QCOMPARE(m_gate->login(request("POST", kLoginPath), body).status, 400);
    RequestFacts foreign = request("POST", kLoginPath);
    foreign.origin = QByteArray("https://evil.example");
    QCOMPARE(m_gate->login(foreign, loginBody(QStringLiteral("bob"), kBobPassword)).status, 403);
}

void tst_auth_decision::loginAttemptsThatFail_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("password");
    const QByteArray a = kAlicePassword;
    QTest::newRow("wrong") << "alice" << QByteArray("hunter22");
    QTest::newRow("empty") << "alice" << QByteArray();
    QTest::newRow("one character more") << "alice" << a + "!";
    QTest::newRow("one character less") << "alice" << a.chopped(1);
    QTest::newRow("a prefix") << "alice" << a.left(1);
    QTest::newRow("another user's password") << "alice" << kBobPassword;
    QTest::newRow("unknown user") << "mallory" << a;
    QTest::newRow("removed user") << "carol" << kCarolPassword;
    QTest::newRow("empty user and password") << "" << QByteArray();
}

void tst_auth_decision::loginAttemptsThatFail()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, password);
    UsersFile withoutCarol = m_file;
    withoutCarol.remove(u"carol", false);
    writeUsers(withoutCarol);
    m_now += 1s; // the next call looks at the file again

    const Answer a = m_gate->login(request("POST", kLoginPath), loginBody(user, password));
    QCOMPARE(a.status, 401);
    QCOMPARE(a.body, loginFailedBody());
    QVERIFY(a.headers.isEmpty()); // no cookie, no hint
    QCOMPARE(m_log.last(), QStringLiteral("web login failed from 192.168.1.20"));
}

void tst_auth_decision::throttledLogins()
{
    const RequestFacts f = request("POST", kLoginPath);
    const QByteArray wrong = loginBody(QStringLiteral("alice"), "not it");
    const QByteArray right = loginBody(QStringLiteral("alice"), kAlicePassword);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(m_gate->login(f, wrong).status, 401);
    Answer a = m_gate->login(f, right);
    QCOMPARE(a.status, 429); // even the right password waits: nothing is checked meanwhile
    QCOMPARE(headerOf(a, "Retry-After"), QByteArray("1"));
    QCOMPARE(QJsonDocument::fromJson(a.body).object()[u"retry_after"].toInt(), 1);
    RequestFacts other = f;
    other.clientAddress = QStringLiteral("192.168.1.21");
    QCOMPARE(m_gate->login(other, right).status, 200); // another address is not held back

    m_now += 1s;
    QCOMPARE(m_gate->login(f, wrong).status, 401);
    m_now += 1500ms;
    a = m_gate->login(f, wrong);
    QCOMPARE(a.status, 429);
    QCOMPARE(headerOf(a, "Retry-After"), QByteArray("1")); // 0.5 s left, rounded up
    m_now += 500ms;
    QCOMPARE(m_gate->login(f, right).status, 200);
    QCOMPARE(m_gate->login(f, wrong).status, 401); // a success starts the count afresh
}

void tst_auth_decision::logout()
{
    const Session s = logIn(QStringLiteral("alice"), kAlicePassword);
    const Session kept = logIn(QStringLiteral("alice"), kAlicePassword);
    RequestFacts f = request("POST", kLogoutPath);
    f.cookie = QByteArray(kSessionCookie) + '=' + s.token;
    QCOMPARE(m_gate->logout(f).status, 403); // a page elsewhere cannot log anyone out
    f.csrfToken = kept.csrf;
    QCOMPARE(m_gate->logout(f).status, 403);
    f.csrfToken = s.csrf;
    const Answer a = m_gate->logout(f);
    QCOMPARE(a.status, 200);
    QCOMPARE(headerOf(a, "Set-Cookie"),
             QByteArray(kSessionCookie) +
                 "=; HttpOnly; SameSite=Strict; Secure; Path=/; Max-Age=0");
    RequestFacts get = request("GET", "/api/devices");
    get.cookie = f.cookie;
    QCOMPARE(m_gate->authorize(get).refusal.status, 401);
    QCOMPARE(m_gate->logout(f).status, 401);
    get.cookie = QByteArray(kSessionCookie) + '=' + kept.token;
    QCOMPARE(int(m_gate->authorize(get).access), int(Access::Granted));
}

void tst_auth_decision::removedOrChangedUser()
{
    const Session carol = logIn(QStringLiteral("carol"), kCarolPassword);
    const Session bob = logIn(QStringLiteral("bob"), kBobPassword);
    const Session alice = logIn(QStringLiteral("alice"), kAlicePassword);
    QCOMPARE(m_gate->sessions().size(), 3);
    RequestFacts f = request("GET", "/api/devices");
    auto as = [&](const Session &s) {
        f.cookie = QByteArray(kSessionCookie) + '=' + s.token;
        return m_gate->authorize(f);
    };
    QCOMPARE(int(as(carol).access), int(Access::Granted));

    // Carol removed, Bob given a new password, Alice untouched.
    UsersFile changed = m_file;
    changed.remove(u"carol", false);
    changed.put(Account{QStringLiteral("bob"), Role::Viewer, false, hashPassword("bob's new one")});
    writeUsers(changed);
    m_now += 1s;
    QCOMPARE(as(carol).refusal.status, 401);
    QCOMPARE(as(bob).refusal.status, 401);
    QCOMPARE(int(as(alice).access), int(Access::Granted));
    QCOMPARE(m_gate->sessions().size(), 1); // ended, not merely refused
    QVERIFY(m_log.last().contains(QStringLiteral("loaded again, 2 users and 2 tokens")));

    // Whoever loads the file, a session made before a change of role no longer counts.
    const Session bob2 = logIn(QStringLiteral("bob"), "bob's new one");
    QCOMPARE(int(as(bob2).access), int(Access::Granted));
    changed.put(Account{QStringLiteral("bob"), Role::Operator, false, changed.find(u"bob")->hash});
    writeUsers(changed);
    QVERIFY(m_gate->users().reloadIfChanged().changed);
    QCOMPARE(as(bob2).refusal.status, 401);

    // A removed user's session ends with the reload, unused or not: putting the same line back
    // brings the account back, not the session.
    const Session carol2 = logIn(QStringLiteral("carol"), kCarolPassword); // fails: removed
    QVERIFY(carol2.token.isEmpty());
    changed.put(*m_file.find(u"carol"));
    writeUsers(changed);
    m_now += 1s;
    const Session carol3 = logIn(QStringLiteral("carol"), kCarolPassword);
    QCOMPARE(int(as(carol3).access), int(Access::Granted));
    changed.remove(u"carol", false);
    writeUsers(changed);
    m_now += 1s;
    QCOMPARE(int(as(alice).access), int(Access::Granted)); // the file is read again here
    changed.put(*m_file.find(u"carol"));
    writeUsers(changed);
    m_now += 1s;
    QCOMPARE(int(as(alice).access), int(Access::Granted));
    QCOMPARE(as(carol3).refusal.status, 401);

    // A token of a removed name.
    changed.remove(u"deploy", true);
    writeUsers(changed);
    m_now += 1s;
    f.cookie.clear();
    f.authorization = "Bearer " + m_deployToken;
    QCOMPARE(m_gate->authorize(f).refusal.status, 401);
}

void tst_auth_decision::noCredentialInTheLog()
{
    const Session s = logIn(QStringLiteral("alice"), kAlicePassword);
    m_gate->login(request("POST", kLoginPath), loginBody(kAlicePassword, kBobPassword));
    RequestFacts f = request("GET", "/api/devices");
    f.authorization = "Bearer " + m_deployToken;
    m_gate->authorize(f);
    const QString log = m_log.join(u'\n');
    QVERIFY(log.contains(QStringLiteral("web login: alice (operator) from 192.168.1.20")));
    for (const QByteArray &secret : {kAlicePassword, kBobPassword, s.token, s.csrf, m_deployToken})
        QVERIFY2(!log.contains(QString::fromLatin1(secret)), qPrintable(log));
}

// A viewer's command, a command without its CSRF token, another site's command and failed
// logins reach the audit, marked refused; the name only when it is an account's, never a
// password.
void tst_auth_decision::refusalsInTheAudit()
{
    auto audit = std::make_shared<AuditLog>(AuditLog::Sink{});
    m_gate->setAudit(audit);
    const Session alice = logIn(QStringLiteral("alice"), kAlicePassword);
    const Session bob = logIn(QStringLiteral("bob"), kBobPassword);
    RequestFacts f = request("POST", "/api/devices/hall/relays/3");
    f.origin = kOrigin;
    f.cookie = QByteArray(kSessionCookie) + '=' + bob.token;
    f.csrfToken = bob.csrf;
    QCOMPARE(m_gate->authorize(f).refusal.status, 403);
    f.cookie = QByteArray(kSessionCookie) + '=' + alice.token;
    f.csrfToken.reset();
    QCOMPARE(m_gate->authorize(f).refusal.status, 403);
    f.origin = QByteArray("https://evil.example");
    QCOMPARE(m_gate->authorize(f).refusal.status, 403);
    QCOMPARE(m_gate->login(request("POST", kLoginPath), loginBody(QStringLiteral("alice"), "guess"))
                 .status,
             401);
    QCOMPARE(m_gate
                 ->login(request("POST", kLoginPath),
                         loginBody(QString::fromLatin1(kBobPassword), kAlicePassword))
                 .status,
             401);
    f.origin = kOrigin;
    f.csrfToken = alice.csrf;
    QCOMPARE(int(m_gate->authorize(f).access), int(Access::Granted)); // not a refusal

    const QList<AuditEntry> entries = audit->entries();
    QCOMPARE(entries.size(), 5);
    const QStringList users = {QStringLiteral("bob (viewer)"), QStringLiteral("alice (operator)"),
                               QString(), QStringLiteral("alice"),
                               QStringLiteral("(no such account)")};
    for (int i = 0; i < 5; ++i) {
        QVERIFY(entries[i].refused);
        QCOMPARE(entries[i].user, users[i]);
        QCOMPARE(entries[i].client, QStringLiteral("192.168.1.20"));
    }
    QCOMPARE(entries[0].what, QStringLiteral("POST /api/devices/hall/relays/3"));
    QCOMPARE(entries[0].result, QStringLiteral("403 forbidden: operators only"));
    QCOMPARE(entries[1].result, QStringLiteral("403 forbidden: missing or wrong CSRF token"));
    QCOMPARE(entries[3].what, QStringLiteral("login"));
    const QByteArray json = audit->toJson();
    QVERIFY(json.contains(R"("refused":true)"));
    for (const QByteArray &secret : {kAlicePassword, kBobPassword, QByteArray("guess")})
        QVERIFY2(!json.contains(secret), json.constData());
}

void tst_auth_decision::concurrentUse()
{
    // The web thread authorizes, makes sessions and writes audit lines while the Qt thread
    // reloads a changing users file and ends the sessions of whoever went: nothing is lost, the
    // user who stays is never refused, and the one removed at the end is out.
    const Session alice = logIn(QStringLiteral("alice"), kAlicePassword);
    Session carol = logIn(QStringLiteral("carol"), kCarolPassword);
    UsersFile withoutCarol = m_file;
    withoutCarol.remove(u"carol", false);
    const quint64 carolStamp = m_gate->users().current(u"carol")->stamp;
    AuditLog audit({});
    constexpr int kRounds = 2000;
    std::atomic<int> aliceGranted{0};
    std::atomic<bool> done{false};
    std::unique_ptr<QThread> web(QThread::create([&] {
        RequestFacts f = request("GET", "/api/devices");
        for (int i = 0; i < kRounds; ++i) {
            f.cookie = QByteArray(kSessionCookie) + '=' + alice.token;
            if (m_gate->authorize(f).access == Access::Granted) ++aliceGranted;
            f.cookie = QByteArray(kSessionCookie) + '=' + carol.token;
            m_gate->authorize(f);
            m_gate->sessions().create(QStringLiteral("carol"), carolStamp, m_now);
            audit.record({{}, QStringLiteral("alice"), QStringLiteral("web"), {}, {}, {}});
        }
        done = true;
    }));
    web->start();
    for (int i = 0; !done; ++i) {
        writeUsers(i % 2 ? m_file : withoutCarol);
        const UserStore::Reload r = m_gate->users().reloadIfChanged();
        for (const QString &name : r.ended)
            m_gate->sessions().endUser(name);
        audit.record({{}, QStringLiteral("qt"), {}, {}, {}, {}});
    }
    QVERIFY(web->wait(QDeadlineTimer(120000)));
    QCOMPARE(aliceGranted.load(), kRounds);
    QCOMPARE(audit.entries().size(), 500);

    writeUsers(withoutCarol);
    for (const QString &name : m_gate->users().reloadIfChanged().ended)
        m_gate->sessions().endUser(name);
    RequestFacts f = request("GET", "/api/devices");
    f.cookie = QByteArray(kSessionCookie) + '=' + carol.token;
    QCOMPARE(m_gate->authorize(f).refusal.status, 401);
    QVERIFY(m_gate->sessions().size() <= 1 + m_gate->sessions().limits().perUser);
}

QTEST_GUILESS_MAIN(tst_auth_decision)
#include "tst_auth_decision.moc"
