// The web panel's one request decision, in process on an injected clock: every row of the role
// table for each kind of caller, the Host and Origin rules, sessions and tokens, CSRF, the
// users file's state, the session cookie's Secure flag, logout, and what the audit keeps.
#include "Decision.h"

#include "AuditLog.h"
#include "Authorize.h"
#include "Secrets.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace std::chrono_literals;
using auth::Millis;
using web::Outcome;

namespace
{

const QByteArray kAlicePassword = "correct horse battery";

// Where the request arrives.
struct Place {
    bool loopback;
    bool tls;
    web::UsersFile users;
    QByteArray host; // the panel's own Host there
};
const QMap<QString, Place> kPlaces = {
    {QStringLiteral("lan"), {false, true, web::UsersFile::Accounts, "panel.lan:8443"}},
    {QStringLiteral("lanEmpty"), {false, true, web::UsersFile::Empty, "panel.lan:8443"}},
    {QStringLiteral("lanRefused"), {false, true, web::UsersFile::Refused, "panel.lan:8443"}},
    {QStringLiteral("loopback"), {true, false, web::UsersFile::Accounts, "127.0.0.1:18080"}},
    {QStringLiteral("open"), {true, false, web::UsersFile::Empty, "127.0.0.1:18080"}},
    {QStringLiteral("refused"), {true, false, web::UsersFile::Refused, "127.0.0.1:18080"}},
};

// A request as a row states it. A change carries the page's own Origin, its session's CSRF
// token and a JSON type unless the row says otherwise.
struct Spec {
    const char *method = "GET";
    const char *path = "/api/devices";
    // Who sends it: "" nobody; alice (operator), bob (viewer); expired, loggedOut, removed
    // (sessions that no longer count); twice, off, csrfAsSession, tokenAsCookie (cookies that
    // are none); bearer:deploy (operator token), bearer:watch (viewer token), bearer:<other>.
    const char *as = "";
    const char *csrf = "own";  // own, other (another session's), none, empty
    const char *origin = "%O"; // nullptr: none; %O the panel's own, %H its Host
    const char *host = "%H";   // %H: the panel's own
    const char *type = "application/json";
    bool ws = false; // a WebSocket opening
    const char *where = "lan";
    const char *body = R"({"user":"alice","password":"x"})";
};

// What comes out: a status (the answer's), or the decision to go on or to check a password.
constexpr int kGo = 0;
constexpr int kCheck = 1;

QByteArray headerOf(const web::Answer &a, std::string_view name)
{
    for (const auto &[n, v] : a.headers) {
        if (QByteArray::fromStdString(n).compare(QByteArray(name.data(), qsizetype(name.size())),
                                                 Qt::CaseInsensitive) == 0)
            return QByteArray::fromStdString(v);
    }
    return {};
}

QByteArray loginBody(const QString &user, const QByteArray &password)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("user"), user},
                                     {QStringLiteral("password"), QString::fromUtf8(password)}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

Q_DECLARE_METATYPE(Spec)

class tst_web_decision : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void roleTable_data();
    void roleTable();
    void hostAndOrigin_data();
    void hostAndOrigin();
    void credentials_data();
    void credentials();
    void usersFileState_data();
    void usersFileState();
    void usersFileOnDisk();
    void sessionsRunOut();
    void cookieSecureWithTls_data();
    void cookieSecureWithTls();
    void logout();
    void loginRefusals();
    void refusalsInTheAudit();

  private:
    auth::RequestFacts facts(const Spec &spec) const;
    Outcome decide(const Spec &spec);
    Outcome decide(const auth::RequestFacts &facts, const char *where, QByteArrayView body = {});
    void columns();
    void check();
    void writeUsers(const auth::UsersFile &file, mode_t mode = 0600);

    QTemporaryDir m_dir;
    QString m_path;
    auth::UsersFile m_file;
    QByteArray m_deployToken;
    QByteArray m_watchToken;
    Millis m_now = 1000h;
    std::shared_ptr<auth::Gate> m_gate;
    auth::NewSession m_alice, m_bob, m_expired, m_loggedOut, m_removed;
};

void tst_web_decision::initTestCase()
{
    m_path = m_dir.filePath(QStringLiteral("users"));
    m_deployToken = auth::randomToken();
    m_watchToken = auth::randomToken();
    using auth::Account;
    using auth::Role;
    m_file.put(Account{QStringLiteral("alice"), Role::Operator, false,
                       auth::hashPassword(kAlicePassword)});
    m_file.put(Account{QStringLiteral("bob"), Role::Viewer, false, auth::hashPassword("bob's")});
    m_file.put(
        Account{QStringLiteral("deploy"), Role::Operator, true, auth::tokenDigest(m_deployToken)});
    m_file.put(
        Account{QStringLiteral("watch"), Role::Viewer, true, auth::tokenDigest(m_watchToken)});
}

void tst_web_decision::init()
{
    writeUsers(m_file);
    m_gate = std::make_shared<auth::Gate>(m_path, [this] { return m_now; });
    QString error;
    QVERIFY2(m_gate->loadUsers(&error), qPrintable(error));
    auth::SessionStore &sessions = m_gate->sessions();
    const auto stamp = [&](const char *name) {
        return m_gate->users().current(QString::fromLatin1(name))->stamp;
    };
    m_alice = sessions.create(QStringLiteral("alice"), stamp("alice"), m_now);
    m_bob = sessions.create(QStringLiteral("bob"), stamp("bob"), m_now);
    // Made 13 hours ago and unused since: past the 12 hours a session may lie idle.
    m_expired = sessions.create(QStringLiteral("alice"), stamp("alice"), m_now - 13h);
    m_loggedOut = sessions.create(QStringLiteral("alice"), stamp("alice"), m_now);
    sessions.end(m_loggedOut.token);
    // Of an account the file no longer holds.
    m_removed = sessions.create(QStringLiteral("carol"), 7, m_now);
}

void tst_web_decision::writeUsers(const auth::UsersFile &file, mode_t mode)
{
    QString error;
    QVERIFY2(auth::writeFileAtomically(m_path, file.toText(), mode, &error), qPrintable(error));
}

auth::RequestFacts tst_web_decision::facts(const Spec &spec) const
{
    const Place &place = kPlaces[QString::fromLatin1(spec.where)];
    const QByteArray own = (place.tls ? "https://" : "http://") + place.host;
    const auto fill = [&](QByteArray text) {
        return text.replace("%O", own).replace("%H", place.host);
    };
    auth::RequestFacts f;
    f.method = spec.method;
    f.path = spec.path;
    f.host = fill(spec.host);
    if (spec.origin) f.origin = fill(spec.origin);
    f.tls = place.tls;
    f.webSocketUpgrade = spec.ws;
    f.clientAddress = QStringLiteral("192.168.1.20");
    const bool changes = auth::isCommand(f.method);
    if (changes) f.contentType = spec.type;

    const QString as = QString::fromLatin1(spec.as);
    const QByteArray cookie = QByteArray(auth::kSessionCookie) + '=';
    const QMap<QString, const auth::NewSession *> sessions = {
        {QStringLiteral("alice"), &m_alice},     {QStringLiteral("bob"), &m_bob},
        {QStringLiteral("expired"), &m_expired}, {QStringLiteral("loggedOut"), &m_loggedOut},
        {QStringLiteral("removed"), &m_removed},
    };
    const QByteArray other = QByteArray(auth::kTokenTextLength, 'a');
    const QMap<QString, QByteArray> odd = {
        {QStringLiteral("twice"), cookie + m_alice.token + "; " + cookie + m_alice.token},
        {QStringLiteral("off"),
         cookie + m_alice.token.chopped(1) + (m_alice.token.endsWith('a') ? 'b' : 'a')},
        {QStringLiteral("csrfAsSession"), cookie + m_alice.csrf},
        {QStringLiteral("tokenAsCookie"), cookie + m_deployToken},
    };
    const QMap<QString, QByteArray> bearers = {
        {QStringLiteral("bearer:deploy"), "Bearer " + m_deployToken},
        {QStringLiteral("bearer:lower"), "bearer " + m_deployToken},
        {QStringLiteral("bearer:watch"), "Bearer " + m_watchToken},
        {QStringLiteral("bearer:empty"), QByteArray()},
        {QStringLiteral("bearer:more"), "Bearer " + m_deployToken + 'a'},
        {QStringLiteral("bearer:prefix"), "Bearer " + m_deployToken.left(20)},
        {QStringLiteral("bearer:session"), "Bearer " + m_alice.token},
        {QStringLiteral("bearer:basic"), "Basic " + ("alice:" + kAlicePassword).toBase64()},
        {QStringLiteral("bearer:unknown"), "Bearer " + other},
        // A malformed header beside a good cookie: the header decides, alone.
        {QStringLiteral("bearer:cookieToo"), "Bearer"},
    };
    if (const auto *s = sessions.value(as)) f.cookie = cookie + s->token;
    if (odd.contains(as)) f.cookie = odd[as];
    if (bearers.contains(as)) f.authorization = bearers[as];
    if (as == u"bearer:cookieToo") f.cookie = cookie + m_alice.token;
    const QByteArray csrf = spec.csrf;
    const auth::NewSession *mine = sessions.value(as, &m_alice);
    if (changes && csrf == "own") f.csrfToken = mine->csrf;
    if (changes && csrf == "other") f.csrfToken = (mine == &m_bob ? m_alice : m_bob).csrf;
    if (changes && csrf == "empty") f.csrfToken = QByteArray();
    return f;
}

Outcome tst_web_decision::decide(const Spec &spec)
{
    return decide(facts(spec), spec.where, spec.body);
}

Outcome tst_web_decision::decide(const auth::RequestFacts &facts, const char *where,
                                 QByteArrayView body)
{
    const Place &place = kPlaces[QString::fromLatin1(where)];
    return web::decide(facts, body, {place.loopback, place.users, m_now}, *m_gate);
}

void tst_web_decision::columns()
{
    QTest::addColumn<Spec>("spec");
    QTest::addColumn<int>("expected"); // kGo, kCheck or the answer's status
    QTest::addColumn<QString>("who");  // the principal's user; empty: none
}

// The row's request decided: its outcome, whom for, and the one 401 whatever was wrong.
void tst_web_decision::check()
{
    QFETCH(Spec, spec);
    QFETCH(int, expected);
    QFETCH(QString, who);
    const Outcome o = decide(spec);
    QCOMPARE(int(o.route.kind), int(web::routeFor(spec.path).kind));
    const int got = o.kind == Outcome::Kind::GoOn            ? kGo
                    : o.kind == Outcome::Kind::CheckPassword ? kCheck
                                                             : int(o.answer.status);
    QCOMPARE(got, expected);
    if (o.kind == Outcome::Kind::Answer && o.answer.status >= 400) {
        QVERIFY(!o.principal);
        const QJsonObject body =
            QJsonDocument::fromJson(QByteArray::fromStdString(o.answer.body)).object();
        QVERIFY2(!body.value(u"error").toString().isEmpty(), o.answer.body.c_str());
    }
    if (o.kind == Outcome::Kind::Answer && o.answer.status == 401) {
        QCOMPARE(QByteArray::fromStdString(o.answer.body), auth::unauthorizedBody());
        QCOMPARE(headerOf(o.answer, "WWW-Authenticate"), QByteArray("Bearer"));
    }
    if (o.kind == Outcome::Kind::Answer && o.answer.status == 405)
        QVERIFY(!headerOf(o.answer, "Allow").isEmpty());
    if (o.answer.status < 400)
        QCOMPARE(QString::fromStdString(o.principal ? o.principal->user : std::string()), who);
}

// Every row of the role table, for nobody, a viewer, an operator and the open panel.
void tst_web_decision::roleTable_data()
{
    columns();
    struct Route {
        const char *name;
        const char *method;
        const char *path;
        int nobody, viewer, operator_, open;
    };
    const char *relay = "/api/devices/hall/relays/3";
    const Route routes[] = {
        {"page", "GET", "/", kGo, kGo, kGo, kGo},
        {"a page file", "HEAD", "/js/app.js", kGo, kGo, kGo, kGo},
        {"a name that begins like the api", "GET", "/apis.html", kGo, kGo, kGo, kGo},
        {"description", "GET", "/api/openapi.json", 401, kGo, kGo, kGo},
        {"devices", "GET", "/api/devices", 401, kGo, kGo, kGo},
        {"a device", "GET", "/api/devices/hall", 401, kGo, kGo, kGo},
        {"a relay", "POST", relay, 401, 403, kGo, kGo},
        {"all relays", "POST", "/api/devices/hall/all", 401, 403, kGo, kGo},
        {"bypass", "POST", "/api/devices/hall/bypass", 401, 403, kGo, kGo},
        {"an output", "POST", "/api/devices/garden/outputs/2", 401, 403, kGo, kGo},
        {"socket without upgrade", "GET", "/api/ws", 401, kGo, kGo, kGo},
        {"login", "POST", "/api/login", kCheck, kCheck, kCheck, kCheck},
        {"logout", "POST", "/api/logout", 401, 200, 200, 200},
        {"audit", "GET", "/api/audit", 401, 403, kGo, kGo},
        {"session", "GET", "/api/session", 401, 200, 200, 200},
        {"nothing there", "GET", "/api/other", 401, 404, 404, 404},
        // A page file's name (there is none such: the page's own files answer 404).
        {"api in capitals", "GET", "/API/devices", kGo, kGo, kGo, kGo},
        {"api escaped", "GET", "/%61pi/devices", 401, 404, 404, 404},
        {"double slash", "GET", "//api/devices", 401, 404, 404, 404},
        {"climbing", "GET", "/x/../api/devices", 401, 404, 404, 404},
        {"absolute form", "GET", "http://h/api/devices", 401, 404, 404, 404},
        {"a command read", "GET", relay, 401, 403, 405, 405},
        {"a reading posted", "POST", "/api/devices", 401, 405, 405, 405},
        {"a page posted", "POST", "/", 405, 405, 405, 405},
        {"DELETE", "DELETE", "/api/devices/hall", 401, 405, 405, 405},
        {"a viewer's PUT", "PUT", relay, 401, 403, 405, 405},
    };
    for (const Route &r : routes) {
        // What anyone may use is served without looking at a credential: nobody is named.
        const bool anyone = r.nobody == kGo || r.nobody == kCheck;
        const auto row = [&](const char *caller, const char *as, const char *where, int status,
                             const char *who) {
            Spec s;
            s.method = r.method;
            s.path = r.path;
            s.as = as;
            s.where = where;
            const bool passes = status == kGo || status == kCheck || status == 200;
            const bool open = QByteArrayView(where) == "open";
            QTest::addRow("%s, %s", r.name, caller)
                << s << status << QString::fromLatin1(passes && (open || !anyone) ? who : "");
        };
        row("nobody", "", "lan", r.nobody, "");
        row("viewer", "bob", "lan", r.viewer, "bob");
        row("operator", "alice", "lan", r.operator_, "alice");
        row("open panel", "", "open", r.open, "local");
    }
    Spec form;
    form.method = "POST";
    form.path = relay;
    form.as = "alice";
    form.type = "text/plain";
    QTest::newRow("a form's body") << form << 415 << QString();
    form.type = "application/json; charset=utf-8";
    QTest::newRow("JSON with its charset") << form << kGo << QStringLiteral("alice");
}

void tst_web_decision::roleTable()
{
    check();
}

// The Host on loopback, and the Origin of every change and WebSocket opening: exactly the
// panel's own.
void tst_web_decision::hostAndOrigin_data()
{
    columns();
    const auto row = [](const char *name, const char *method, const char *where, const char *host,
                        const char *origin, bool ws, int status, const char *who) {
        Spec s;
        s.method = method;
        s.path = ws ? "/api/ws"
                    : (QByteArrayView(method) == "GET" ? "/api/devices" : "/api/devices/hall/all");
        s.as = "alice";
        s.where = where;
        s.host = host;
        s.origin = origin;
        s.ws = ws;
        QTest::newRow(name) << s << status << QString::fromLatin1(who);
    };
    // Host, on loopback with logins and open; off loopback any name reaches the panel.
    row("loopback Host", "GET", "loopback", "127.0.0.1:18080", nullptr, false, kGo, "alice");
    row("localhost", "GET", "loopback", "localhost:18080", nullptr, false, kGo, "alice");
    row("IPv6 loopback", "GET", "loopback", "[::1]:18080", nullptr, false, kGo, "alice");
    row("a rebound name", "GET", "loopback", "rebound.example:18080", nullptr, false, 421, "");
    row("a rebound name, open panel", "GET", "open", "rebound.example:18080", nullptr, false, 421,
        "");
    row("a rebound name's page", "GET", "open", "rebound.example", nullptr, false, 421, "");
    row("no Host", "GET", "open", "", nullptr, false, 421, "");
    row("a rebound name's WebSocket", "GET", "open", "rebound.example:18080",
        "http://rebound.example:18080", true, 403, "");
    row("a rebound name's command", "POST", "open", "rebound.example:18080",
        "http://rebound.example:18080", false, 421, "");
    row("any name off loopback", "GET", "lan", "192.168.1.5:8443", nullptr, false, kGo, "alice");
    // Origin.
    row("own Origin", "POST", "lan", "%H", "%O", false, kGo, "alice");
    row("no Origin", "POST", "lan", "%H", nullptr, false, kGo, "alice");
    row("Origin in capitals", "POST", "lan", "%H", "HTTPS://PANEL.LAN:8443", false, kGo, "alice");
    row("another site", "POST", "lan", "%H", "https://evil.example", false, 403, "");
    row("a port the panel's is a prefix of", "POST", "open", "%H", "http://127.0.0.1:180801", false,
        403, "");
    row("the panel's port cut short", "POST", "open", "%H", "http://127.0.0.1:1808", false, 403,
        "");
    row("the panel's name in front", "POST", "lan", "%H", "%O.evil.example", false, 403, "");
    row("plain http to a TLS panel", "POST", "lan", "%H", "http://%H", false, 403, "");
    row("https to a plain panel", "POST", "open", "%H", "https://%H", false, 403, "");
    row("Origin null", "POST", "lan", "%H", "null", false, 403, "");
    row("an empty Origin", "POST", "lan", "%H", "", false, 403, "");
    row("a trailing slash", "POST", "lan", "%H", "%O/", false, 403, "");
    row("a foreign Origin reads", "GET", "lan", "%H", "https://evil.example", false, kGo, "alice");
    row("WebSocket, own Origin", "GET", "lan", "%H", "%O", true, kGo, "alice");
    row("WebSocket, another site", "GET", "lan", "%H", "https://evil.example", true, 403, "");
    row("WebSocket, a port the panel's is a prefix of", "GET", "open", "%H",
        "http://127.0.0.1:180801", true, 403, "");
    row("WebSocket, another site, open panel", "GET", "open", "%H", "http://evil.example", true,
        403, "");
    Spec s;
    s.path = "/api/devices";
    s.as = "alice";
    s.ws = true;
    QTest::newRow("WebSocket on another route") << s << 403 << QString();
    s.path = "/api/ws";
    s.method = "POST";
    QTest::newRow("WebSocket by POST") << s << 403 << QString();
}

void tst_web_decision::hostAndOrigin()
{
    check();
}

// Sessions and tokens: which credential counts, which is none, and CSRF on a session's change.
void tst_web_decision::credentials_data()
{
    columns();
    const auto row = [](const char *name, const char *method, const char *as, const char *csrf,
                        int status, const char *who) {
        Spec s;
        s.method = method;
        s.path = QByteArrayView(method) == "GET" ? "/api/devices" : "/api/devices/hall/relays/3";
        s.as = as;
        s.csrf = csrf;
        QTest::newRow(name) << s << status << QString::fromLatin1(who);
    };
    row("session", "GET", "alice", "none", kGo, "alice");
    row("session's change", "POST", "alice", "own", kGo, "alice");
    row("without the CSRF token", "POST", "alice", "none", 403, "");
    row("with an empty CSRF token", "POST", "alice", "empty", 403, "");
    row("with another session's CSRF token", "POST", "alice", "other", 403, "");
    row("expired session", "GET", "expired", "none", 401, "");
    row("logged-out session", "GET", "loggedOut", "none", 401, "");
    row("removed user's session", "GET", "removed", "none", 401, "");
    row("cookie twice", "GET", "twice", "none", 401, "");
    row("session token one character off", "GET", "off", "none", 401, "");
    row("CSRF token as the session", "GET", "csrfAsSession", "none", 401, "");
    row("API token as the cookie", "GET", "tokenAsCookie", "none", 401, "");
    row("operator token's change, no CSRF", "POST", "bearer:deploy", "none", kGo, "deploy");
    row("lower-case scheme", "GET", "bearer:lower", "none", kGo, "deploy");
    row("viewer token reads", "GET", "bearer:watch", "none", kGo, "watch");
    row("viewer token switches", "POST", "bearer:watch", "none", 403, "");
    row("empty Authorization", "GET", "bearer:empty", "none", 401, "");
    row("token one character more", "GET", "bearer:more", "none", 401, "");
    row("token prefix", "GET", "bearer:prefix", "none", 401, "");
    row("unknown token", "GET", "bearer:unknown", "none", 401, "");
    row("session token as bearer", "GET", "bearer:session", "none", 401, "");
    row("Basic with the right password", "GET", "bearer:basic", "none", 401, "");
    row("bad Authorization beside a good cookie", "GET", "bearer:cookieToo", "none", 401, "");
}

void tst_web_decision::credentials()
{
    check();
}

// Open means on loopback with a users file read and without an account; a refused file lets
// nobody in, loopback included, whatever session a request still holds.
void tst_web_decision::usersFileState_data()
{
    columns();
    const auto row = [](const char *name, const char *where, const char *as, int status,
                        const char *who) {
        Spec s;
        s.where = where;
        s.as = as;
        QTest::newRow(name) << s << status << QString::fromLatin1(who);
    };
    row("open: nobody is the local operator", "open", "", kGo, "local");
    row("open: a cookie changes nothing", "open", "bob", kGo, "local");
    row("loopback with accounts: nobody", "loopback", "", 401, "");
    row("loopback with accounts: a session", "loopback", "alice", kGo, "alice");
    row("loopback, refused: nobody", "refused", "", 401, "");
    row("loopback, refused: a session", "refused", "alice", 401, "");
    row("loopback, refused: a token", "refused", "bearer:deploy", 401, "");
    row("off loopback, no account: nobody", "lanEmpty", "", 401, "");
    row("off loopback, refused: a session", "lanRefused", "alice", 401, "");
    Spec session;
    session.path = "/api/session";
    session.where = "refused";
    QTest::newRow("loopback, refused: who am I") << session << 401 << QString();
    session.where = "open";
    QTest::newRow("open: who am I") << session << 200 << QStringLiteral("local");
}

void tst_web_decision::usersFileState()
{
    check();
}

// The state as the Decider reads it from the real file: open only while the file was read and
// holds no account, refused when it is readable by others or damaged.
void tst_web_decision::usersFileOnDisk()
{
    web::Decider decider(m_gate);
    Spec s;
    s.where = "open";
    s.path = "/api/session";
    const auto session = [&] { return decider.decide(facts(s)).answer.status; };
    QCOMPARE(int(decider.situation().users), int(web::UsersFile::Accounts));
    QCOMPARE(session(), 401u);

    writeUsers(auth::UsersFile{});
    m_now += 1s;
    QCOMPARE(int(decider.situation().users), int(web::UsersFile::Empty));
    const Outcome open = decider.decide(facts(s));
    QCOMPARE(open.answer.body, std::string(R"({"logins":false})"));
    decider.setLoopback(false);
    QCOMPARE(session(), 401u);
    decider.setLoopback(true);

    writeUsers(auth::UsersFile{}, 0644); // readable by others: refused
    m_now += 1s;
    QCOMPARE(int(decider.situation().users), int(web::UsersFile::Refused));
    QCOMPARE(session(), 401u);

    writeUsers(m_file);
    m_now += 1s;
    QCOMPARE(int(decider.situation().users), int(web::UsersFile::Accounts));
    QString error;
    QVERIFY(auth::writeFileAtomically(m_path, m_file.toText() + "alice boss\n", 0600, &error));
    m_now += 1s;
    QCOMPARE(int(decider.situation().users), int(web::UsersFile::Refused));
    QCOMPARE(session(), 401u);
}

// A session ends after 12 hours idle; a user removed from the file loses theirs when the file
// is read again, and does not get it back with the file's old line.
void tst_web_decision::sessionsRunOut()
{
    Spec alice;
    alice.as = "alice";
    const auto status = [&](const Spec &s) {
        web::Decider decider(m_gate);
        decider.setLoopback(false);
        const Outcome o = decider.decide(facts(s));
        return o.kind == Outcome::Kind::GoOn ? 0 : int(o.answer.status);
    };
    m_now += 12h - 1ms;
    QCOMPARE(status(alice), 0); // its use starts the idle time again
    m_now += 12h - 1ms;
    QCOMPARE(status(alice), 0);
    m_now += 12h + 1ms;
    QCOMPARE(status(alice), 401);

    init();
    Spec bob;
    bob.as = "bob";
    QCOMPARE(status(bob), 0);
    auth::UsersFile withoutBob = m_file;
    withoutBob.remove(u"bob", false);
    writeUsers(withoutBob);
    QCOMPARE(status(bob), 0); // the file is looked at once a second
    m_now += 1s;
    QCOMPARE(status(bob), 401);
    QCOMPARE(status(alice), 0);
    writeUsers(m_file); // the same line back brings the account back, not the session
    m_now += 1s;
    QCOMPARE(status(bob), 401);
}

// The session cookie is Secure exactly when the panel speaks TLS: a browser would drop a Secure
// cookie over plain HTTP, and a cookie without it could leak over plain HTTP off loopback.
void tst_web_decision::cookieSecureWithTls_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("secure");
    QTest::newRow("TLS") << "lan" << true;
    QTest::newRow("plain HTTP on loopback") << "loopback" << false;
}

void tst_web_decision::cookieSecureWithTls()
{
    QFETCH(QString, where);
    QFETCH(bool, secure);
    Spec s;
    s.method = "POST";
    s.path = "/api/login";
    s.where = where == u"lan" ? "lan" : "loopback";
    const QByteArray body = loginBody(QStringLiteral("alice"), kAlicePassword);
    s.body = body.constData();
    QCOMPARE(int(decide(s).kind), int(Outcome::Kind::CheckPassword));
    const web::Answer login = web::answerOf(m_gate->login(facts(s), body));
    QCOMPARE(login.status, 200u);
    const QByteArray cookie = headerOf(login, "Set-Cookie");
    QVERIFY2(cookie.contains("; HttpOnly; SameSite=Strict"), cookie.constData());
    QCOMPARE(cookie.contains("; Secure"), secure);

    const QByteArray token = cookie.mid(cookie.indexOf('=') + 1, auth::kTokenTextLength);
    const QByteArray csrf = QJsonDocument::fromJson(QByteArray::fromStdString(login.body))
                                .object()[u"csrf"]
                                .toString()
                                .toLatin1();
    s.path = "/api/logout";
    auth::RequestFacts out = facts(s);
    out.cookie = QByteArray(auth::kSessionCookie) + '=' + token;
    out.csrfToken = csrf;
    const Outcome logout = decide(out, s.where);
    QCOMPARE(logout.answer.status, 200u);
    const QByteArray cleared = headerOf(logout.answer, "Set-Cookie");
    QVERIFY2(cleared.startsWith(QByteArray(auth::kSessionCookie) + "=;"), cleared.constData());
    QVERIFY(cleared.contains("Max-Age=0"));
    QCOMPARE(cleared.contains("; Secure"), secure);
}

// A page elsewhere cannot log anyone out; the session's own page ends it and only it.
void tst_web_decision::logout()
{
    Spec s;
    s.method = "POST";
    s.path = "/api/logout";
    s.as = "alice";
    s.csrf = "none";
    QCOMPARE(decide(s).answer.status, 403u);
    s.csrf = "other";
    QCOMPARE(decide(s).answer.status, 403u);
    s.csrf = "own";
    s.origin = "https://evil.example";
    QCOMPARE(decide(s).answer.status, 403u);
    s.origin = "%O";
    QCOMPARE(decide(s).answer.status, 200u);
    QCOMPARE(decide(s).answer.status, 401u); // it has ended
    Spec others;
    others.as = "bob";
    QCOMPARE(int(decide(others).kind), int(Outcome::Kind::GoOn));
    // A token has no session to end: its logout is answered, and the token still works.
    s.as = "bearer:deploy";
    const Outcome token = decide(s);
    QCOMPARE(token.answer.status, 200u);
    QVERIFY(headerOf(token.answer, "Set-Cookie").isEmpty());
    others.as = "bearer:deploy";
    QCOMPARE(int(decide(others).kind), int(Outcome::Kind::GoOn));
}

// What a login gets without a password check: 403 from another site, 415 for a form, 400 for
// a body that is no login, 429 while its address waits.
void tst_web_decision::loginRefusals()
{
    Spec s;
    s.method = "POST";
    s.path = "/api/login";
    QCOMPARE(int(decide(s).kind), int(Outcome::Kind::CheckPassword));
    s.origin = "https://evil.example";
    QCOMPARE(decide(s).answer.status, 403u);
    s.origin = "%O";
    s.type = "application/x-www-form-urlencoded";
    QCOMPARE(decide(s).answer.status, 415u);
    s.type = "application/json";
    for (const char *body : {"", "user=alice&password=x", R"({"user":"alice"})"}) {
        s.body = body;
        QCOMPARE(decide(s).answer.status, 400u);
    }
    s.body = R"({"user":"alice","password":"x"})";
    for (int i = 0; i < 5; ++i)
        m_gate->throttle().failed(QStringLiteral("192.168.1.20"), QStringLiteral("alice"), m_now);
    const Outcome waits = decide(s);
    QCOMPARE(waits.answer.status, 429u);
    QCOMPARE(headerOf(waits.answer, "Retry-After"), QByteArray("1"));
    m_now += 1s;
    QCOMPARE(int(decide(s).kind), int(Outcome::Kind::CheckPassword));
}

// Refusals of what is not the caller's to do reach the audit, marked refused, with whose
// request it was; a missing credential, a request let through, and anything on an open panel
// do not.
void tst_web_decision::refusalsInTheAudit()
{
    auto audit = std::make_shared<auth::AuditLog>(auth::AuditLog::Sink{});
    m_gate->setAudit(audit);
    web::Decider decider(m_gate);
    decider.setLoopback(false);
    const auto decide = [&](const char *method, const char *path, const char *as,
                            const char *csrf = "own", const char *origin = "%O") {
        Spec s;
        s.method = method;
        s.path = path;
        s.as = as;
        s.csrf = csrf;
        s.origin = origin;
        return decider.decide(facts(s));
    };
    const char *relay = "/api/devices/hall/relays/3";
    QCOMPARE(decide("POST", relay, "bob").answer.status, 403u);
    QCOMPARE(decide("POST", relay, "alice", "none").answer.status, 403u);
    QCOMPARE(decide("POST", relay, "alice", "own", "https://evil.example").answer.status, 403u);
    QCOMPARE(decide("GET", "/api/audit", "bob").answer.status, 403u);
    QCOMPARE(decide("POST", relay, "").answer.status, 401u);
    QCOMPARE(int(decide("POST", relay, "alice").kind), int(Outcome::Kind::GoOn));
    QCOMPARE(int(decide("GET", "/api/devices", "bob").kind), int(Outcome::Kind::GoOn));

    const QList<auth::AuditEntry> entries = audit->entries();
    QCOMPARE(entries.size(), 4);
    const QStringList users = {QStringLiteral("bob (viewer)"), QStringLiteral("alice (operator)"),
                               QString(), QStringLiteral("bob (viewer)")};
    const QStringList results = {
        QStringLiteral("403 forbidden: operators only"),
        QStringLiteral("403 forbidden: missing or wrong CSRF token"),
        QStringLiteral("403 forbidden: the request comes from another site"),
        QStringLiteral("403 forbidden: operators only")};
    for (int i = 0; i < 4; ++i) {
        QVERIFY(entries[i].refused);
        QCOMPARE(entries[i].user, users[i]);
        QCOMPARE(entries[i].result, results[i]);
        QCOMPARE(entries[i].client, QStringLiteral("192.168.1.20"));
    }
    QCOMPARE(entries[0].what, QStringLiteral("POST /api/devices/hall/relays/3"));
    QCOMPARE(entries[3].what, QStringLiteral("GET /api/audit"));

    // On an open panel a refusal names nobody: it is no attack on an account.
    writeUsers(auth::UsersFile{});
    m_now += 1s;
    decider.setLoopback(true);
    Spec foreign;
    foreign.where = "open";
    foreign.method = "POST";
    foreign.path = relay;
    foreign.origin = "http://evil.example";
    QCOMPARE(decider.decide(facts(foreign)).answer.status, 403u);
    QCOMPARE(audit->entries().size(), 4);
}

QTEST_GUILESS_MAIN(tst_web_decision)
#include "tst_web_decision.moc"
