// The service's state through a restart of the real quessa-bridge: open pages stay signed in,
// the audit comes back, a logout, a removed user and an expired session stay ended; a damaged
// state database is reported and the panel works on in memory. And the TLS port's answer to
// plain HTTP, the address the log names when listening on all, and a failed bind.
#include "Device.h"
#include "RelayBoard.h"
#include "WebClient.h"
#include "WebServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

using namespace webtest;

namespace
{

const std::map<QString, std::string> kPasswords = {
    {QStringLiteral("alice"), "correct horse 1"},
    {QStringLiteral("bob"), "viewer pass 22"},
};

struct Login {
    std::string cookie; // "quessa_session=..."
    std::string csrf;
};

} // namespace

class tst_web_state : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void signedInAfterARestart();
    void idleTimeCountsWhileDown();
    void auditPagedAcrossARestart();
    void damagedDatabase_data();
    void damagedDatabase();
    void plainHttpOnTheTlsPort_data();
    void plainHttpOnTheTlsPort();
    void allAddressesNamedByARealOne();
    void failedBindEndsAtOnce();

  private:
    QString admin(const QStringList &args, const QByteArray &input = {});
    bool addUser(const QString &name, const QString &role);
    // Starts (or starts again) the service on the test's users file and state folder.
    bool startService(const QByteArray &web = "tls = off\n");
    bool stopService();
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(bridge->port()); }
    HttpAnswer call(const HttpCall &c) { return fetchAll(bridge->port(), {c}).front(); }
    HttpAnswer as(const Login &login, HttpCall c);
    std::optional<Login> login(const QString &user);
    HttpAnswer switchRelay(const Login &who, int relay);

    QString usersPath() const { return dir.filePath(QStringLiteral("users")); }
    QString statePath() const { return dir.filePath(QStringLiteral("state")); }
    QString databasePath() const { return statePath() + QStringLiteral("/state.db"); }

    QTemporaryDir dir;
    std::unique_ptr<BridgeProgram> bridge;
    std::unique_ptr<sim::RelayBoard> hall;
};

void tst_web_state::init()
{
    QVERIFY(dir.isValid());
    QFile::remove(usersPath());
    QDir(statePath()).removeRecursively();
    QFile::remove(statePath());
    hall = std::make_unique<sim::RelayBoard>();
    hall->setAddress(QHostAddress("127.0.0.2"));
    QVERIFY(hall->start());
}

void tst_web_state::cleanup()
{
    if (QTest::currentTestFailed() && bridge)
        qWarning().noquote() << "bridge log:\n" << bridge->log();
    bridge.reset();
    hall.reset();
}

QString tst_web_state::admin(const QStringList &args, const QByteArray &input)
{
    return bridgetest::runUserCommand(usersPath(), args, input);
}

bool tst_web_state::addUser(const QString &name, const QString &role)
{
    const QString out = admin({QStringLiteral("--add-user"), name, QStringLiteral("--role"), role},
                              QByteArray::fromStdString(kPasswords.at(name)) + '\n');
    if (!out.contains(QStringLiteral("added"))) qWarning().noquote() << out;
    return out.contains(QStringLiteral("added"));
}

bool tst_web_state::startService(const QByteArray &web)
{
    bridge = std::make_unique<BridgeProgram>();
    QString error;
    const bool started =
        bridge->start(boardSection("hall", hall->address(), hall->tcpPort()), &error,
                      web + "users = " + usersPath().toUtf8() +
                          "\nstate_directory = " + statePath().toUtf8() + "\n");
    if (!started) {
        qWarning().noquote() << error;
        return false;
    }
    return bridge->waitForLog(QStringLiteral("^hall .*: online$"));
}

bool tst_web_state::stopService()
{
    bridge->process().terminate();
    return sim::waitUntil([&] { return bridge->process().state() == QProcess::NotRunning; },
                          kWaitMs) &&
           bridge->process().exitCode() == 0;
}

HttpAnswer tst_web_state::as(const Login &login, HttpCall c)
{
    c.headers.emplace_back("Cookie", login.cookie);
    c.headers.emplace_back("X-CSRF-Token", login.csrf);
    c.headers.emplace_back("Origin", origin());
    return call(c);
}

std::optional<Login> tst_web_state::login(const QString &user)
{
    const QJsonObject body{
        {QStringLiteral("user"), user},
        {QStringLiteral("password"), QString::fromStdString(kPasswords.at(user))}};
    const HttpAnswer a =
        call(post("/api/login", QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString()));
    if (a.status != 200) return std::nullopt;
    const std::string cookie = a.headers.at("set-cookie");
    return Login{cookie.substr(0, cookie.find(';')), a.object()["csrf"].toString().toStdString()};
}

HttpAnswer tst_web_state::switchRelay(const Login &who, int relay)
{
    return as(who, post("/api/devices/hall/relays/" + std::to_string(relay), R"({"state":"on"})"));
}

// The page's cookie and CSRF token work on after a restart, its last commands are in the
// audit; a logout before the restart and a user removed while the service was down stay out.
void tst_web_state::signedInAfterARestart()
{
    QVERIFY(addUser(QStringLiteral("alice"), QStringLiteral("operator")));
    QVERIFY(addUser(QStringLiteral("bob"), QStringLiteral("viewer")));
    QVERIFY(startService());
    const std::optional<Login> tablet = login(QStringLiteral("alice"));
    const std::optional<Login> laptop = login(QStringLiteral("alice"));
    const std::optional<Login> viewer = login(QStringLiteral("bob"));
    QVERIFY(tablet && laptop && viewer);
    QCOMPARE(switchRelay(*tablet, 1).status, 200);
    QCOMPARE(as(*laptop, post("/api/logout", "{}")).status, 200);
    QVERIFY(stopService());

    QVERIFY(startService());
    HttpCall session;
    session.target = "/api/session";
    const HttpAnswer me = as(*tablet, session);
    QCOMPARE(me.status, 200);
    QCOMPARE(me.object()["user"].toString(), QStringLiteral("alice"));
    QCOMPARE(as(*viewer, session).status, 200);
    QCOMPARE(as(*laptop, session).status, 401);
    QCOMPARE(switchRelay(*tablet, 2).status, 200); // the CSRF token came back too
    QVERIFY(bridge->waitForLog(QStringLiteral("^state: .*state.db, 2 sessions and 1 audit "
                                              "entries taken in$")));
    HttpCall audit;
    audit.target = "/api/audit";
    const QJsonArray entries = as(*tablet, audit).object()["entries"].toArray();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].toObject()["what"].toString(), QStringLiteral("relay 2 on"));
    QCOMPARE(entries[1].toObject()["what"].toString(), QStringLiteral("relay 1 on"));
    QCOMPARE(entries[1].toObject()["user"].toString(), QStringLiteral("alice (operator)"));
    QVERIFY(stopService());

    QVERIFY(admin({QStringLiteral("--remove-user"), QStringLiteral("bob")})
                .contains(QStringLiteral("removed")));
    QVERIFY(startService());
    QCOMPARE(as(*viewer, session).status, 401);
    QCOMPARE(as(*tablet, session).status, 200);
    QCOMPARE(as(*tablet, audit).object()["entries"].toArray().size(), 2);
}

void tst_web_state::idleTimeCountsWhileDown()
{
    QVERIFY(addUser(QStringLiteral("alice"), QStringLiteral("operator")));
    QVERIFY(startService("tls = off\nsession_idle = 3\n"));
    const std::optional<Login> page = login(QStringLiteral("alice"));
    QVERIFY(page);
    QVERIFY(stopService());
    QTest::qWait(3500);
    QVERIFY(startService("tls = off\nsession_idle = 3\n"));
    HttpCall session;
    session.target = "/api/session";
    QCOMPARE(as(*page, session).status, 401);
}

// The audit is read from the state database a page at a time: what came before a restart and
// what came after page back as one trail, newest first, and a page out of range is refused.
void tst_web_state::auditPagedAcrossARestart()
{
    QVERIFY(addUser(QStringLiteral("alice"), QStringLiteral("operator")));
    QVERIFY(startService());
    const std::optional<Login> page = login(QStringLiteral("alice"));
    QVERIFY(page);
    for (int relay = 1; relay <= 3; ++relay)
        QCOMPARE(switchRelay(*page, relay).status, 200);
    QVERIFY(stopService());
    QVERIFY(startService());
    QCOMPARE(switchRelay(*page, 4).status, 200);

    const auto audit = [&](const std::string &query) {
        HttpCall c;
        c.target = "/api/audit" + query;
        return as(*page, c);
    };
    const auto whats = [](const QJsonObject &answer) {
        QStringList out;
        for (const QJsonValue &entry : answer["entries"].toArray())
            out.append(entry["what"].toString());
        return out;
    };
    const HttpAnswer newest = audit("?limit=3");
    QCOMPARE(newest.status, 200);
    QCOMPARE(whats(newest.object()),
             (QStringList{QStringLiteral("relay 4 on"), QStringLiteral("relay 3 on"),
                          QStringLiteral("relay 2 on")}));
    const QJsonValue next = newest.object()["next_before"];
    QVERIFY(next.isDouble());
    QCOMPARE(next.toInteger(), newest.object()["entries"][2]["id"].toInteger());
    const HttpAnswer older = audit("?limit=3&before=" + std::to_string(next.toInteger()));
    QCOMPARE(older.status, 200);
    QCOMPARE(whats(older.object()), QStringList{QStringLiteral("relay 1 on")});
    QVERIFY(older.object()["next_before"].isNull());
    QCOMPARE(whats(audit("").object()).size(), 4); // a page of 100 without a limit

    for (const std::string query : {"?limit=0", "?limit=501", "?limit=ten", "?before=-1"}) {
        const HttpAnswer refused = audit(query);
        QCOMPARE(refused.status, 400);
        QCOMPARE(refused.object()["code"].toString(), QStringLiteral("bad_request"));
    }
}

// A state file the service cannot use: one line says so, the file is left as it was, and the
// panel works with sessions in memory (never opened up for lack of it).
void tst_web_state::damagedDatabase_data()
{
    QTest::addColumn<QByteArray>("content"); // of state.db; empty: the state folder is a file
    QByteArray garbage;
    for (int i = 0; i < 4096; ++i)
        garbage.append(char(i * 31 + 7));
    QTest::newRow("garbage") << garbage;
    QTest::newRow("no state folder to be had") << QByteArray();
}

void tst_web_state::damagedDatabase()
{
    QFETCH(QByteArray, content);
    const QString spoilt = content.isEmpty() ? statePath() : databasePath();
    QDir().mkpath(QFileInfo(spoilt).absolutePath());
    {
        QFile f(spoilt);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QVERIFY(addUser(QStringLiteral("alice"), QStringLiteral("operator")));
    QVERIFY(startService());
    QCOMPARE(bridge->countLog(QStringLiteral("^state: cannot use .*memory only")), 1);
    HttpCall devices;
    devices.target = "/api/devices";
    QCOMPARE(call(devices).status, 401); // still locked
    const std::optional<Login> page = login(QStringLiteral("alice"));
    QVERIFY(page);
    QCOMPARE(switchRelay(*page, 1).status, 200);
    QCOMPARE(as(*page, devices).status, 200);
    QVERIFY(stopService());
    QFile f(spoilt);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), content);
    QCOMPARE(bridge->countLog(QStringLiteral("^state: ")), 1);
}

// A browser given the address without https:// is sent to it, for a Host the panel answers
// to; any other Host gets a sentence, never its own name back.
void tst_web_state::plainHttpOnTheTlsPort_data()
{
    QTest::addColumn<QString>("host"); // %1: the port
    QTest::addColumn<QString>("location");
    QTest::newRow("address") << "127.0.0.1:%1"
                             << "https://127.0.0.1:%1/";
    QTest::newRow("name") << "localhost:%1"
                          << "https://localhost:%1/";
    QTest::newRow("IPv6") << "[::1]:%1"
                          << "https://[::1]:%1/";
    QTest::newRow("another port named") << "127.0.0.1:1"
                                        << "https://127.0.0.1:%1/";
    QTest::newRow("another host") << "evil.example:%1" << QString();
    QTest::newRow("a path in the host") << "127.0.0.1:%1/@evil.example" << QString();
    QTest::newRow("empty") << "" << QString();
}

void tst_web_state::plainHttpOnTheTlsPort()
{
    QFETCH(QString, host);
    QFETCH(QString, location);
    QVERIFY(addUser(QStringLiteral("alice"), QStringLiteral("operator")));
    QVERIFY(startService("tls = auto\n"));
    const QString port = QString::number(bridge->port());
    HttpCall plain;
    plain.target = "/api/devices?x=1";
    plain.headers.emplace_back("Host",
                               QString(host).replace(QStringLiteral("%1"), port).toStdString());
    const HttpAnswer a = call(plain);
    QVERIFY2(a.error.empty(), a.error.c_str());
    if (location.isEmpty()) {
        QCOMPARE(a.status, 400);
        QVERIFY(a.header("location").isEmpty());
        QVERIFY(!a.body.empty() && a.body.find("evil") == std::string::npos);
    } else {
        QCOMPARE(a.status, 302);
        QCOMPARE(a.header("location"), location.arg(port));
        QVERIFY(QString::fromStdString(a.body).contains(location.arg(port)));
    }
    QCOMPARE(a.header("connection"), QStringLiteral("close"));
    // TLS on the same port is served as before.
    HttpCall secure;
    secure.target = "/api/session";
    secure.caFile = (statePath() + QStringLiteral("/web-certificate.pem")).toStdString();
    QCOMPARE(call(secure).status, 401);
}

// listen = 0.0.0.0: the log names an address of this host, not 0.0.0.0.
void tst_web_state::allAddressesNamedByARealOne()
{
    QVERIFY(addUser(QStringLiteral("alice"), QStringLiteral("operator")));
    bridge = std::make_unique<BridgeProgram>();
    QString error;
    QVERIFY2(bridge->startRaw("[mqtt]\nhost =\n[web]\nlisten = 0.0.0.0:0\ntls = auto\nusers = " +
                                  usersPath().toUtf8() +
                                  "\nstate_directory = " + statePath().toUtf8() + "\n",
                              &error),
             qPrintable(error));
    QVERIFY(bridge->waitForLog(QStringLiteral("^web: the panel is at ")));
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^web: the panel is at https://([^/]+):(\\d+)/$"),
                           QRegularExpression::MultilineOption)
            .match(bridge->log());
    QVERIFY2(m.hasMatch(), qPrintable(bridge->log()));
    const QHostAddress named(m.captured(1));
    QVERIFY2(!named.isNull() && named != QHostAddress(QHostAddress::AnyIPv4),
             qPrintable(m.captured(1)));
    QVERIFY(QNetworkInterface::allAddresses().contains(named));
    QVERIFY(m.captured(2).toUInt() > 0);
}

// A port taken by another program: start() says so and the front is gone at once, not after
// waiting for a loop that never ran.
void tst_web_state::failedBindEndsAtOnce()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost));
    struct NoDevices : web::Backend {
        void command(web::CommandRequest, web::Reply) override {}
    } backend;
    web::ServerOptions options;
    options.port = taken.serverPort();
    QElapsedTimer timer;
    timer.start();
    {
        web::Server server(options, backend);
        std::string error;
        QVERIFY(!server.start(&error));
        QVERIFY2(error.rfind("bind: ", 0) == 0, error.c_str());
    }
    // Nothing is waited for; the bound is far below the second the old code waited, and far
    // above what a loaded machine needs.
    QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
}

QTEST_GUILESS_MAIN(tst_web_state)
#include "tst_web_state.moc"
