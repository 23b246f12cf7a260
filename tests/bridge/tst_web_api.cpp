// The web API of the real quessa-bridge program (MQTT off), through real HTTP and WebSocket
// clients on loopback, with simulated boards and a module as its devices: every route and
// answer code, switching confirmed by the devices, one command at a time per device, the push,
// the checks against other sites, and the limits.
#include "Device.h"
#include "RelayBoard.h"
#include "WebClient.h"
#include "WifiIoModule.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <atomic>
#include <thread>

using namespace webtest;

namespace
{

const QByteArray kToggle3 = QByteArray::fromHex("0303");
// [bridge] keys for a board that answers slowly: polls far apart, time enough for a command.
const QByteArray kSlowBoard = "poll_interval = 5000\ncommand_timeout = 5000\n";

std::string portText(quint16 port)
{
    return std::to_string(port);
}

bool isSecured(const HttpAnswer &a)
{
    return a.header("content-security-policy") ==
               u"default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
               "connect-src 'self'; frame-ancestors 'none'" &&
           a.header("x-content-type-options") == u"nosniff" &&
           a.header("referrer-policy") == u"no-referrer";
}

// Calls on threads of their own, each on its own connection, while the test's event loop (and
// with it the simulated devices) runs on; wait() for their answers.
class Background
{
  public:
    Background(quint16 port, const std::vector<HttpCall> &calls)
        : m_answers(calls.size()), m_left(int(calls.size()))
    {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            m_threads.emplace_back([this, port, i, call = calls[i]] {
                m_answers[i] = fetch(port, call);
                --m_left;
            });
        }
    }
    ~Background() { wait(); }
    const std::vector<HttpAnswer> &wait()
    {
        sim::waitUntil([this] { return m_left == 0; }, 60000);
        for (std::thread &t : m_threads)
            if (t.joinable()) t.join();
        return m_answers;
    }

  private:
    std::vector<HttpAnswer> m_answers;
    std::atomic<int> m_left;
    std::vector<std::thread> m_threads;
};

} // namespace

class tst_web_api : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void answers_data();
    void answers();
    void devicesAsReported();
    void pageAndDescription();
    void switching();
    void refusedAndUnanswered();
    void pulse();
    void stopEndsAPulse();
    void stopBeforeAPulseStarts();
    void oneAtATime();
    void pushAfterSnapshot();
    void socketFromAnotherSite();
    void offlineKeepsTheLastState();
    void stalledRequestsBlockNoOne();
    void oversizedRequestsAreClosed_data();
    void oversizedRequestsAreClosed();
    void slowRequestIsClosed();
    void idleKeepAliveEnds();
    void connectionLimit();
    void oversizedSocketMessage();
    void refusedAtStart_data();
    void refusedAtStart();
    void allSparesALockedRelay();
    void replacedIsNotNotConfirmed();
    void pulseLeavesTheBoardFree();
    void stopCountsTheDroppedCommands();
    void panelWithoutTheBroker();

  private:
    // hall: 12 relays, 1 and 5 on, 230 V; pumps: 4 relays, relay 3 locked; garden: a module
    // with output 1 and input 2 on. True once the service shows all three as reported.
    // mqtt: the [mqtt] keys; keys: those of [bridge].
    bool startService(const QByteArray &mqtt = "host =\n",
                      const QByteArray &keys = "command_timeout = 1000\n");
    HttpAnswer call(const HttpCall &c) { return fetchAll(bridge->port(), {c}).front(); }
    HttpAnswer get(const std::string &target)
    {
        HttpCall c;
        c.target = target;
        return call(c);
    }
    QJsonObject device(const QString &id)
    {
        return get("/api/devices/" + id.toStdString()).object();
    }

    std::unique_ptr<BridgeProgram> bridge;
    std::unique_ptr<sim::RelayBoard> hall;
    std::unique_ptr<sim::RelayBoard> pumps;
    std::unique_ptr<sim::WifiIoModule> garden;
};

void tst_web_api::init()
{
    hall = std::make_unique<sim::RelayBoard>();
    hall->setAddress(QHostAddress("127.0.0.2"));
    hall->setName("Hall");
    hall->setRelay(1, true);
    hall->setRelay(5, true);
    hall->setVoltage(230);
    hall->setVoltageReportInterval(200);
    pumps = std::make_unique<sim::RelayBoard>();
    pumps->setAddress(QHostAddress("127.0.0.3"));
    pumps->setRelayCount(4);
    garden = std::make_unique<sim::WifiIoModule>();
    garden->setAddress(QHostAddress("127.0.1.2"));
    garden->setOutput(1, true);
    garden->setInput(2, true);
    QVERIFY(hall->start() && pumps->start() && garden->start());
    bridge = std::make_unique<BridgeProgram>();
}

void tst_web_api::cleanup()
{
    if (QTest::currentTestFailed() && bridge)
        qWarning().noquote() << "bridge log:\n" << bridge->log();
    bridge.reset();
    hall.reset();
    pumps.reset();
    garden.reset();
}

bool tst_web_api::startService(const QByteArray &mqtt, const QByteArray &keys)
{
    QString error;
    const QByteArray sections =
        keys +
        boardSection("hall", hall->address(), hall->tcpPort(),
                     "name = Hall\nrelay_names = Pump, Light\nconfirm = 2\n") +
        boardSection("pumps", pumps->address(), pumps->tcpPort(), "locked = 3\n") +
        moduleSection("garden", garden->address(), garden->tcpPort());
    if (!bridge->start(sections, &error, "tls = off\n", mqtt)) {
        qWarning().noquote() << error;
        return false;
    }
    return sim::waitUntil(
        [this] {
            const HttpAnswer all = get("/api/devices");
            return deviceOf(all, "hall")["relays"].toArray().at(0).toBool() &&
                   deviceOf(all, "hall")["voltage"].toInt() == 230 &&
                   deviceOf(all, "pumps")["relay_count"].toInt() == 4 &&
                   deviceOf(all, "garden")["inputs"].toArray().at(1).toBool();
        },
        kWaitMs);
}

// Every route and answer code; every answer carries the security headers and no CORS header,
// and every error is {"error": "..."}.
void tst_web_api::answers_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("header"); // "Name: value", %P the panel's port
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("allow");
    QTest::addColumn<QString>("code"); // the error body's "code", where the row checks it

    const QString on = QStringLiteral(R"({"state":"on"})");
    const QString relay2 = QStringLiteral("/api/devices/hall/relays/2");
    auto row = [](const char *name, const QString &method, const QString &target,
                  const QString &body, const QString &header, int status, const QString &allow = {},
                  const QString &code = {}) {
        QTest::newRow(name) << method << target << body << header << status << allow << code;
    };
    row("page", "GET", "/", "", "", 200);
    row("page by name", "GET", "/index.html", "", "", 200);
    row("page, head", "HEAD", "/", "", "", 200);
    row("no such file", "GET", "/nothing.js", "", "", 404);
    row("climbing out", "GET", "/../bridge.conf", "", "", 404);
    row("devices", "GET", "/api/devices", "", "", 200);
    row("a device", "GET", "/api/devices/pumps", "", "", 200);
    row("a device, query ignored", "GET", "/api/devices/pumps?x=1", "", "", 200);
    row("no such device", "GET", "/api/devices/nope", "", "", 404);
    row("not an ID", "GET", "/api/devices/Hall", "", "", 404);
    row("no such route", "GET", "/api/other", "", "", 404);
    row("description", "GET", "/api/openapi.json", "", "", 200);
    row("who, without logins", "GET", "/api/session", "", "", 200);
    row("session by POST", "POST", "/api/session", "{}", "", 405, "GET, HEAD");
    row("socket without upgrade", "GET", "/api/ws", "", "", 426);
    row("command by GET", "GET", relay2, "", "", 405, "POST");
    row("reading by POST", "POST", "/api/devices", on, "", 405, "GET, HEAD");
    row("DELETE", "DELETE", "/api/devices/hall", "", "", 405, "GET, HEAD");
    row("a command", "POST", relay2, on, "", 200);
    row("from the panel itself", "POST", relay2, on, "Origin: http://127.0.0.1:%P", 200);
    row("from another site", "POST", relay2, on, "Origin: http://evil.example", 403);
    row("from another port", "POST", relay2, on, "Origin: http://127.0.0.1:1", 403);
    row("from a port the panel's is a prefix of", "POST", relay2, on,
        "Origin: http://127.0.0.1:%P1", 403);
    row("opaque origin", "POST", relay2, on, "Origin: null", 403);
    row("another Host", "GET", "/api/devices", "", "Host: evil.example:%P", 421);
    row("form body", "POST", relay2, on, "Content-Type: text/plain", 415);
    row("not JSON", "POST", relay2, "on", "", 400, "", "bad_request");
    row("no body", "POST", relay2, "", "Content-Type: application/json", 400);
    row("unknown state", "POST", relay2, R"({"state":"up"})", "", 400);
    row("state not text", "POST", relay2, R"({"state":true})", "", 400);
    row("another key too", "POST", relay2, R"({"state":"on","force":true})", "", 400);
    row("toggle all", "POST", "/api/devices/hall/all", R"({"state":"toggle"})", "", 400, "",
        "bad_request");
    // A module's outputs toggle and its all switches, through the web as through MQTT.
    row("toggle output", "POST", "/api/devices/garden/outputs/1", R"({"state":"toggle"})", "", 200);
    row("module all", "POST", "/api/devices/garden/all", on, "", 200);
    row("pulse bypass", "POST", "/api/devices/hall/bypass", R"({"pulse_ms":100})", "", 400);
    row("pulse zero", "POST", relay2, R"({"pulse_ms":0})", "", 400);
    row("pulse too long", "POST", relay2, R"({"pulse_ms":60001})", "", 400);
    row("pulse fraction", "POST", relay2, R"({"pulse_ms":1.5})", "", 400);
    row("command to no device", "POST", "/api/devices/nope/relays/1", on, "", 404, "", "no_device");
    row("relay 13", "POST", "/api/devices/hall/relays/13", on, "", 404, "", "not_supported");
    row("relay 0", "POST", "/api/devices/hall/relays/0", on, "", 404);
    row("beyond the count", "POST", "/api/devices/pumps/relays/5", on, "", 404);
    row("output of a board", "POST", "/api/devices/hall/outputs/1", on, "", 404, "",
        "not_supported");
    row("relay of a module", "POST", "/api/devices/garden/relays/1", on, "", 404);
    row("output 6", "POST", "/api/devices/garden/outputs/6", on, "", 404);
    row("locked relay", "POST", "/api/devices/pumps/relays/3", on, "", 423, "", "locked");
    // All switches the others, relay by relay (allSparesALockedRelay).
    row("all with a locked relay", "POST", "/api/devices/pumps/all", on, "", 200);
    row("bypass with a locked relay", "POST", "/api/devices/pumps/bypass", on, "", 423, "",
        "locked");
}

void tst_web_api::answers()
{
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QString, body);
    QFETCH(QString, header);
    QFETCH(int, status);
    QFETCH(QString, allow);
    QFETCH(QString, code);
    QVERIFY(startService());
    HttpCall c;
    c.method = method.toStdString();
    c.target = target.toStdString();
    c.body = body.toStdString();
    if (!header.isEmpty()) {
        header.replace(QStringLiteral("%P"), QString::number(bridge->port()));
        const qsizetype colon = header.indexOf(QLatin1Char(':'));
        c.headers.emplace_back(header.left(colon).toStdString(),
                               header.mid(colon + 1).trimmed().toStdString());
    }
    const HttpAnswer a = call(c);
    QVERIFY2(a.error.empty(), a.error.c_str());
    QCOMPARE(a.status, status);
    QVERIFY(isSecured(a));
    QVERIFY(!hasCorsHeader(a));
    QCOMPARE(a.header("allow"), allow);
    if (status >= 400) {
        QCOMPARE(a.header("content-type"), QStringLiteral("application/json"));
        QVERIFY2(!a.object().value("error").toString().isEmpty(), a.body.c_str());
        if (!code.isEmpty()) QCOMPARE(a.object().value("code").toString(), code);
    }
    if (method == u"HEAD") QVERIFY(a.body.empty());
    // Nothing refused reached the board: only the one accepted command switched relay 2.
    if (status != 200 && target == u"/api/devices/hall/relays/2")
        QCOMPARE(hall->received().count(QByteArray::fromHex("0302")), 0);
    // Every command that reached a device wrote an audit line, none other did.
    const bool command = method == u"POST" && (status == 200 || status == 404 || status == 423) &&
                         target.count(QLatin1Char('/')) >= 4 && !target.contains(u"/nope/");
    QCOMPARE(bridge->countLog(QStringLiteral("^audit ")), command ? 1 : 0);
}

// The JSON of each kind of device, as the devices reported it and the config named it.
void tst_web_api::devicesAsReported()
{
    QVERIFY(startService());
    const HttpAnswer all = get("/api/devices");
    QCOMPARE(all.status, 200);
    const QJsonArray list = all.json().array();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0]["id"].toString(), QStringLiteral("hall")); // in the config's order
    QCOMPARE(list[2]["id"].toString(), QStringLiteral("garden"));

    const QJsonObject h = deviceOf(all, "hall");
    QCOMPARE(h["kind"].toString(), QStringLiteral("board"));
    QCOMPARE(h["name"].toString(), QStringLiteral("Hall"));
    QCOMPARE(h["address"].toString(), QStringLiteral("127.0.0.2"));
    QCOMPARE(h["port"].toInt(), int(hall->tcpPort()));
    QCOMPARE(h["online"].toBool(), true);
    QCOMPARE(h["relay_count"].toInt(), 12);
    QJsonArray relays;
    for (int n = 1; n <= 12; ++n)
        relays.append(n == 1 || n == 5);
    QCOMPARE(h["relays"].toArray(), relays);
    QCOMPARE(h["relay_names"].toArray().size(), 12);
    QCOMPARE(h["relay_names"][0].toString(), QStringLiteral("Pump"));
    QCOMPARE(h["relay_names"][2].toString(), QString());
    QCOMPARE(h["relay_confirm"][1].toBool(), true);
    QCOMPARE(h["relay_confirm"][0].toBool(), false);
    QCOMPARE(h["voltage"].toInt(), 230);
    QVERIFY(h["mac"].isNull());
    QVERIFY(h.contains("bypass") && h.contains("normal"));

    const QJsonObject p = deviceOf(all, "pumps");
    QCOMPARE(p["relays"].toArray().size(), 4);
    QCOMPARE(p["relay_locked"].toArray(), (QJsonArray{false, false, true, false}));
    QVERIFY(p["voltage"].isNull()); // never reported: null, not guessed

    const QJsonObject g = deviceOf(all, "garden");
    QCOMPARE(g["kind"].toString(), QStringLiteral("module"));
    QCOMPARE(g["outputs"].toArray(), (QJsonArray{true, false, false, false, false}));
    QCOMPARE(g["inputs"].toArray(), (QJsonArray{false, true}));
    QCOMPARE(g["output_names"].toArray().size(), 5);
    QCOMPARE(g["input_names"].toArray().size(), 2);
    QVERIFY(g.contains("mac"));

    QCOMPARE(get("/api/devices/hall").object(), h);
}

// The page's files from the binary, with their types, and the API's description of every route.
void tst_web_api::pageAndDescription()
{
    QVERIFY(startService());
    QFile index(QStringLiteral(QUESSA_WEB_ASSETS "/index.html"));
    QVERIFY(index.open(QIODevice::ReadOnly));
    const HttpAnswer page = get("/");
    QCOMPARE(page.header("content-type"), QStringLiteral("text/html; charset=utf-8"));
    QCOMPARE(QByteArray::fromStdString(page.body), index.readAll());

    const HttpAnswer description = get("/api/openapi.json");
    QCOMPARE(description.header("content-type"), QStringLiteral("application/json"));
    const QJsonObject paths = description.object().value("paths").toObject();
    for (const char *route : {"/api/devices", "/api/devices/{id}", "/api/devices/{id}/relays/{n}",
                              "/api/devices/{id}/all", "/api/devices/{id}/bypass",
                              "/api/devices/{id}/outputs/{n}", "/api/ws", "/api/openapi.json",
                              "/api/login", "/api/logout", "/api/session", "/api/audit"})
        QVERIFY2(paths.contains(QLatin1String(route)), route);
    // Without logins the panel is open to this machine, and says so to the page.
    QCOMPARE(get("/api/session").object(), (QJsonObject{{QStringLiteral("logins"), false}}));
}

// Every command as quessa-cli does it: read first, switch only when it differs, answered with
// the device once it confirmed; one audit line each.
void tst_web_api::switching()
{
    QVERIFY(startService());
    HttpAnswer a = call(post("/api/devices/hall/relays/3", R"({"state":"on"})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.object()["relays"][2].toBool(), true);
    QCOMPARE(hall->received().count(kToggle3), 1);
    QVERIFY(hall->relay(3));
    QVERIFY(bridge->waitForLog(QStringLiteral(
        "^audit time=\\S+ user=\"local \\(operator\\)\" client=\"127.0.0.1\" device=\"hall\" "
        "what=\"relay 3 on\" result=\"200 confirmed\"$")));

    // Already on: nothing sent.
    a = call(post("/api/devices/hall/relays/1", R"({"state":"on"})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(hall->received().count(QByteArray::fromHex("0301")), 0);
    QVERIFY(bridge->waitForLog(QStringLiteral("relay 1 ON: already so, nothing sent$")));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("device=\"hall\" what=\"relay 1 on\" result=\"200 confirmed\"$")));

    a = call(post("/api/devices/hall/relays/3", R"({"state":"toggle"})"));
    QCOMPARE(a.object()["relays"][2].toBool(), false);
    QCOMPARE(hall->received().count(kToggle3), 2);

    a = call(post("/api/devices/hall/bypass", R"({"state":"on"})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.object()["bypass"].toBool(), true);
    QVERIFY(hall->bypass());

    a = call(post("/api/devices/hall/all", R"({"state":"off"})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.object()["relays"].toArray(),
             QJsonArray(QJsonArray{false, false, false, false, false, false, false, false, false,
                                   false, false, false}));
    QCOMPARE(hall->received().count(QByteArray::fromHex("04")), 1);

    a = call(post("/api/devices/garden/outputs/2", R"({"state":"on"})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.object()["outputs"][1].toBool(), true);
    QVERIFY(garden->output(2));
    QCOMPARE(bridge->countLog(QStringLiteral("^audit ")), 6);
}

// A board that reports the other state: 409, and the state stays the reported one. A board that
// does not answer: 504 once the command's time is up.
void tst_web_api::refusedAndUnanswered()
{
    QVERIFY(startService());
    hall->overrideReply(QByteArray::fromHex("0302"), QByteArray::fromHex("830200"));
    hall->overrideReply(QByteArray::fromHex("0a"), QByteArray::fromHex("8a1100"));
    HttpAnswer a = call(post("/api/devices/hall/relays/2", R"({"state":"on"})"));
    QCOMPARE(a.status, 409);
    QVERIFY(!a.object()["error"].toString().isEmpty());
    QCOMPARE(a.object()["code"].toString(), QStringLiteral("not_confirmed"));
    QCOMPARE(device("hall")["relays"][1].toBool(), false);
    QCOMPARE(hall->received().count(QByteArray::fromHex("0302")), 1); // never a second toggle

    hall->clearReplyOverrides();
    hall->overrideReply(QByteArray::fromHex("0304"), QByteArray());
    QElapsedTimer timer;
    timer.start();
    a = call(post("/api/devices/hall/relays/4", R"({"state":"on"})"));
    QCOMPARE(a.status, 504);
    QCOMPARE(a.object()["code"].toString(), QStringLiteral("timeout"));
    QVERIFY(timer.elapsed() >= 900); // command_timeout = 1000, and not much more
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(
        bridge->waitForLog(QStringLiteral("device=\"hall\" what=\"relay 4 on\" result=\"504 ")));
}

// A pulse: on, confirmed, the hold, off, confirmed; one answer at the end.
void tst_web_api::pulse()
{
    QVERIFY(startService());
    QElapsedTimer timer;
    timer.start();
    const HttpAnswer a = call(post("/api/devices/hall/relays/6", R"({"pulse_ms":300})"));
    QCOMPARE(a.status, 200);
    QVERIFY(timer.elapsed() >= 300);
    QCOMPARE(hall->received().count(QByteArray::fromHex("0306")), 2);
    QVERIFY(!hall->relay(6));
    QCOMPARE(a.object()["relays"][5].toBool(), false);
}

namespace
{
// The service told to stop (SIGTERM) once `ready` holds, while a minute's pulse of hall's relay
// 6 is under way: the pulse's answer, whether the service exited (cleanly, code 0) and how
// long the stop took.
struct StoppedPulse {
    HttpAnswer answer;
    bool exited = false;
    qint64 stopMs = 0;
};

StoppedPulse stopDuringPulse(BridgeProgram &bridge, const std::function<bool()> &ready)
{
    StoppedPulse result;
    std::atomic<bool> answered = false;
    std::thread caller([&, port = bridge.port()] {
        result.answer = fetch(port, post("/api/devices/hall/relays/6", R"({"pulse_ms":60000})"));
        answered = true;
    });
    const bool wasReady = ready();
    QElapsedTimer timer;
    timer.start();
    bridge.process().terminate();
    result.exited =
        sim::waitUntil([&] { return bridge.process().state() == QProcess::NotRunning; }, 30000);
    result.stopMs = timer.elapsed();
    sim::waitUntil([&] { return answered.load(); }, kWaitMs);
    caller.join();
    result.exited = wasReady && result.exited &&
                    bridge.process().exitStatus() == QProcess::NormalExit &&
                    bridge.process().exitCode() == 0;
    return result;
}
} // namespace

// The service told to stop in the middle of a minute's pulse: the relay is switched off (and
// confirmed) before it exits, instead of being left on with no one to end the pulse; the
// caller learns that the pulse was cut short.
void tst_web_api::stopEndsAPulse()
{
    QVERIFY(startService());
    const StoppedPulse stop = stopDuringPulse(
        *bridge, [&] { return sim::waitUntil([&] { return hall->relay(6); }, kWaitMs); });
    QVERIFY2(stop.exited, qPrintable(bridge->log()));
    QVERIFY2(stop.stopMs < 30000, qPrintable(QString::number(stop.stopMs))); // not the hold
    QVERIFY2(!hall->relay(6), qPrintable(bridge->log()));
    QCOMPARE(hall->received().count(QByteArray::fromHex("0306")), 2);
    QCOMPARE(stop.answer.status, 503);
    QVERIFY2(stop.answer.object()["error"].toString().contains(u"switched off before the end"),
             stop.answer.body.c_str());
    QVERIFY(bridge->waitForLog(QStringLiteral("^stopping: 1 command is still running$")));
}

// Told to stop while a pulse still reads the relay before switching it on (the board slow to
// answer): the pulse is not started, so the board sees no switching frame at all.
void tst_web_api::stopBeforeAPulseStarts()
{
    QString error;
    QVERIFY2(bridge->start("poll_interval = 5000\ncommand_timeout = 10000\n" +
                               boardSection("hall", hall->address(), hall->tcpPort()),
                           &error),
             qPrintable(error));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    hall->setReplyDelay(5000);
    // Long enough for the request to be under way, well before the board's answer to its read.
    const StoppedPulse stop = stopDuringPulse(*bridge, [] {
        QTest::qWait(1500);
        return true;
    });
    QVERIFY2(stop.exited, qPrintable(bridge->log()));
    QCOMPARE(hall->received().count(QByteArray::fromHex("0306")), 0);
    QVERIFY(!hall->relay(6));
    QCOMPARE(stop.answer.status, 503);
    QVERIFY2(stop.answer.object()["error"].toString().contains(u"not started"),
             stop.answer.body.c_str());
}

// Two browsers toggle the same relay at once: the board gets exactly two toggles, one after the
// other, each confirmed; neither wish is lost or doubled.
void tst_web_api::oneAtATime()
{
    QVERIFY(startService());
    hall->setReplyDelay(150); // so that the second wish comes while the first is under way
    const HttpCall toggle = post("/api/devices/hall/relays/7", R"({"state":"toggle"})");
    const std::vector<HttpAnswer> answers = fetchAll(bridge->port(), {toggle, toggle});
    QCOMPARE(answers[0].status, 200);
    QCOMPARE(answers[1].status, 200);
    QCOMPARE(hall->received().count(QByteArray::fromHex("0307")), 2);
    QSet<bool> seen{answers[0].object()["relays"][6].toBool(),
                    answers[1].object()["relays"][6].toBool()};
    QCOMPARE(seen, (QSet<bool>{true, false})); // one saw it on, the other off again
    QVERIFY(!hall->relay(7));
    // The answers may come before the test has read the service's last lines.
    const QString confirmed =
        QStringLiteral("device=\"hall\" what=\"relay 7 toggle\" result=\"200 confirmed\"$");
    sim::waitUntil([&] { return bridge->countLog(confirmed) >= 2; }, kWaitMs);
    QCOMPARE(bridge->countLog(confirmed), 2);
}

// The WebSocket: first the snapshot, then each change, made anywhere: at the board itself and
// through the API.
void tst_web_api::pushAfterSnapshot()
{
    QVERIFY(startService());
    SocketClient socket;
    std::string error;
    QVERIFY2(socket.open(bridge->port(), "http://127.0.0.1:" + portText(bridge->port()), &error),
             error.c_str());
    const QJsonObject snapshot = socket.waitFor([](const QJsonObject &) { return true; });
    QCOMPARE(snapshot["event"].toString(), QStringLiteral("snapshot"));
    QCOMPARE(snapshot["devices"].toArray().size(), 3);
    QCOMPARE(snapshot["devices"][0]["relays"][0].toBool(), true);

    hall->setRelay(9, true); // someone at the board
    const auto hallRelay = [](int n, bool on) {
        return [n, on](const QJsonObject &o) {
            return o["event"].toString() == u"device" && o["device"]["id"].toString() == u"hall" &&
                   o["device"]["relays"][n - 1] == QJsonValue(on);
        };
    };
    QVERIFY(!socket.waitFor(hallRelay(9, true)).isEmpty());

    QCOMPARE(call(post("/api/devices/hall/relays/9", R"({"state":"off"})")).status, 200);
    QVERIFY(!socket.waitFor(hallRelay(9, false)).isEmpty());
    QCOMPARE(socket.messages().first()["event"].toString(), QStringLiteral("snapshot"));
    QVERIFY(!socket.isClosed());
}

// Another site's page may not open the WebSocket through its visitor's browser.
void tst_web_api::socketFromAnotherSite()
{
    QVERIFY(startService());
    SocketClient foreign;
    std::string error;
    QVERIFY(!foreign.open(bridge->port(), "http://evil.example", &error));
    RawConnection raw;
    QVERIFY(raw.open(bridge->port()));
    raw.send("GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(bridge->port()) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.example\r\n\r\n");
    QVERIFY(raw.waitClosed());
    QVERIFY2(raw.received().startsWith("HTTP/1.1 403 "), raw.received().constData());
    SocketClient script; // no Origin: not a browser
    QVERIFY2(script.open(bridge->port(), "", &error), error.c_str());
}

// A board that drops: offline, its last reported state kept and pushed. When it takes a new
// link and answers only the count query, the relays it reported before are still shown,
// although the new link starts from nothing.
void tst_web_api::offlineKeepsTheLastState()
{
    QVERIFY(startService());
    SocketClient socket;
    std::string error;
    QVERIFY2(socket.open(bridge->port(), "", &error), error.c_str());
    const auto hallEvent = [](bool online) {
        return [online](const QJsonObject &o) {
            return o["event"].toString() == u"device" && o["device"]["id"].toString() == u"hall" &&
                   o["device"]["online"] == QJsonValue(online);
        };
    };
    hall->setVoltageReportInterval(0);
    hall->overrideReply(QByteArray::fromHex("0a"), QByteArray()); // relays: no answer
    hall->dropConnections();
    const QJsonObject gone = socket.waitFor(hallEvent(false));
    QVERIFY(!gone.isEmpty());
    QCOMPARE(gone["device"]["relays"][0].toBool(), true);
    QCOMPARE(gone["device"]["voltage"].toInt(), 230);
    QCOMPARE(device("hall")["online"].toBool(), false);

    const QJsonObject back = socket.waitFor(hallEvent(true));
    QVERIFY(!back.isEmpty());
    QCOMPARE(back["device"]["relay_count"].toInt(), 12);
    QCOMPARE(back["device"]["relays"][0].toBool(), true);
    QCOMPARE(back["device"]["voltage"].toInt(), 230);
}

// Eight connections from one address sending half a request take all that address may have;
// a ninth from there is closed at once, and another address is served meanwhile.
void tst_web_api::stalledRequestsBlockNoOne()
{
    QVERIFY(startService());
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<RawConnection>());
        QVERIFY(stalled.back()->open(bridge->port()));
        stalled.back()->send("GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    RawConnection ninth;
    QVERIFY(ninth.open(bridge->port()));
    QVERIFY(ninth.waitClosed(5000));
    QVERIFY(ninth.received().isEmpty());

    HttpCall other;
    other.target = "/api/devices";
    other.from = "127.0.0.2";
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(call(other).status, 200);
    QVERIFY(timer.elapsed() < 5000);
    for (const auto &c : stalled)
        QVERIFY(c->isOpen());
}

// Beyond the header or body limit: closed without an answer, the body never read.
void tst_web_api::oversizedRequestsAreClosed_data()
{
    QTest::addColumn<QByteArray>("request");
    const QByteArray start = "POST /api/devices/hall/relays/2 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    QTest::newRow("header of 17 KiB")
        << start + "X-Filler: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n";
    QTest::newRow("many small headers")
        << start + QByteArray("X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n").repeated(600) +
               "\r\n";
    QTest::newRow("body of 10 MiB announced")
        << start + "Content-Type: application/json\r\nContent-Length: 10485760\r\n\r\n{";
    QTest::newRow("body of 17 KiB sent")
        << start + "Content-Type: application/json\r\nContent-Length: 17408\r\n\r\n" +
               QByteArray(17408, ' ');
    QTest::newRow("chunked body beyond the limit")
        << start + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
               QByteArray("1000\r\n" + QByteArray(4096, ' ') + "\r\n").repeated(5);
}

void tst_web_api::oversizedRequestsAreClosed()
{
    QFETCH(QByteArray, request);
    QVERIFY(startService());
    RawConnection c;
    QVERIFY(c.open(bridge->port()));
    c.send(request);
    QVERIFY(c.waitClosed(5000));
    QVERIFY(!c.received().startsWith("HTTP/1.1 200"));
    QCOMPARE(hall->received().count(QByteArray::fromHex("0302")), 0);
    QCOMPARE(get("/api/devices/hall").status, 200); // and everyone else is served
}

// Half a request is given ten seconds to be whole, then closed.
void tst_web_api::slowRequestIsClosed()
{
    QVERIFY(startService());
    RawConnection c;
    QVERIFY(c.open(bridge->port()));
    QElapsedTimer timer;
    timer.start();
    c.send("GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    QVERIFY(c.waitClosed(30000));
    QVERIFY2(timer.elapsed() >= 9500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(c.received().isEmpty());
}

// A kept-alive connection that sends nothing more is closed after 30 s; an open page's socket,
// which answers the service's pings, stays.
void tst_web_api::idleKeepAliveEnds()
{
    QVERIFY(startService());
    SocketClient page;
    std::string error;
    QVERIFY2(
        page.open(bridge->port(), "http://127.0.0.1:" + std::to_string(bridge->port()), &error),
        error.c_str());
    RawConnection c;
    QVERIFY(c.open(bridge->port()));
    // Timed from the request: the service's idle time starts after it, with its answer.
    QElapsedTimer timer;
    timer.start();
    c.send("GET /api/devices/hall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(sim::waitUntil([&] { return c.received().contains("\"id\":\"hall\""); }, kWaitMs));
    QVERIFY(c.received().startsWith("HTTP/1.1 200 "));
    QVERIFY(c.waitClosed(60000));
    QVERIFY2(timer.elapsed() >= 29900, qPrintable(QString::number(timer.elapsed())));
    QTest::qWait(5000);
    QVERIFY(!page.isClosed());
}

// 64 connections at most, 16 of them kept for connections a request has been let in on: bare
// connects beyond 48 push out the one that has waited longest, whatever its address, and a
// newcomer from another address still takes the place of one that sent nothing.
void tst_web_api::connectionLimit()
{
    QVERIFY(startService());
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<RawConnection>());
        QVERIFY(open.back()->open(bridge->port(),
                                  QHostAddress(QStringLiteral("127.0.2.%1").arg(i / 8 + 1))));
    }
    const auto closed = [&] {
        return std::count_if(open.begin(), open.end(), [](const auto &o) { return !o->isOpen(); });
    };
    QVERIFY(sim::waitUntil([&] { return closed() == 16; }, kWaitMs));
    for (int i = 0; i < 16; ++i)
        QVERIFY(!open[std::size_t(i)]->isOpen()); // the oldest
    HttpCall c;
    c.target = "/api/devices";
    c.from = "127.0.3.1";
    QCOMPARE(call(c).status, 200);
    QVERIFY(sim::waitUntil([&] { return closed() == 17; }, kWaitMs));
}

// A message from the page beyond 4 KiB closes its WebSocket; one within the limit does not.
void tst_web_api::oversizedSocketMessage()
{
    QVERIFY(startService());
    SocketClient socket;
    std::string error;
    QVERIFY2(socket.open(bridge->port(), "", &error), error.c_str());
    QVERIFY(!socket.waitFor([](const QJsonObject &) { return true; }).isEmpty());
    QVERIFY(socket.send(std::string(4096, 'a')));
    QVERIFY(!socket.isClosed());
    QCOMPARE(get("/api/devices").status, 200); // a round trip later, still open
    QVERIFY(!socket.isClosed());
    QVERIFY(socket.send(std::string(4097, 'a')));
    QVERIFY(sim::waitUntil([&] { return socket.isClosed(); }, kWaitMs));
}

// The program stops at start with one line when the panel may not or cannot listen.
void tst_web_api::refusedAtStart_data()
{
    QTest::addColumn<QByteArray>("web");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");
    QTest::newRow("every address, plain HTTP")
        << QByteArray("listen = 0.0.0.0:8080\ntls = off") << 2
        << "bridge.conf:6: listen: 0.0.0.0:8080 is not a loopback address; without TLS (tls = "
           "off) the panel listens on this machine only (127.0.0.1 or [::1])";
    // Refused before a certificate is made: the state folder is not even looked at.
    QTest::newRow("every address, no account")
        << QByteArray("listen = 0.0.0.0:8080\nusers = /nonexistent/users\n"
                      "state_directory = /nonexistent")
        << 1
        << "web: cannot serve on 0.0.0.0:8080: listen: 0.0.0.0:8080 is not a loopback address "
           "and /nonexistent/users has no account; add one with quessa-bridge --add-user NAME "
           "--role operator";
    QTest::newRow("a port in use") << QByteArray("listen = 127.0.0.1:%P\ntls = off") << 1
                                   << "web: cannot serve on 127.0.0.1:%P: bind: Address already "
                                      "in use";
}

void tst_web_api::refusedAtStart()
{
    QFETCH(QByteArray, web);
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    QVERIFY(startService()); // holds a port
    const QByteArray port = QByteArray::number(bridge->port());
    BridgeProgram second;
    QString error;
    QVERIFY(second.startRaw("[mqtt]\nhost =\n[bridge]\nsearch_interval = 0\n[web]\n" +
                                web.replace("%P", port) + "\n",
                            &error));
    QVERIFY(second.process().waitForFinished(kWaitMs));
    QCOMPARE(second.process().exitCode(), exitCode);
    const QString log = second.log().trimmed();
    QVERIFY2(log.endsWith(line.replace(QStringLiteral("%P"), QString::fromLatin1(port))),
             qPrintable(log));
    QCOMPARE(log.count(QLatin1Char('\n')), exitCode == 2 ? 0 : 1); // "started", then why not
}

// All off on a board with a locked relay (an emergency stop of a pump board): every other relay
// is switched, one by one, since the board's all-frame would move the locked one too; the wire
// shows the locked relay untouched, and the device's JSON says beforehand what All leaves.
void tst_web_api::allSparesALockedRelay()
{
    pumps->setRelay(3, true); // locked, and on at the board
    pumps->setRelay(4, true);
    QVERIFY(startService());
    QVERIFY(sim::waitUntil([&] { return device("pumps")["relays"][2].toBool(); }, kWaitMs));
    QCOMPARE(device("pumps")["all_leaves"].toArray(), QJsonArray{3});
    HttpAnswer a = call(post("/api/devices/pumps/all", R"({"state":"on"})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.object()["relays"].toArray(), (QJsonArray{true, true, true, true}));
    a = call(post("/api/devices/pumps/all", R"({"state":"off"})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.object()["relays"].toArray(), (QJsonArray{false, false, true, false}));
    QVERIFY(pumps->relay(3));
    QVERIFY(!pumps->relay(1) && !pumps->relay(2) && !pumps->relay(4));
    const QList<QByteArray> wire = pumps->received();
    QCOMPARE(wire.count(QByteArray::fromHex("0303")), 0);
    QCOMPARE(wire.count(QByteArray::fromHex("04")) + wire.count(QByteArray::fromHex("05")), 0);
    QCOMPARE(bridge->countLog(QStringLiteral("device=\"pumps\" what=\"all off\" result=\"200 ")),
             1);
}

// A command that a newer one for the same relay replaced answers "replaced", not
// "not_confirmed": the page must not say the device reported another state.
void tst_web_api::replacedIsNotNotConfirmed()
{
    // Polls far apart, so that a slow board is not taken for a silent one.
    QVERIFY(startService("host =\n", kSlowBoard));
    hall->setReplyDelay(1500); // relay 8 runs while both wishes for relay 9 wait
    Background first(bridge->port(), {post("/api/devices/hall/relays/8", R"({"state":"on"})")});
    QVERIFY(sim::waitUntil([&] { return hall->received().contains(QByteArray::fromHex("0308")); },
                           kWaitMs));
    const std::vector<HttpAnswer> both =
        fetchAll(bridge->port(), {post("/api/devices/hall/relays/9", R"({"state":"on"})"),
                                  post("/api/devices/hall/relays/9", R"({"state":"off"})")});
    QCOMPARE(first.wait().front().status, 200);
    QSet<QString> ends;
    for (const HttpAnswer &a : both)
        ends.insert(QStringLiteral("%1 %2").arg(a.status).arg(a.object()["code"].toString()));
    QCOMPARE(ends, (QSet<QString>{"200 ", "409 replaced"}));
}

// A pulse's hold is a timer beside the queue: another relay of the board switches at once,
// while the pulse's relay is still on.
void tst_web_api::pulseLeavesTheBoardFree()
{
    QVERIFY(startService());
    Background pulsing(bridge->port(),
                       {post("/api/devices/hall/relays/2", R"({"pulse_ms":6000})")});
    QVERIFY(sim::waitUntil([&] { return hall->relay(2); }, kWaitMs));
    const HttpAnswer other = call(post("/api/devices/hall/relays/3", R"({"state":"on"})"));
    const bool heldMeanwhile = hall->relay(2);
    const HttpAnswer pulse = pulsing.wait().front();
    QCOMPARE(other.status, 200);
    QVERIFY(hall->relay(3));
    QVERIFY2(heldMeanwhile, "relay 3 switched only after the pulse's end");
    QCOMPARE(pulse.status, 200);
    QVERIFY(!hall->relay(2));
}

// A stop during a burst: the waiting commands are dropped with one line that counts them.
void tst_web_api::stopCountsTheDroppedCommands()
{
    QVERIFY(startService("host =\n", kSlowBoard));
    hall->setReplyDelay(1500);
    Background burst(bridge->port(), {post("/api/devices/hall/relays/8", R"({"state":"on"})"),
                                      post("/api/devices/hall/relays/9", R"({"state":"on"})"),
                                      post("/api/devices/hall/relays/10", R"({"state":"on"})")});
    QVERIFY(sim::waitUntil(
        [&] {
            const QList<QByteArray> wire = hall->received();
            return wire.contains(QByteArray::fromHex("0308")) ||
                   wire.contains(QByteArray::fromHex("0309")) ||
                   wire.contains(QByteArray::fromHex("030a"));
        },
        kWaitMs));
    QTest::qWait(300); // the other two requests reach the queue behind the running one
    bridge->process().terminate();
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: stopping: 2 waiting commands dropped$")));
    int stopped = 0;
    for (const HttpAnswer &a : burst.wait())
        stopped += a.status == 503 && a.object()["code"].toString() == u"stopping";
    QCOMPARE(stopped, 2);
}

// The broker down from the start: the devices and the panel work without it.
void tst_web_api::panelWithoutTheBroker()
{
    // Port 1: nothing listens there, so every connection attempt is refused.
    QVERIFY(startService("host = 127.0.0.1\nport = 1\n"));
    const HttpAnswer a = call(post("/api/devices/hall/relays/3", R"({"state":"on"})"));
    QCOMPARE(a.status, 200);
    QVERIFY(hall->relay(3));
    QVERIFY(bridge->waitForLog(QStringLiteral("^mqtt: .*next attempt in")));
}

QTEST_GUILESS_MAIN(tst_web_api)
#include "tst_web_api.moc"
