// Attacks on the real quessa-bridge's web panel with logins on: failed logins over HTTP, ended
// sessions and tokens, a viewer's command, CSRF and other sites' pages, the login throttle
// under a flood, and TLS with the generated certificate. Users and tokens are made by the
// program's own administration commands.
#include "Device.h"
#include "RelayBoard.h"
#include "WebClient.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace webtest;

namespace
{

// Relay 1 is off: switching it on toggles it.
const QByteArray kRelay1On = QByteArray::fromHex("0301");

// The password of each user the tests make.
const std::map<QString, std::string> kPasswords = {
    {QStringLiteral("alice"), "correct horse 1"},
    {QStringLiteral("bob"), "viewer pass 22"},
    {QStringLiteral("carol"), "carol's own 333"},
};

std::string loginBody(const std::string &user, const std::string &password)
{
    const QJsonObject o{{QStringLiteral("user"), QString::fromStdString(user)},
                        {QStringLiteral("password"), QString::fromStdString(password)}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The peak resident memory of a process so far, in KiB (VmHWM of /proc/<pid>/status): a
// buffer grown and freed again still shows.
qint64 peakResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

struct Login {
    std::string cookie; // "quessa_session=..."
    std::string csrf;
};

// The attacks from a LAN need addresses of their own: as root the test takes a network
// namespace of its own before any thread starts, and gives its loopback a LAN address, every
// address of 10.77.0.0/16 and 300 of fd77::/64, which exist nowhere else.
const bool g_ownNetwork = [] { return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0; }();
constexpr char kLanAddress[] = "10.77.0.1";

bool setUpNetwork()
{
    QByteArray batch = "link set lo up\n";
    if (g_ownNetwork) {
        batch +=
            "addr add 10.77.0.1/16 dev lo\nroute replace local 10.77.0.0/16 dev lo table local\n";
        for (int i = 1; i <= 300; ++i)
            batch += "addr add fd77::" + QByteArray::number(i, 16) + "/64 dev lo nodad\n";
    }
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")});
    ip.write(batch);
    ip.closeWriteChannel();
    return ip.waitForFinished(kWaitMs) && ip.exitCode() == 0;
}

} // namespace

class tst_web_security : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void failedLogins_data();
    void failedLogins();
    void endedSessionsAndTokens();
    void expiredSessions();
    void rolesAndAudit();
    void csrfAndOrigin_data();
    void csrfAndOrigin();
    void socketNeedsSession();
    void loginFloodThrottled();
    void stalledConnectionsLockNoOneOut();
    void browserBurstAtItsShare();
    void endlessHeaderCostsNoMemory();
    void tlsWithGeneratedCertificate();
    void refusedUsersFileOpensNothing_data();
    void refusedUsersFileOpensNothing();
    void openPanelHostAndOrigin();
    void transferEncodingNotChunked_data();
    void transferEncodingNotChunked();
    void viewerLoginWipesNoGuesses();
    void ipv6NeighbourNotLockedOut();
    void loginFloodDelaysNoUser();
    void lanHoldersLockNoOneOut_data();
    void lanHoldersLockNoOneOut();

  private:
    // quessa-bridge --users FILE <args>, `input` on its standard input; its output.
    QString admin(const QStringList &args, const QByteArray &input = {});
    bool addUsers();
    bool startService(const QByteArray &web = "tls = off\n");
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(bridge->port()); }
    HttpAnswer call(const HttpCall &c) { return fetchAll(bridge->port(), {c}).front(); }
    HttpCall withSession(HttpCall c, const Login &login);
    std::optional<Login> login(const QString &user, const std::string &from = "127.0.0.1");

    QString usersPath() const { return dir.filePath(QStringLiteral("users")); }

    QTemporaryDir dir;
    std::unique_ptr<BridgeProgram> bridge;
    std::unique_ptr<sim::RelayBoard> hall;
};

void tst_web_security::initTestCase()
{
    QVERIFY(setUpNetwork());
}

void tst_web_security::init()
{
    QVERIFY(dir.isValid());
    QFile::remove(usersPath());
    hall = std::make_unique<sim::RelayBoard>();
    hall->setAddress(QHostAddress("127.0.0.2"));
    QVERIFY(hall->start());
    bridge = std::make_unique<BridgeProgram>();
}

void tst_web_security::cleanup()
{
    if (QTest::currentTestFailed() && bridge)
        qWarning().noquote() << "bridge log:\n" << bridge->log();
    bridge.reset();
    hall.reset();
}

QString tst_web_security::admin(const QStringList &args, const QByteArray &input)
{
    return bridgetest::runUserCommand(usersPath(), args, input);
}

bool tst_web_security::addUsers()
{
    for (const auto &[name, role] :
         {std::pair{QStringLiteral("alice"), QStringLiteral("operator")},
          std::pair{QStringLiteral("bob"), QStringLiteral("viewer")},
          std::pair{QStringLiteral("carol"), QStringLiteral("operator")}}) {
        const QString out =
            admin({QStringLiteral("--add-user"), name, QStringLiteral("--role"), role},
                  QByteArray::fromStdString(kPasswords.at(name)) + '\n');
        if (!out.contains(QStringLiteral("added"))) {
            qWarning().noquote() << out;
            return false;
        }
    }
    return true;
}

bool tst_web_security::startService(const QByteArray &web)
{
    QString error;
    const bool started = bridge->start(boardSection("hall", hall->address(), hall->tcpPort()),
                                       &error, web + "users = " + usersPath().toUtf8() + "\n");
    if (!started) {
        qWarning().noquote() << error;
        return false;
    }
    return bridge->waitForLog(QStringLiteral("^hall .*: online$"));
}

HttpCall tst_web_security::withSession(HttpCall c, const Login &login)
{
    c.headers.emplace_back("Cookie", login.cookie);
    c.headers.emplace_back("X-CSRF-Token", login.csrf);
    c.headers.emplace_back("Origin", origin());
    return c;
}

std::optional<Login> tst_web_security::login(const QString &user, const std::string &from)
{
    HttpCall c = post("/api/login", loginBody(user.toStdString(), kPasswords.at(user)));
    c.from = from;
    const HttpAnswer a = call(c);
    if (a.status != 200) {
        qWarning() << "login" << user << a.status << a.body.c_str() << a.error.c_str();
        return std::nullopt;
    }
    const std::string cookie = a.headers.at("set-cookie");
    return Login{cookie.substr(0, cookie.find(';')), a.object()["csrf"].toString().toStdString()};
}

// Every failed login answers 401 with the same body, whatever was wrong. Each row comes from
// an address of its own, so the throttle stays out of it.
void tst_web_security::failedLogins_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    const QString right = QString::fromStdString(kPasswords.at(QStringLiteral("alice")));
    QTest::newRow("wrong") << "alice"
                           << "wrong password";
    QTest::newRow("empty") << "alice"
                           << "";
    QTest::newRow("one character more") << "alice" << right + QLatin1Char('1');
    QTest::newRow("one character less") << "alice" << right.chopped(1);
    QTest::newRow("a prefix") << "alice" << right.left(4);
    QTest::newRow("another's password")
        << "alice" << QString::fromStdString(kPasswords.at(QStringLiteral("bob")));
    QTest::newRow("unknown user") << "mallory" << right;
    QTest::newRow("removed user") << "carol"
                                  << QString::fromStdString(kPasswords.at(QStringLiteral("carol")));
    QTest::newRow("empty user") << "" << right;
}

void tst_web_security::failedLogins()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QVERIFY(addUsers());
    QVERIFY(startService());
    // carol logs in once, then is removed: her password no longer opens anything, and her
    // session ends once the service has read the file again.
    const std::optional<Login> carol = login(QStringLiteral("carol"));
    QVERIFY(carol);
    QVERIFY(admin({QStringLiteral("--remove-user"), QStringLiteral("carol")})
                .contains(QStringLiteral("removed")));
    HttpCall devices;
    devices.target = "/api/devices";
    QVERIFY(
        sim::waitUntil([&] { return call(withSession(devices, *carol)).status == 401; }, kWaitMs));

    HttpCall c = post("/api/login", loginBody(user.toStdString(), password.toStdString()));
    c.from = "127.0.3.1";
    const HttpAnswer a = call(c);
    QCOMPARE(a.status, 401);
    QCOMPARE(QByteArray::fromStdString(a.body),
             QByteArray(R"({"error":"wrong user or password"})"));
    QVERIFY(a.header("set-cookie").isEmpty());
    // No password, nor any part of it, reaches the log.
    if (!password.isEmpty()) QVERIFY(!bridge->log().contains(password));
    // The control: the right password works from that address.
    QVERIFY(login(QStringLiteral("alice"), c.from));
}

// A logged-out session, a removed user's session and a removed token open nothing more; a
// WebSocket of a session that ends is closed.
void tst_web_security::endedSessionsAndTokens()
{
    QVERIFY(addUsers());
    const QString tokenOut = admin({QStringLiteral("--add-token"), QStringLiteral("robot"),
                                    QStringLiteral("--role"), QStringLiteral("operator")});
    const QRegularExpressionMatch token =
        QRegularExpression(QStringLiteral("\\b([A-Za-z0-9_-]{40,})\\b")).match(tokenOut);
    QVERIFY2(token.hasMatch(), qPrintable(tokenOut));
    QVERIFY(startService());

    HttpCall devices;
    devices.target = "/api/devices";
    QCOMPARE(call(devices).status, 401);
    HttpCall bearer = devices;
    bearer.headers.emplace_back("Authorization", "Bearer " + token.captured(1).toStdString());
    QCOMPARE(call(bearer).status, 200);

    const std::optional<Login> alice = login(QStringLiteral("alice"));
    const std::optional<Login> carol = login(QStringLiteral("carol"));
    QVERIFY(alice && carol);
    QCOMPARE(call(withSession(devices, *alice)).status, 200);

    // Who each credential is: a page holding the cookie alone learns its session's CSRF token;
    // a token has none; nothing without either.
    HttpCall who;
    who.target = "/api/session";
    HttpCall cookieOnly = who;
    cookieOnly.headers.emplace_back("Cookie", alice->cookie);
    const HttpAnswer aliceIs = call(cookieOnly);
    QCOMPARE(aliceIs.status, 200);
    QCOMPARE(aliceIs.header("cache-control"), QStringLiteral("no-store"));
    QVERIFY(!hasCorsHeader(aliceIs));
    QCOMPARE(aliceIs.object(), (QJsonObject{{"logins", true},
                                            {"user", "alice"},
                                            {"role", "operator"},
                                            {"csrf", QString::fromStdString(alice->csrf)}}));
    HttpCall tokenWho = who;
    tokenWho.headers = bearer.headers;
    QCOMPARE(call(tokenWho).object(),
             (QJsonObject{{"logins", true}, {"user", "robot"}, {"role", "operator"}}));
    const HttpAnswer nobody = call(who);
    QCOMPARE(nobody.status, 401);
    QCOMPARE(nobody.body, call(devices).body);
    SocketClient aliceSocket;
    SocketClient carolSocket;
    std::string error;
    QVERIFY2(aliceSocket.open(bridge->port(), origin(), &error, {{"Cookie", alice->cookie}}),
             error.c_str());
    QVERIFY2(carolSocket.open(bridge->port(), origin(), &error, {{"Cookie", carol->cookie}}),
             error.c_str());

    // Logged out: the cookie is cleared and the session, and its socket, end.
    const HttpAnswer out = call(withSession(post("/api/logout", "{}"), *alice));
    QCOMPARE(out.status, 200);
    QVERIFY(out.header("set-cookie").contains(QStringLiteral("Max-Age=0")));
    QCOMPARE(call(withSession(devices, *alice)).status, 401);
    QCOMPARE(call(cookieOnly).status, 401);
    QVERIFY(sim::waitUntil([&] { return aliceSocket.isClosed(); }, kWaitMs));

    // Removed: the user's session and socket, and the token, end with the file's reload.
    QVERIFY(!carolSocket.isClosed());
    admin({QStringLiteral("--remove-user"), QStringLiteral("carol")});
    admin({QStringLiteral("--remove-token"), QStringLiteral("robot")});
    QVERIFY(sim::waitUntil([&] { return call(bearer).status == 401; }, kWaitMs));
    QCOMPARE(call(withSession(devices, *carol)).status, 401);
    QVERIFY(sim::waitUntil([&] { return carolSocket.isClosed(); }, kWaitMs));
    // The 401 says nothing of why.
    QCOMPARE(call(bearer).body, call(devices).body);
}

// Sessions end by themselves: one left unused past session_idle, and one in constant use (an
// open page) once session_lifetime has passed since its login; its socket closes then too.
void tst_web_security::expiredSessions()
{
    QVERIFY(addUsers());
    QVERIFY(startService("tls = off\nsession_idle = 4\nsession_lifetime = 7\n"));
    HttpCall devices;
    devices.target = "/api/devices";
    const std::string refused = call(devices).body;

    const std::optional<Login> idle = login(QStringLiteral("bob"));
    QVERIFY(idle);
    QCOMPARE(call(withSession(devices, *idle)).status, 200);
    QTest::qWait(5500);
    const HttpAnswer late = call(withSession(devices, *idle));
    QCOMPARE(late.status, 401);
    QCOMPARE(late.body, refused);

    QElapsedTimer sinceLogin;
    sinceLogin.start();
    const std::optional<Login> busy = login(QStringLiteral("alice"));
    QVERIFY(busy);
    SocketClient socket;
    std::string error;
    QVERIFY2(socket.open(bridge->port(), origin(), &error, {{"Cookie", busy->cookie}}),
             error.c_str());
    HttpAnswer a;
    while (sinceLogin.elapsed() < 30000) {
        a = call(withSession(devices, *busy));
        if (a.status != 200) break;
        QTest::qWait(300);
    }
    QCOMPARE(a.status, 401);
    QCOMPARE(a.body, refused);
    QVERIFY2(sinceLogin.elapsed() >= 7000, qPrintable(QString::number(sinceLogin.elapsed())));
    QVERIFY(sim::waitUntil([&] { return socket.isClosed(); }, kWaitMs));
}

// A viewer sees but may not switch nor read the audit; an operator's command is recorded with
// its user and address, and the audit lists it, and beside it, marked refused, the viewer's
// tries, a command without its CSRF token and a failed login (never its password).
void tst_web_security::rolesAndAudit()
{
    QVERIFY(addUsers());
    QVERIFY(startService());
    const std::optional<Login> bob = login(QStringLiteral("bob"));
    const std::optional<Login> alice = login(QStringLiteral("alice"), "127.0.0.9");
    QVERIFY(bob && alice);
    HttpCall devices;
    devices.target = "/api/devices";
    QCOMPARE(call(withSession(devices, *bob)).status, 200);
    const HttpCall on = post("/api/devices/hall/relays/1", R"({"state":"on"})");
    QCOMPARE(call(withSession(on, *bob)).status, 403);
    HttpCall audit;
    audit.target = "/api/audit";
    QCOMPARE(call(withSession(audit, *bob)).status, 403);
    QCOMPARE(hall->received().count(kRelay1On), 0);

    // Alice without her CSRF token, and a failed login: refused, and recorded as such.
    HttpCall noToken = on;
    noToken.headers = {{"Cookie", alice->cookie}, {"Origin", origin()}};
    QCOMPARE(call(noToken).status, 403);
    HttpCall guess = post("/api/login", loginBody("alice", "a guess at it"));
    guess.from = "127.0.0.66";
    QCOMPARE(call(guess).status, 401);

    HttpCall fromAlice = withSession(on, *alice);
    fromAlice.from = "127.0.0.9";
    QCOMPARE(call(fromAlice).status, 200);
    QCOMPARE(hall->received().count(kRelay1On), 1);
    QVERIFY(bridge->waitForLog(QStringLiteral(
        "^audit time=\\S+ user=\"alice \\(operator\\)\" client=\"127.0.0.9\" device=\"hall\" "
        "what=\"relay 1 on\" result=\"200 confirmed\"$")));
    QCOMPARE(bridge->countLog(QStringLiteral("^audit ")), 5);
    QCOMPARE(bridge->countLog(QStringLiteral("^audit .* refused$")), 4);
    const HttpAnswer trail = call(withSession(audit, *alice));
    QCOMPARE(trail.status, 200);
    const QJsonArray entries = trail.object()["entries"].toArray();
    QCOMPARE(entries.size(), 5); // newest first
    QCOMPARE(entries[0]["user"].toString(), QStringLiteral("alice (operator)"));
    QCOMPARE(entries[0]["client"].toString(), QStringLiteral("127.0.0.9"));
    QCOMPARE(entries[0]["what"].toString(), QStringLiteral("relay 1 on"));
    QCOMPARE(entries[0]["refused"].toBool(), false);
    const QStringList refusedUsers = {QStringLiteral("alice"), QStringLiteral("alice (operator)"),
                                      QStringLiteral("bob (viewer)"),
                                      QStringLiteral("bob (viewer)")};
    for (int i = 1; i < 5; ++i) {
        QCOMPARE(entries[i]["refused"].toBool(), true);
        QCOMPARE(entries[i]["user"].toString(), refusedUsers[i - 1]);
    }
    QCOMPARE(entries[1]["client"].toString(), QStringLiteral("127.0.0.66"));
    QCOMPARE(entries[1]["what"].toString(), QStringLiteral("login"));
    QCOMPARE(entries[4]["what"].toString(), QStringLiteral("POST /api/devices/hall/relays/1"));
    QVERIFY(!trail.body.empty() && trail.body.find("a guess at it") == std::string::npos);
}

// A POST from a page of another site, without the session's CSRF token or with another
// session's: refused before it reaches the device. The last row is the control.
void tst_web_security::csrfAndOrigin_data()
{
    QTest::addColumn<QString>("origin"); // %O: the panel's own
    QTest::addColumn<QString>("csrf");   // own, other, none
    QTest::addColumn<int>("status");
    QTest::newRow("another site") << "http://evil.example"
                                  << "own" << 403;
    QTest::newRow("the panel over https") << "https://127.0.0.1:%P"
                                          << "own" << 403;
    QTest::newRow("no token") << "%O"
                              << "none" << 403;
    QTest::newRow("another session's token") << "%O"
                                             << "other" << 403;
    QTest::newRow("no origin, no token") << ""
                                         << "none" << 403;
    QTest::newRow("own origin and token") << "%O"
                                          << "own" << 200;
}

void tst_web_security::csrfAndOrigin()
{
    QFETCH(QString, origin);
    QFETCH(QString, csrf);
    QFETCH(int, status);
    QVERIFY(addUsers());
    QVERIFY(startService());
    const std::optional<Login> alice = login(QStringLiteral("alice"));
    const std::optional<Login> carol = login(QStringLiteral("carol"));
    QVERIFY(alice && carol);
    HttpCall c = post("/api/devices/hall/relays/1", R"({"state":"on"})");
    c.headers.emplace_back("Cookie", alice->cookie);
    if (csrf != u"none")
        c.headers.emplace_back("X-CSRF-Token", csrf == u"own" ? alice->csrf : carol->csrf);
    origin.replace(QStringLiteral("%O"), QString::fromStdString(this->origin()));
    origin.replace(QStringLiteral("%P"), QString::number(bridge->port()));
    if (!origin.isEmpty()) c.headers.emplace_back("Origin", origin.toStdString());
    const HttpAnswer a = call(c);
    QCOMPARE(a.status, status);
    QVERIFY(a.header("access-control-allow-origin").isEmpty());
    QCOMPARE(hall->received().count(kRelay1On), status == 200 ? 1 : 0);
}

// The WebSocket opening passes the same step: no session 401, another site's page 403.
void tst_web_security::socketNeedsSession()
{
    QVERIFY(addUsers());
    QVERIFY(startService());
    const std::optional<Login> alice = login(QStringLiteral("alice"));
    QVERIFY(alice);
    const auto opening = [&](const QByteArray &origin, const std::string &cookie) {
        RawConnection raw;
        if (!raw.open(bridge->port())) return QByteArray("not connected");
        raw.send("GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(bridge->port()) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
                 origin + "\r\nCookie: " + QByteArray::fromStdString(cookie) + "\r\n\r\n");
        raw.waitClosed();
        return raw.received();
    };
    const QByteArray own = QByteArray::fromStdString(origin());
    const QByteArray none = opening(own, "quessa_session=none");
    QVERIFY2(none.startsWith("HTTP/1.1 401 "), none.constData());
    const QByteArray foreign = opening("http://evil.example", alice->cookie);
    QVERIFY2(foreign.startsWith("HTTP/1.1 403 "), foreign.constData());
    const QByteArray otherPort = opening("http://127.0.0.1:1", alice->cookie);
    QVERIFY2(otherPort.startsWith("HTTP/1.1 403 "), otherPort.constData());
    std::string error;
    SocketClient socket;
    QVERIFY2(socket.open(bridge->port(), origin(), &error, {{"Cookie", alice->cookie}}),
             error.c_str());
    QVERIFY(!socket
                 .waitFor([](const QJsonObject &m) {
                     return m[QStringLiteral("event")].toString() == u"snapshot";
                 })
                 .isEmpty());
}

// 1,000 failed logins from one address: after the first five the address waits (429 with
// Retry-After), no password is checked meanwhile, and another client is served throughout.
// However slow the machine, a password is checked again only once the wait has passed, and each
// wait is twice the last: the client's send-to-answer span brackets the service's own clock.
void tst_web_security::loginFloodThrottled()
{
    using Clock = std::chrono::steady_clock;
    QVERIFY(addUsers());
    QVERIFY(startService());
    const std::optional<Login> bob = login(QStringLiteral("bob"), "127.0.0.7");
    QVERIFY(bob);
    HttpCall wrong = post("/api/login", loginBody("alice", "nope nope nope"));
    wrong.from = "127.0.0.66";
    HttpCall devices = withSession(HttpCall{}, *bob);
    devices.target = "/api/devices";
    devices.from = "127.0.0.7";
    struct Try {
        int status = 0;
        Clock::time_point sent, answered;
    };
    std::vector<Try> tries;
    std::map<int, int> statuses;
    int served = 0;
    int retryAfter = 0;
    offThread(
        [&] {
            for (int i = 0; i < 1000; ++i) {
                Try t;
                t.sent = Clock::now();
                const HttpAnswer a = fetch(bridge->port(), wrong);
                t.answered = Clock::now();
                t.status = a.status;
                tries.push_back(t);
                ++statuses[a.status];
                if (a.status == 429) retryAfter = a.header("retry-after").toInt();
                if (i % 50 == 0 && fetch(bridge->port(), devices).status == 200) ++served;
            }
        },
        300000);
    QCOMPARE(int(tries.size()), 1000);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(tries[i].status, 401);
    QCOMPARE(statuses[401] + statuses[429], 1000);
    // The waits double from one second, so even a very slow run lets only a handful through.
    QVERIFY2(statuses[429] >= 990, qPrintable(QString::number(statuses[429])));
    QVERIFY(retryAfter >= 1 && retryAfter <= 60);
    QCOMPARE(served, 20);
    QCOMPARE(bridge->countLog(QStringLiteral("^web login failed from 127.0.0.66$")), statuses[401]);
    // Every password checked after the fifth failure came a whole wait after the one before.
    std::chrono::milliseconds wait(1000);
    const Try *previous = &tries[4];
    for (const Try &t : tries) {
        if (&t <= previous || t.status != 401) continue;
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.answered - previous->sent);
        QVERIFY2(gap >= wait, qPrintable(QStringLiteral("a try after %1 ms, the wait was %2 ms")
                                             .arg(gap.count())
                                             .arg(wait.count())));
        wait = std::min(2 * wait, std::chrono::milliseconds(60000));
        previous = &t;
    }
}

// 200 connections from 25 addresses, 8 each, that send half a request and stall: the service
// keeps 64 at most, and a request from another address is still served at once.
void tst_web_security::stalledConnectionsLockNoOneOut()
{
    QVERIFY(addUsers());
    QVERIFY(startService());
    const std::optional<Login> bob = login(QStringLiteral("bob"), "127.0.5.1");
    QVERIFY(bob);
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(std::make_unique<RawConnection>());
        QVERIFY(stalled.back()->open(bridge->port(),
                                     QHostAddress(QStringLiteral("127.0.4.%1").arg(i / 8 + 1))));
        stalled.back()->send("GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // The service has taken them all in (or closed those beyond its limits).
    QVERIFY(sim::waitUntil(
        [&] {
            return std::count_if(stalled.begin(), stalled.end(),
                                 [](const auto &c) { return c->isOpen(); }) <= 64;
        },
        kWaitMs));
    HttpCall devices = withSession(HttpCall{}, *bob);
    devices.target = "/api/devices";
    devices.from = "127.0.5.1";
    QElapsedTimer timer;
    timer.start();
    const HttpAnswer a = call(devices);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(a.status, 200);
    qInfo("a request among 200 stalled connections: served in %lld ms", elapsed);
    // Locked out, it would wait for the stalled ones' ten seconds; a loaded machine gets slack.
    QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
}

// A second browser on the address of the first (a household behind one NAT address): the
// address holds its share in kept-alive spares, and the newcomer opens six connections at once
// before it sends a request on any. Each takes a spare's place; none pushes out a sibling that
// has not sent its request yet (before: five of the six were closed unanswered). A place held
// by a connect that stays silent still gives way to its own address.
void tst_web_security::browserBurstAtItsShare()
{
    QVERIFY(startService());
    const QByteArray request = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto connections = [&](int n, const char *from) {
        std::vector<std::unique_ptr<RawConnection>> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(std::make_unique<RawConnection>());
            if (!out.back()->open(bridge->port(), QHostAddress(QString::fromLatin1(from))))
                out.pop_back();
        }
        return out;
    };
    // Answered, or closed unanswered: how many were answered.
    const auto answered = [](const std::vector<std::unique_ptr<RawConnection>> &all) {
        sim::waitUntil(
            [&] {
                return std::all_of(all.begin(), all.end(), [](const auto &c) {
                    return c->received().startsWith("HTTP/1.1 200") || !c->isOpen();
                });
            },
            kWaitMs);
        return std::count_if(all.begin(), all.end(), [](const auto &c) {
            return c->received().startsWith("HTTP/1.1 200");
        });
    };
    const auto spares = connections(8, "127.0.6.1");
    for (const auto &c : spares)
        c->send(request);
    QCOMPARE(answered(spares), 8);
    const auto burst = connections(6, "127.0.6.1");
    QCOMPARE(int(burst.size()), 6);
    QTest::qWait(100); // taken in, each still silent
    for (const auto &c : burst)
        c->send(request);
    QCOMPARE(answered(burst), 6);

    const auto held = connections(8, "127.0.6.2");
    QTest::qWait(1500);
    const auto late = connections(1, "127.0.6.2");
    QCOMPARE(int(late.size()), 1);
    late.front()->send(request);
    QCOMPARE(answered(late), 1);
}

// One header that grows to 32 MiB: the connection is closed at the header limit, and the
// service's memory barely moves.
void tst_web_security::endlessHeaderCostsNoMemory()
{
    QVERIFY(addUsers());
    QVERIFY(startService());
    HttpCall page;
    page.target = "/";
    QCOMPARE(call(page).status, 200); // the buffers a request needs are in use once
    const qint64 pid = bridge->process().processId();
    const qint64 before = peakResidentKiB(pid);
    QVERIFY(before > 0);
    RawConnection c;
    QVERIFY(c.open(bridge->port()));
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Grow: ");
    const QByteArray chunk(64 * 1024, 'a');
    qint64 sent = 0;
    while (c.isOpen() && sent < 32 * 1024 * 1024) {
        c.send(chunk);
        c.drain();
        sent += chunk.size();
    }
    QVERIFY(c.waitClosed());
    QVERIFY(c.received().isEmpty());
    const qint64 after = peakResidentKiB(pid);
    qInfo("a growing header: closed after %lld KiB sent, peak RSS %lld -> %lld KiB", sent / 1024,
          before, after);
    QVERIFY2(after - before < 2048, qPrintable(QString::number(after - before)));
    QCOMPARE(call(page).status, 200);
}

// tls = auto: a certificate made at the first start, its fingerprint printed; a client that
// trusts it is served, one that trusts another chain is refused, plain HTTP is redirected.
void tst_web_security::tlsWithGeneratedCertificate()
{
    QVERIFY(addUsers());
    const QString state = dir.filePath(QStringLiteral("state"));
    QVERIFY(startService("tls = auto\nstate_directory = " + state.toUtf8() + "\n"));
    const QString certificate = state + QStringLiteral("/web-certificate.pem");
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificate);
    QCOMPARE(chain.size(), 1);
    const QString fingerprint =
        QString::fromLatin1(chain[0].digest(QCryptographicHash::Sha256).toHex(':').toUpper());
    QVERIFY(bridge->waitForLog(QStringLiteral("^web: certificate SHA-256 %1$").arg(fingerprint)));
    QVERIFY(bridge->waitForLog(QStringLiteral("^web: the panel is at https://127.0.0.1:")));

    HttpCall c = post("/api/login", loginBody("alice", kPasswords.at(QStringLiteral("alice"))));
    c.caFile = certificate.toStdString();
    const HttpAnswer a = call(c);
    QVERIFY2(a.error.empty(), a.error.c_str());
    QCOMPARE(a.status, 200);
    QVERIFY(a.header("set-cookie").contains(QStringLiteral("; Secure")));

    // Another service's certificate is another chain.
    QTemporaryDir otherDir;
    BridgeProgram other;
    QString error;
    QVERIFY2(other.start({}, &error, "state_directory = " + otherDir.path().toUtf8() + "\n"),
             qPrintable(error));
    HttpCall wrongChain;
    wrongChain.target = "/";
    wrongChain.caFile = otherDir.filePath(QStringLiteral("web-certificate.pem")).toStdString();
    const HttpAnswer refused = call(wrongChain);
    QCOMPARE(refused.status, 0);
    QVERIFY2(refused.error.find("handshake") == 0, refused.error.c_str());

    // Plain HTTP is sent to the https address, and served nothing.
    HttpCall plain;
    plain.target = "/";
    const HttpAnswer redirected = call(plain);
    QCOMPARE(redirected.status, 302);
    QCOMPARE(redirected.header("location"),
             QStringLiteral("https://127.0.0.1:%1/").arg(bridge->port()));
}

// On loopback a users file the service refuses (exposed, damaged, written half) opens nothing:
// logins stay on with nobody to log in, and an anonymous command is refused.
void tst_web_security::refusedUsersFileOpensNothing_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("line"); // the line the log names
    QTest::newRow("group may read") << "mode" << 0;
    QTest::newRow("a line that does not parse") << "line" << 6;
    QTest::newRow("written half") << "half" << 5;
}

void tst_web_security::refusedUsersFileOpensNothing()
{
    QFETCH(QString, damage);
    QFETCH(int, line);
    QVERIFY(addUsers());
    QVERIFY(startService());
    QFile file(usersPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    if (damage == u"mode") {
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    } else {
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damage == u"line" ? text + "user broken\n" : text.chopped(12));
        file.close();
    }
    HttpCall session;
    session.target = "/api/session";
    // A request makes the service look at the file again (at most once a second).
    QVERIFY(sim::waitUntil(
        [&] {
            call(session);
            return bridge->log().contains(QStringLiteral("nobody can log in until it is mended"));
        },
        kWaitMs));
    QCOMPARE(call(session).status, 401);
    HttpCall on = post("/api/devices/hall/relays/1", R"({"state":"on"})");
    on.headers.emplace_back("Origin", origin());
    QCOMPARE(call(on).status, 401);
    QCOMPARE(hall->received().count(kRelay1On), 0);
    if (line > 0)
        QVERIFY(bridge->log().contains(usersPath() + QStringLiteral(" line %1: ").arg(line)));
}

// Without an account the panel is open on loopback; still a page of another site gets nothing
// through its visitor's browser: not the WebSocket under a name rebound to 127.0.0.1, not a
// command from an Origin that only begins like the panel's.
void tst_web_security::openPanelHostAndOrigin()
{
    QVERIFY(startService());
    const QByteArray port = QByteArray::number(bridge->port());
    const auto opening = [&](const QByteArray &host) {
        RawConnection raw;
        if (!raw.open(bridge->port())) return QByteArray("not connected");
        raw.send("GET /api/ws HTTP/1.1\r\nHost: " + host +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" +
                 host + "\r\n\r\n");
        raw.waitClosed(2000);
        return raw.received();
    };
    const QByteArray rebound = opening("rebound.example:" + port);
    QVERIFY2(rebound.startsWith("HTTP/1.1 403 "), rebound.constData());
    const QByteArray own = opening("127.0.0.1:" + port);
    QVERIFY2(own.startsWith("HTTP/1.1 101 "), own.constData());

    HttpCall on = post("/api/devices/hall/relays/1", R"({"state":"on"})");
    on.headers.emplace_back("Origin", origin() + "1");
    QCOMPARE(call(on).status, 403);
    QCOMPARE(hall->received().count(kRelay1On), 0);
    on.headers.back().second = origin();
    QCOMPARE(call(on).status, 200);
}

// A Transfer-Encoding that does not end in chunked leaves the body's end unknown: 400 and the
// connection closed, so what follows is never read as a request of its own.
void tst_web_security::transferEncodingNotChunked_data()
{
    QTest::addColumn<QByteArray>("coding");
    QTest::addColumn<int>("status");
    QTest::newRow("chunked, identity") << QByteArray("chunked, identity") << 400;
    QTest::newRow("gzip") << QByteArray("gzip") << 400;
    QTest::newRow("identity") << QByteArray("identity") << 400;
    QTest::newRow("control: chunked") << QByteArray("chunked") << 401;
}

void tst_web_security::transferEncodingNotChunked()
{
    QFETCH(QByteArray, coding);
    QFETCH(int, status);
    QVERIFY(addUsers());
    QVERIFY(startService());
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(bridge->port()) + "\r\n";
    const QByteArray login = loginBody("alice", "wrong").c_str();
    const QByteArray smuggled = "GET /api/session HTTP/1.1\r\n" + host + "\r\n";
    const QByteArray body = coding == "chunked" ? QByteArray::number(login.size(), 16) + "\r\n" +
                                                      login + "\r\n0\r\n\r\n"
                                                : smuggled;
    RawConnection raw;
    QVERIFY(raw.open(bridge->port()));
    raw.send("POST /api/login HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nTransfer-Encoding: " + coding + "\r\n" +
             (coding == "chunked" ? "Connection: close\r\n" : "") + "\r\n" + body);
    QVERIFY(raw.waitClosed(5000));
    const QByteArray got = raw.received();
    QVERIFY2(got.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), got.constData());
    QCOMPARE(got.count("HTTP/1.1 "), 1);
}

// Four guesses at an operator, then the guesser's own login as a viewer, again and again: the
// viewer's login forgives none of the guesses, so the throttle holds.
void tst_web_security::viewerLoginWipesNoGuesses()
{
    QVERIFY(addUsers());
    QVERIFY(startService());
    HttpCall guess = post("/api/login", loginBody("alice", "a guess at it"));
    guess.from = "127.0.6.6";
    HttpCall asBob = post("/api/login", loginBody("bob", kPasswords.at(QStringLiteral("bob"))));
    asBob.from = guess.from;
    int checked = 0;
    bool throttled = false;
    for (int round = 0; round < 6 && !throttled; ++round) {
        for (int i = 0; i < 4 && !throttled; ++i) {
            const int status = call(guess).status;
            throttled = status == 429;
            checked += status == 401 ? 1 : 0;
        }
        if (!throttled) QCOMPARE(call(asBob).status, 200);
    }
    QVERIFY(throttled);
    QVERIFY2(checked <= 6, qPrintable(QString::number(checked)));
}

// IPv6: one host guessing from its address holds back none of its neighbours on the /64.
void tst_web_security::ipv6NeighbourNotLockedOut()
{
    if (!g_ownNetwork) QSKIP("IPv6 addresses of a LAN need a network namespace of the test's own");
    QVERIFY(addUsers());
    QString error;
    QVERIFY2(bridge->start(boardSection("hall", hall->address(), hall->tcpPort()), &error,
                           "tls = off\nlisten = [::1]:0\nusers = " + usersPath().toUtf8() + "\n"),
             qPrintable(error));
    HttpCall guess = post("/api/login", loginBody("alice", "a guess at it"));
    guess.from = "fd77::66";
    guess.to = "::1";
    std::map<int, int> statuses;
    for (int i = 0; i < 12; ++i)
        ++statuses[call(guess).status];
    QVERIFY(statuses[429] > 0); // the guesser itself waits
    for (const QString &user : {QStringLiteral("bob"), QStringLiteral("alice")}) {
        for (int i = 0; i < 3; ++i) {
            HttpCall c = post("/api/login", loginBody(user.toStdString(), kPasswords.at(user)));
            c.from = "fd77::5";
            c.to = "::1";
            QCOMPARE(call(c).status, 200);
        }
    }
}

// Logins from a thousand addresses at once, five tries each, never waiting on the throttle: a
// user logging in where they have before is checked after a few others' checks at most, not
// after all those that came before.
void tst_web_security::loginFloodDelaysNoUser()
{
    QVERIFY(addUsers());
    QVERIFY(startService());
    HttpCall asBob = post("/api/login", loginBody("bob", kPasswords.at(QStringLiteral("bob"))));
    asBob.from = "127.0.0.7";
    QCOMPARE(call(asBob).status, 200);
    std::atomic<bool> stop = false;
    std::atomic<int> tries = 0;
    std::vector<std::thread> flood;
    for (int t = 0; t < 40; ++t) {
        flood.emplace_back([&, t] {
            HttpCall guess = post("/api/login", loginBody("alice", "a guess at it"));
            for (int i = 0; !stop; ++i) {
                guess.from = "127.0." + std::to_string(8 + t / 8) + "." +
                             std::to_string(1 + (t % 8) * 25 + i % 25);
                fetch(bridge->port(), guess);
                ++tries;
            }
        });
    }
    const QString checks = QStringLiteral("^web login failed from 127\\.0\\.(8|9|1[0-2])\\.");
    QVERIFY(sim::waitUntil([&] { return bridge->countLog(checks) >= 20; }, kWaitMs));
    std::vector<int> between;
    for (int i = 0; i < 3; ++i) {
        const int before = bridge->countLog(checks);
        QElapsedTimer timer;
        timer.start();
        const HttpAnswer a = call(asBob);
        const qint64 took = timer.elapsed();
        QTest::qWait(300); // the log lines of checks made meanwhile have come
        between.push_back(bridge->countLog(checks) - before);
        qInfo("a user's login under a flood: %lld ms, %d other checks meanwhile", took,
              between.back());
        QCOMPARE(a.status, 200);
    }
    stop = true;
    offThread([&] {
        for (std::thread &t : flood)
            t.join();
    });
    qInfo("the flood: %d tries, %d password checks", tries.load(), bridge->countLog(checks));
    // The count takes in the checks logged in the 300 ms after the answer too (17 to 21 of
    // them under the sanitizers); before, the user's check came after every one queued ahead
    // of it: 40 and more.
    for (int n : between)
        QVERIFY2(n <= 30, qPrintable(QString::number(n)));
}

// Connections held open from many LAN addresses (bare connects, TLS hellos that never end,
// opened again whenever closed) over TLS on a LAN address: a signed-in operator's commands and a
// new visitor's page are still served.
void tst_web_security::lanHoldersLockNoOneOut_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("addresses");
    QTest::addColumn<QByteArray>("opening");
    QTest::newRow("IPv4, 80 bare connects") << "4" << 80 << QByteArray();
    QTest::newRow("IPv4, 200 TLS hellos that never end")
        << "4" << 200 << QByteArray::fromHex("16030100c8010000c40303");
    QTest::newRow("IPv6, 80 bare connects") << "6" << 80 << QByteArray();
}

void tst_web_security::lanHoldersLockNoOneOut()
{
    QFETCH(QString, family);
    QFETCH(int, addresses);
    QFETCH(QByteArray, opening);
    if (!g_ownNetwork) QSKIP("a LAN address needs a network namespace of the test's own");
    const bool v6 = family == u"6";
    const std::string lan = v6 ? "fd77::1" : kLanAddress;
    const QByteArray listen = v6 ? "[fd77::1]:0" : QByteArray(kLanAddress) + ":0";
    QVERIFY(addUsers());
    const QString state = dir.filePath(QStringLiteral("state"));
    QString error;
    QVERIFY2(bridge->start(boardSection("hall", hall->address(), hall->tcpPort()), &error,
                           "tls = auto\nlisten = " + listen + "\nstate_directory = " +
                               state.toUtf8() + "\nusers = " + usersPath().toUtf8() + "\n"),
             qPrintable(error));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    const std::string ca = (state + QStringLiteral("/web-certificate.pem")).toStdString();
    const std::string host = (v6 ? "[" + lan + "]" : lan) + ":" + std::to_string(bridge->port());
    const auto over = [&](HttpCall c, const std::string &from) {
        c.from = from;
        c.to = lan;
        c.caFile = ca;
        return c;
    };
    const std::string operatorAt = v6 ? "fd77::2" : "10.77.9.1";
    const std::string visitorAt = v6 ? "fd77::3" : "10.77.9.2";
    const HttpAnswer in =
        call(over(post("/api/login", loginBody("alice", kPasswords.at(QStringLiteral("alice")))),
                  operatorAt));
    QCOMPARE(in.status, 200);
    const std::string cookie = in.headers.at("set-cookie");
    HttpCall toggle = over(post("/api/devices/hall/relays/1", R"({"state":"toggle"})"), operatorAt);
    toggle.headers = {{"Cookie", cookie.substr(0, cookie.find(';'))},
                      {"X-CSRF-Token", in.object()["csrf"].toString().toStdString()},
                      {"Origin", "https://" + host}};
    HttpCall page;
    page.target = "/";
    page = over(page, visitorAt);

    std::vector<std::string> from;
    for (int i = 0; i < addresses; ++i) {
        from.push_back(v6 ? "fd77::" + QByteArray::number(0x20 + i, 16).toStdString()
                          : "10.77.1." + std::to_string(1 + i));
    }
    const Holders attack(from, lan, bridge->port(), opening);
    QTest::qWait(2000); // every place taken, and taken again whenever one is given up
    // As a browser does, a connection that is closed before its answer is tried again after a
    // second, a few times: what counts is that every click and every page is served, not that
    // no connection of theirs ever lost its place while so many others wait.
    int commands = 0;
    int pages = 0;
    int retries = 0;
    const auto served = [&](const HttpCall &c) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (attempt > 0) {
                ++retries;
                QTest::qWait(1000);
            }
            if (call(c).status == 200) return 1;
        }
        return 0;
    };
    for (int i = 0; i < 10; ++i) {
        commands += served(toggle);
        pages += served(page);
    }
    qInfo("%d addresses holding: %d of 10 commands and %d of 10 pages served (%d tried again); "
          "the attacker held %d connections and opened %d again",
          addresses, commands, pages, retries, attack.open(), attack.reopened());
    QCOMPARE(commands, 10);
    QCOMPARE(pages, 10);
}

QTEST_GUILESS_MAIN(tst_web_security)
#include "tst_web_security.moc"
