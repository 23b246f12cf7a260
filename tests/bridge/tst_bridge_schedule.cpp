// The service acting on its own, end to end: the real quessa-bridge with its schedules on a
// clock the test sets (an offset in a file the environment names), the simulated boards on
// loopback, commands through the web API. What it shows is on the wire and in the audit.
#include "Device.h"
#include "RelayBoard.h"
#include "WebClient.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSaveFile>
#include <QTest>
#include <QTimeZone>

#include <algorithm>

using namespace webtest;

namespace
{

constexpr char kZone[] = "Europe/Berlin";

QByteArray switchFrame(int relay)
{
    return QByteArray::fromHex("03") + char(relay);
}

} // namespace

class tst_bridge_schedule : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void weeklyRuleFiresOnce();
    void noFiringWhileUnsynchronised();
    void restartInAnOnPeriod();
    void restartCatchesUpOnlyWhatFellWhileAway();
    void boardBackAfterAnOutage();
    void clockSteppedForwardAndBack();
    void maxOnSeesTheBoardsOwnChange();
    void autoOffRetriedUntilTheBoardAnswers();
    void sceneFromASchedule();
    void interlockOffConfirmedBeforeOn();
    void interlockOnNotSentWhenOffFails();
    void interlockBrokenOutsideIsReported();
    void restoreLastAfterAPowerCut();
    void sceneFromTheApi();
    void timerCancelledByAContraryCommand();
    void onForAWhile();
    void badTimerFields_data();
    void badTimerFields();
    void nextShownUnderTheRelay();
    void scheduleMadeFromTheApiKeptAcrossARestart();
    void damagedDatabaseStopsOnlyTheStoredSchedules();
    void scenesAndInterlocksFromTheApiKeptAcrossARestart();
    void badAutomationBodies_data();
    void badAutomationBodies();
    void timersKeptAcrossARestart();
    void lastRunKeptAndListed();
    void exportThenImport();

  private:
    // The service's clock reads this Berlin wall time now (and runs on from it).
    void setClock(const QDateTime &local, bool synchronised = true);
    static QDateTime berlin(int year, int month, int day, int h, int m, int s = 0)
    {
        return QDateTime(QDate(year, month, day), QTime(h, m, s), QTimeZone(kZone));
    }
    // hall and yard with `sections` after them; `schedule`: more [schedule] keys.
    bool startService(const QByteArray &sections, const QByteArray &schedule = {});
    // Stops the service and starts it again on the same state folder, its clock at `at` if
    // given (set while it is stopped: the running service would follow it).
    bool restartService(const QByteArray &sections, const QByteArray &schedule = {},
                        const QDateTime &at = {});
    QJsonArray listed(const char *kind)
    {
        return get("/api/" + std::string(kind)).object()[QLatin1String(kind)].toArray();
    }
    HttpAnswer relayCommand(const char *device, int relay, const char *state);
    // On a thread of its own: the simulated boards answer in this one meanwhile.
    HttpAnswer call(const HttpCall &c) { return fetchAll(bridge->port(), {c}).front(); }
    HttpAnswer get(const std::string &path)
    {
        HttpCall c;
        c.target = path;
        return call(c);
    }

    QTemporaryDir dir;
    QString clockFile;
    std::unique_ptr<QTemporaryDir> stateFolder; // the state database's folder, one per test
    std::unique_ptr<BridgeProgram> bridge;
    std::unique_ptr<sim::RelayBoard> hall;
    std::unique_ptr<sim::RelayBoard> yard;
};

void tst_bridge_schedule::initTestCase()
{
    QVERIFY(dir.isValid());
    clockFile = dir.filePath(QStringLiteral("clock"));
    qputenv("QUESSA_TEST_CLOCK_FILE", clockFile.toUtf8());
}

void tst_bridge_schedule::init()
{
    hall = std::make_unique<sim::RelayBoard>();
    hall->setAddress(QHostAddress("127.0.0.2"));
    QVERIFY(hall->start());
    yard = std::make_unique<sim::RelayBoard>();
    yard->setAddress(QHostAddress("127.0.0.3"));
    QVERIFY(yard->start());
    stateFolder = std::make_unique<QTemporaryDir>();
    QVERIFY(stateFolder->isValid());
}

void tst_bridge_schedule::cleanup()
{
    if (QTest::currentTestFailed() && bridge)
        qWarning().noquote() << "bridge log:\n" << bridge->log();
    bridge.reset();
    hall.reset();
    yard.reset();
}

void tst_bridge_schedule::setClock(const QDateTime &local, bool synchronised)
{
    const qint64 offset = local.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch();
    // Replaced whole, so the service never reads half of it.
    QSaveFile file(clockFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(offset) + (synchronised ? "" : " unsynchronised") + "\n");
    QVERIFY(file.commit());
}

bool tst_bridge_schedule::startService(const QByteArray &sections, const QByteArray &schedule)
{
    bridge = std::make_unique<BridgeProgram>();
    QString error;
    const QByteArray config = QByteArray("[schedule]\ntimezone = ") + kZone +
                              "\nclock_sync = none\n" + schedule +
                              boardSection("hall", hall->address(), hall->tcpPort()) +
                              boardSection("yard", yard->address(), yard->tcpPort()) + sections;
    if (!bridge->start(config, &error,
                       "tls = off\nstate_directory = " + stateFolder->path().toUtf8() + "\n")) {
        qWarning().noquote() << error;
        return false;
    }
    return true;
}

bool tst_bridge_schedule::restartService(const QByteArray &sections, const QByteArray &schedule,
                                         const QDateTime &at)
{
    bridge->process().terminate();
    if (!bridge->process().waitForFinished(kWaitMs)) return false;
    if (at.isValid()) setClock(at);
    return startService(sections, schedule) &&
           bridge->waitForLog(QStringLiteral("^hall .*: online$")) &&
           bridge->waitForLog(QStringLiteral("^yard .*: online$"));
}

HttpAnswer tst_bridge_schedule::relayCommand(const char *device, int relay, const char *state)
{
    return call(post("/api/devices/" + std::string(device) + "/relays/" + std::to_string(relay),
                     std::string(R"({"state":")") + state + "\"}"));
}

// A daily rule at 06:30 switches its relay at 06:30, once, and says so in the audit.
void tst_bridge_schedule::weeklyRuleFiresOnce()
{
    setClock(berlin(2026, 6, 15, 6, 29, 57));
    QVERIFY(startService("[schedule:Garden morning]\nrelay = hall:3\ndays = daily\nat = 06:30\n"
                         "action = on\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QVERIFY(!hall->relay(3));
    QVERIFY(sim::waitUntil([&] { return hall->relay(3); }, kWaitMs));
    QVERIFY(bridge->waitForLog(QStringLiteral(
        "audit .* user=\"schedule: Garden morning\" .*device=\"hall\" what=\"relay 3 on\" "
        "result=\"confirmed\"")));
    // Switched off by hand: the rule does not fire again the same day.
    QCOMPARE(relayCommand("hall", 3, "off").status, 200);
    QTest::qWait(1500);
    QVERIFY(!hall->relay(3));
    QCOMPARE(hall->received().count(switchFrame(3)), 2);
}

// A clock not yet synchronised fires nothing; once it is, what fell meanwhile is caught up.
void tst_bridge_schedule::noFiringWhileUnsynchronised()
{
    setClock(berlin(2026, 6, 15, 6, 29, 58), false);
    QVERIFY(startService("[schedule:Morning]\nrelay = hall:3\nat = 06:30\naction = on\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QVERIFY(bridge->waitForLog(QStringLiteral("not synchronised yet")));
    QTest::qWait(3500);
    QVERIFY(!hall->relay(3));
    setClock(berlin(2026, 6, 15, 6, 31, 0), true);
    QVERIFY(sim::waitUntil([&] { return hall->relay(3); }, kWaitMs));
}

// Started at 07:00 between an on at 06:00 and an off at 08:00: the relay is set on (caught
// up); a pulse at 06:30 is never caught up.
void tst_bridge_schedule::restartInAnOnPeriod()
{
    setClock(berlin(2026, 3, 29, 7, 0, 0)); // the spring-forward day
    QVERIFY(startService("[schedule:Heat on]\nrelay = hall:2\nat = 06:00\naction = on\n"
                         "[schedule:Heat off]\nrelay = hall:2\nat = 08:00\naction = off\n"
                         "[schedule:Gate]\nrelay = hall:5\nat = 06:30\naction = pulse 300\n"));
    QVERIFY(sim::waitUntil([&] { return hall->relay(2); }, kWaitMs));
    QVERIFY(bridge->waitForLog(QStringLiteral("user=\"schedule: Heat on \\(caught up\\)\"")));
    QTest::qWait(1000);
    QVERIFY(!hall->received().contains(switchFrame(5)));
}

// A restart catches up what fell while the service was stopped, and not what it did while it
// ran (the heater the user switched off after its 06:00 on stays off).
void tst_bridge_schedule::restartCatchesUpOnlyWhatFellWhileAway()
{
    const QByteArray rules = "[schedule:Heat on]\nrelay = hall:2\nat = 06:00\naction = on\n"
                             "[schedule:Fan on]\nrelay = hall:3\nat = 06:30\naction = on\n";
    setClock(berlin(2026, 6, 15, 5, 59, 57));
    QVERIFY(startService(rules));
    QVERIFY(sim::waitUntil([&] { return hall->relay(2); }, kWaitMs));
    QCOMPARE(relayCommand("hall", 2, "off").status, 200);
    QVERIFY(restartService(rules, {}, berlin(2026, 6, 15, 6, 40, 0)));
    QVERIFY(sim::waitUntil([&] { return hall->relay(3); }, kWaitMs));
    QVERIFY(bridge->waitForLog(QStringLiteral("user=\"schedule: Fan on \\(caught up\\)\"")));
    QTest::qWait(3000);
    QVERIFY(!hall->relay(2));
    QCOMPARE(bridge->countLog(QStringLiteral("schedule: Heat on \\(caught up\\)")), 0);
}

// The board is away when its rule fires; when it comes back, it is set as the rule says.
void tst_bridge_schedule::boardBackAfterAnOutage()
{
    setClock(berlin(2026, 10, 25, 1, 59, 0)); // the fall-back day
    QVERIFY(startService("[schedule:Light]\nrelay = yard:4\nat = 02:30\naction = on\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: online$")));
    // One made from the API is caught up the same way.
    QCOMPARE(call(post("/api/schedules/Porch", R"({"relay":"yard:5","at":"02:30","action":"on"})"))
                 .status,
             200);
    const quint16 port = yard->tcpPort();
    yard->stop();
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: offline")));
    // 02:30 summer time, the first of the two that night: 00:30 UTC.
    const QDateTime first(QDate(2026, 10, 25), QTime(0, 29, 58), QTimeZone::utc());
    setClock(first);
    QVERIFY(bridge->waitForLog(
        QStringLiteral("user=\"schedule: Light\".*result=\"(unreachable|timeout)")));
    QVERIFY(!yard->relay(4));
    yard->setTcpPort(port);
    QVERIFY(yard->start());
    QVERIFY(sim::waitUntil([&] { return yard->relay(4) && yard->relay(5); }, 30000));
    // 02:30 comes twice that night; the rule fired the first time only.
    setClock(first.addSecs(3600));
    QTest::qWait(3500);
    QCOMPARE(bridge->countLog(QStringLiteral("user=\"schedule: Light\"")), 1);
    QCOMPARE(bridge->countLog(QStringLiteral("user=\"schedule: Porch\"")), 1);
}

// Two years ahead: no flood, only each relay's latest on/off; an hour back: nothing twice.
void tst_bridge_schedule::clockSteppedForwardAndBack()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    QVERIFY(startService("[schedule:On]\nrelay = hall:6\nat = 13:00\naction = on\n"
                         "[schedule:Off]\nrelay = hall:6\nat = 14:00\naction = off\n"
                         "[schedule:Blink]\nrelay = hall:7\nat = 13:30\naction = pulse 200\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    setClock(berlin(2028, 6, 15, 13, 10, 0));
    QVERIFY(sim::waitUntil([&] { return hall->relay(6); }, kWaitMs));
    QVERIFY(bridge->waitForLog(QStringLiteral("clock jumped forward")));
    QTest::qWait(1000);
    QCOMPARE(hall->received().count(switchFrame(6)), 1);
    QVERIFY(!hall->received().contains(switchFrame(7)));
    // Back an hour to 12:10: the 13:00 on comes round again and must not fire a second time.
    QCOMPARE(relayCommand("hall", 6, "off").status, 200);
    setClock(berlin(2028, 6, 15, 12, 59, 58));
    QVERIFY(bridge->waitForLog(QStringLiteral("clock jumped back")));
    QTest::qWait(4000);
    QVERIFY(!hall->relay(6));
    QCOMPARE(bridge->countLog(QStringLiteral("user=\"schedule: On")), 1);
}

// max_on: the board switches its relay on by itself; the service sees it in the poll and
// switches it off after max_on, whoever switched it on.
void tst_bridge_schedule::maxOnSeesTheBoardsOwnChange()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    bridge = std::make_unique<BridgeProgram>();
    QString error;
    QVERIFY2(
        bridge->start("[schedule]\nclock_sync = none\n" +
                          boardSection("hall", hall->address(), hall->tcpPort(), "max_on = 2:3s\n"),
                      &error),
        qPrintable(error));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QElapsedTimer since;
    hall->setRelay(2, true); // the board's own button
    since.start();
    QVERIFY(sim::waitUntil([&] { return !hall->relay(2); }, kWaitMs));
    QVERIFY2(since.elapsed() >= 2500, qPrintable(QString::number(since.elapsed())));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("user=\"auto-off\" .*device=\"hall\" what=\"relay 2 off\"")));
}

// A switch-off that fails (the board away) is retried and reported until it is done.
void tst_bridge_schedule::autoOffRetriedUntilTheBoardAnswers()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    bridge = std::make_unique<BridgeProgram>();
    QString error;
    QVERIFY2(
        bridge->start("[schedule]\nclock_sync = none\n" +
                          boardSection("hall", hall->address(), hall->tcpPort(), "max_on = 2:2s\n"),
                      &error),
        qPrintable(error));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QCOMPARE(relayCommand("hall", 2, "on").status, 200);
    hall->setConnectMode(sim::ConnectMode::Silent);
    hall->dropConnections();
    QVERIFY(bridge->waitForLog(QStringLiteral("auto-off: hall:2 not switched off \\(attempt 1\\)"),
                               30000));
    QVERIFY(hall->relay(2));
    hall->setConnectMode(sim::ConnectMode::Accept);
    hall->dropConnections();
    QVERIFY(sim::waitUntil([&] { return !hall->relay(2); }, 60000));
}

// A schedule applies a scene over two boards; the audit names both.
void tst_bridge_schedule::sceneFromASchedule()
{
    hall->setRelay(4, false);
    yard->setRelay(2, true);
    setClock(berlin(2026, 12, 24, 17, 59, 58));
    QVERIFY(startService("[scene:Evening]\nset = hall:4 on, yard:2 off\n"
                         "[schedule:Dusk]\nscene = Evening\nat = 18:00\n"));
    QVERIFY(sim::waitUntil([&] { return hall->relay(4) && !yard->relay(2); }, kWaitMs));
    QVERIFY(bridge->waitForLog(QStringLiteral(
        "user=\"schedule: Dusk, scene: Evening\" .*device=\"yard\" what=\"relay 2 off\"")));
}

// Two ons at once for an interlock over two boards, the one that is on answering slowly: on
// the wire, the off of the one is confirmed (its reply sent) before the on of the other
// arrives, the two are never on together, and both answers are confirmed.
void tst_bridge_schedule::interlockOffConfirmedBeforeOn()
{
    yard->setRelay(1, true);
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    QVERIFY(startService("[interlock:Motor]\nrelays = hall:1, yard:1\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: online$")));
    struct Event {
        int board; // 0 hall, 1 yard
        bool received;
        QByteArray bytes;
    };
    QList<Event> events;
    const auto record = [&events](sim::RelayBoard *board, int index) {
        connect(board, &sim::Device::frameReceived, board, [&events, index](const QByteArray &f) {
            events.append({index, true, f});
        });
        connect(board, &sim::Device::replySent, board, [&events, index](const QByteArray &r) {
            events.append({index, false, r});
        });
    };
    record(hall.get(), 0);
    record(yard.get(), 1);
    yard->setReplyDelay(300);
    hall->setReplyDelay(300);
    const std::vector<HttpAnswer> answers =
        fetchAll(bridge->port(), {post("/api/devices/hall/relays/1", R"({"state":"on"})"),
                                  post("/api/devices/yard/relays/1", R"({"state":"on"})")});
    QCOMPARE(answers[0].status, 200);
    QCOMPARE(answers[1].status, 200);
    bool on[2] = {false, true};
    bool unconfirmed[2] = {false, false}; // a toggle received, its 83 reply not sent yet
    int toggles = 0;
    for (const Event &e : std::as_const(events)) {
        if (!e.received) {
            if (e.bytes.startsWith(sim::board::SwitchReply)) unconfirmed[e.board] = false;
            continue;
        }
        if (e.bytes != switchFrame(1)) continue;
        ++toggles;
        on[e.board] = !on[e.board];
        unconfirmed[e.board] = true;
        if (on[e.board]) {
            QVERIFY2(!on[1 - e.board], "both relays of the interlock on");
            QVERIFY2(!unconfirmed[1 - e.board], "an on sent before the off was confirmed");
        }
    }
    QVERIFY(toggles >= 2);
    QVERIFY(hall->relay(1) != yard->relay(1));
}

// The other relay of the group is on a board that is away: the on is not sent, and the answer
// says why.
void tst_bridge_schedule::interlockOnNotSentWhenOffFails()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    QVERIFY(startService("[interlock:Pumps]\nrelays = hall:1, yard:1\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: online$")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    yard->setConnectMode(sim::ConnectMode::Silent);
    yard->dropConnections();
    hall->clearReceived();
    const HttpAnswer a = relayCommand("hall", 1, "on");
    QCOMPARE(a.status, 409);
    QCOMPARE(a.object()[QStringLiteral("code")].toString(), QStringLiteral("interlocked"));
    QVERIFY2(a.object()[QStringLiteral("error")].toString().contains(u"yard"), a.body.c_str());
    QVERIFY(!hall->received().contains(switchFrame(1)));
    QVERIFY(!hall->relay(1));
}

// Both relays of a group switched on at the board itself: the service says so, once.
void tst_bridge_schedule::interlockBrokenOutsideIsReported()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    QVERIFY(startService("[interlock:Motor]\nrelays = hall:1, hall:2\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    hall->setRelay(1, true);
    hall->setRelay(2, true);
    QVERIFY(bridge->waitForLog(
        QStringLiteral("^interlock 'Motor' broken: hall:1 and hall:2 are on together")));
    QVERIFY(bridge->waitForLog(QStringLiteral("audit .*user=\"interlock: Motor\"")));
    QTest::qWait(1000);
    QCOMPARE(bridge->countLog(QStringLiteral("^interlock 'Motor' broken")), 1);
}

// restore = last: a board that comes back from a power cut with its relays off is set back;
// one without it is left as it came back.
void tst_bridge_schedule::restoreLastAfterAPowerCut()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    bridge = std::make_unique<BridgeProgram>();
    QString error;
    QVERIFY2(bridge->start(
                 "[schedule]\nclock_sync = none\n" +
                     boardSection("hall", hall->address(), hall->tcpPort(), "restore = last\n") +
                     boardSection("yard", yard->address(), yard->tcpPort()),
                 &error),
             qPrintable(error));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: online$")));
    QCOMPARE(relayCommand("hall", 3, "on").status, 200);
    QCOMPARE(relayCommand("yard", 3, "on").status, 200);
    QTest::qWait(1000); // a poll or two sees them on
    for (sim::RelayBoard *board : {hall.get(), yard.get()}) {
        const quint16 port = board->tcpPort();
        board->stop();
        board->setRelay(3, false); // the power cut
        board->setTcpPort(port);
    }
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: offline")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: offline")));
    QVERIFY(hall->start());
    QVERIFY(yard->start());
    QVERIFY(sim::waitUntil([&] { return hall->relay(3); }, 30000));
    QVERIFY(bridge->waitForLog(QStringLiteral("user=\"restore\" .*device=\"hall\"")));
    QTest::qWait(2000);
    QVERIFY(!yard->relay(3));
}

// A scene from the API: the answer says per relay what was confirmed, the one on a board
// that is away included.
void tst_bridge_schedule::sceneFromTheApi()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    QVERIFY(startService("[scene:Evening]\nset = hall:4 on, yard:2 on\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: online$")));
    yard->setConnectMode(sim::ConnectMode::Refuse);
    yard->dropConnections();
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: offline")));
    const HttpAnswer a = call(post("/api/scenes/Evening", "{}"));
    QCOMPARE(a.status, 200);
    const QJsonObject o = a.object();
    QCOMPARE(o[QStringLiteral("confirmed")].toBool(), false);
    const QJsonArray results = o[QStringLiteral("results")].toArray();
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0][QStringLiteral("code")].toString(), QStringLiteral("confirmed"));
    QCOMPARE(results[1][QStringLiteral("device")].toString(), QStringLiteral("yard"));
    QCOMPARE(results[1][QStringLiteral("code")].toString(), QStringLiteral("unreachable"));
    QVERIFY(hall->relay(4));
    QVERIFY(bridge->waitForLog(QStringLiteral(
        "user=\"web [^\"]*, scene: Evening\" client=\"127.0.0.1\" device=\"hall\"")));
    QCOMPARE(call(post("/api/scenes/Nope", "{}")).status, 404);
}

// "off in 3 s" on a relay that is on: an on from another face is contrary and cancels it; an
// off agrees, leaves it, and the timer still fires (finding the relay off already).
void tst_bridge_schedule::timerCancelledByAContraryCommand()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    QVERIFY(startService({}));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QCOMPARE(relayCommand("hall", 3, "on").status, 200);
    HttpAnswer a = call(post("/api/timers/hall/relays/3", R"({"state":"off","in_s":3})"));
    QCOMPARE(a.status, 200);
    QVERIFY(a.object()[QStringLiteral("timer")].isDouble());
    QCOMPARE(get("/api/timers").object()[QStringLiteral("timers")].toArray().size(), 1);
    QCOMPARE(relayCommand("hall", 3, "on").status, 200);
    QTest::qWait(4500);
    QVERIFY(hall->relay(3));
    QCOMPARE(bridge->countLog(QStringLiteral("user=\"timer\"")), 0);

    a = call(post("/api/timers/hall/relays/3", R"({"state":"off","in_s":2})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(relayCommand("hall", 3, "off").status, 200);
    QVERIFY(bridge->waitForLog(QStringLiteral("user=\"timer\" .*what=\"relay 3 off\"")));
}

// "on for 2 s": on at once, answered confirmed, off again after.
void tst_bridge_schedule::onForAWhile()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    QVERIFY(startService({}));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QElapsedTimer since;
    since.start();
    const HttpAnswer a = call(post("/api/timers/hall/relays/5", R"({"state":"on","for_s":2})"));
    QCOMPARE(a.status, 200);
    QVERIFY(hall->relay(5));
    QVERIFY(sim::waitUntil([&] { return !hall->relay(5); }, kWaitMs));
    QVERIFY(since.elapsed() >= 1500);
}

void tst_bridge_schedule::badTimerFields_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("field");
    QTest::newRow("no JSON") << QByteArray("off") << QString();
    QTest::newRow("unknown field") << QByteArray(R"({"state":"off","in_s":5,"x":1})") << "x";
    QTest::newRow("bad state") << QByteArray(R"({"state":"up","in_s":5})") << "state";
    QTest::newRow("no time") << QByteArray(R"({"state":"off"})") << "in_s";
    QTest::newRow("two times") << QByteArray(R"({"state":"off","in_s":5,"at":"22:30"})") << "in_s";
    QTest::newRow("in_s too long") << QByteArray(R"({"state":"off","in_s":9e9})") << "in_s";
    QTest::newRow("in_s a text") << QByteArray(R"({"state":"off","in_s":"5"})") << "in_s";
    QTest::newRow("for_s zero") << QByteArray(R"({"state":"on","for_s":0})") << "for_s";
    QTest::newRow("at no time") << QByteArray(R"({"state":"off","at":"25:00"})") << "at";
    QTest::newRow("cancel and more") << QByteArray(R"({"cancel":true,"state":"off"})") << "cancel";
}

// Each bad field is a 400 naming it; nothing is set.
void tst_bridge_schedule::badTimerFields()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, field);
    if (!bridge) {
        setClock(berlin(2026, 6, 15, 12, 0, 0));
        QVERIFY(startService({}));
    }
    const HttpAnswer a = call(post("/api/timers/hall/relays/1", body.toStdString()));
    QCOMPARE(a.status, 400);
    QCOMPARE(a.object()[QStringLiteral("code")].toString(), QStringLiteral("bad_request"));
    QCOMPARE(a.object()[QStringLiteral("field")].toString(), field);
    QCOMPARE(get("/api/timers").object()[QStringLiteral("timers")].toArray().size(), 0);
}

// Under each relay, what its schedules do next, in the zone's local time; a sun rule on a
// polar day says there is no sunset rather than a made-up time.
void tst_bridge_schedule::nextShownUnderTheRelay()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    // Svalbard, in the zone of Berlin: the midnight sun in June.
    QVERIFY(startService("[schedule:Night]\nrelay = hall:1\nat = 22:00\naction = off\n"
                         "[schedule:Dusk]\nrelay = hall:2\nat = sunset-15min\naction = on\n",
                         "latitude = 78.22\nlongitude = 15.65\n"));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QCOMPARE(call(post("/api/timers/hall/relays/3", R"({"state":"off","at":"23:45"})")).status,
             200);
    QJsonObject hallJson;
    QVERIFY(sim::waitUntil(
        [&] {
            hallJson = get("/api/devices/hall").object();
            return hallJson[QStringLiteral("relay_next")].toArray().size() == 12;
        },
        kWaitMs));
    const QJsonArray next = hallJson[QStringLiteral("relay_next")].toArray();
    QCOMPARE(next[0].toString(), QStringLiteral("off at 22:00"));
    QVERIFY2(next[1].toString().startsWith(QStringLiteral("no sunset today")),
             qPrintable(next[1].toString()));
    QVERIFY(next[2].isNull());
    // The same in parts, for the page to say in its language.
    const QJsonArray plan = hallJson[QStringLiteral("relay_plan")].toArray();
    const QJsonObject night = plan[0].toObject();
    QCOMPARE(night["action"].toString(), QStringLiteral("off"));
    QCOMPARE(night["base"].toString(), QStringLiteral("clock"));
    QCOMPARE(night["time"].toString(), QStringLiteral("22:00"));
    QCOMPARE(night["days_ahead"].toInt(), 0);
    QCOMPARE(plan[1].toObject()["none"].toString(), QStringLiteral("sunset"));
    QVERIFY(plan[2].isNull());
    const QJsonArray timers = hallJson[QStringLiteral("relay_timer")].toArray();
    QCOMPARE(qint64(timers[2].toDouble()), berlin(2026, 6, 15, 23, 45, 0).toMSecsSinceEpoch());
    QVERIFY(timers[0].isNull());
}

// A schedule made through the API: listed with its next time, it fires, and it is still there
// after a restart (the state database); a bad field is a 400 naming it.
void tst_bridge_schedule::scheduleMadeFromTheApiKeptAcrossARestart()
{
    setClock(berlin(2026, 6, 15, 6, 59, 0));
    QVERIFY(startService({}));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    HttpAnswer a =
        call(post("/api/schedules/Porch",
                  R"({"relay":"hall:8","days":["mon","tue"],"at":"07:00","action":"on"})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(qint64(a.object()[QStringLiteral("next")].toDouble()),
             berlin(2026, 6, 15, 7, 0, 0).toMSecsSinceEpoch()); // a Monday
    a = call(post("/api/schedules/Bad", R"({"relay":"hall:8","at":"7 o'clock","action":"on"})"));
    QCOMPARE(a.status, 400);
    QCOMPARE(a.object()[QStringLiteral("field")].toString(), QStringLiteral("at"));
    const QJsonArray listed = get("/api/schedules").object()[QStringLiteral("schedules")].toArray();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0][QStringLiteral("from")].toString(), QStringLiteral("page"));

    bridge->process().terminate();
    QVERIFY(bridge->process().waitForFinished(kWaitMs));
    const QString stateDir = stateFolder->path();
    // The same state folder again, the clock just before the rule's time.
    setClock(berlin(2026, 6, 15, 6, 59, 57));
    auto again = std::make_unique<BridgeProgram>();
    QString error;
    QVERIFY2(again->start(QByteArray("[schedule]\ntimezone = ") + kZone + "\nclock_sync = none\n" +
                              boardSection("hall", hall->address(), hall->tcpPort()),
                          &error, "tls = off\nstate_directory = " + stateDir.toUtf8() + "\n"),
             qPrintable(error));
    bridge = std::move(again);
    QVERIFY(sim::waitUntil([&] { return hall->relay(8); }, kWaitMs));
    QVERIFY(bridge->waitForLog(QStringLiteral("user=\"schedule: Porch\"")));
}

// A damaged state database: one line says the page's schedules cannot be made; the
// configuration's still fire and the panel answers.
void tst_bridge_schedule::damagedDatabaseStopsOnlyTheStoredSchedules()
{
    QTemporaryDir stateDir;
    QFile damaged(stateDir.filePath(QStringLiteral("state.db")));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray(4096, 'x'));
    damaged.close();
    setClock(berlin(2026, 6, 15, 6, 29, 57));
    bridge = std::make_unique<BridgeProgram>();
    QString error;
    QVERIFY2(bridge->start(QByteArray("[schedule]\ntimezone = ") + kZone + "\nclock_sync = none\n" +
                               boardSection("hall", hall->address(), hall->tcpPort()) +
                               "[schedule:Morning]\nrelay = hall:3\nat = 06:30\naction = on\n",
                           &error,
                           "tls = off\nstate_directory = " + stateDir.path().toUtf8() + "\n"),
             qPrintable(error));
    QVERIFY(bridge->waitForLog(QStringLiteral("^schedule: no state database")));
    QVERIFY(sim::waitUntil([&] { return hall->relay(3); }, kWaitMs));
    const HttpAnswer a =
        call(post("/api/schedules/Porch", R"({"relay":"hall:8","at":"07:00","action":"on"})"));
    QCOMPARE(a.status, 503);
    QCOMPARE(get("/api/devices/hall").status, 200);
}

// Scenes and interlock groups made from the API are listed beside the config's, hold at once
// (an interlock for a command from the web) and are still there, and in force, after a restart;
// deleted, they are gone.
void tst_bridge_schedule::scenesAndInterlocksFromTheApiKeptAcrossARestart()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    const QByteArray config = "[scene:Evening]\nset = hall:1 on\n"
                              "[interlock:Motor]\nrelays = hall:1, hall:2\n";
    QVERIFY(startService(config));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^yard .*: online$")));
    HttpAnswer a = call(post("/api/scenes/Night", R"({"set":[{"device":"hall","relay":5,)"
                                                  R"("state":"on"},{"device":"yard","relay":6,)"
                                                  R"("state":"on"}]})"));
    QCOMPARE(a.status, 200);
    a = call(post("/api/interlocks/Pumps", R"({"relays":["hall:3","yard:3"]})"));
    QCOMPARE(a.status, 200);
    QCOMPARE(listed("scenes").size(), 2);
    QCOMPARE(listed("scenes").at(1)[QStringLiteral("from")].toString(), QStringLiteral("page"));
    QCOMPARE(listed("interlocks").size(), 2);

    // The new group holds for a command from the web at once: the other relay goes off first.
    QCOMPARE(relayCommand("yard", 3, "on").status, 200);
    QCOMPARE(relayCommand("hall", 3, "on").status, 200);
    QVERIFY(hall->relay(3));
    QVERIFY(!yard->relay(3));
    QCOMPARE(bridge->countLog(QStringLiteral("^yard .*: relay 3 OFF: confirmed")), 1);

    QVERIFY(restartService(config));
    QCOMPARE(listed("scenes").size(), 2);
    QCOMPARE(listed("interlocks").size(), 2);
    a = call(post("/api/scenes/Night", R"({"apply":true})"));
    QCOMPARE(a.status, 200);
    QVERIFY2(a.object()[QStringLiteral("confirmed")].toBool(), a.body.c_str());
    QCOMPARE(a.object()[QStringLiteral("results")].toArray().size(), 2);
    QVERIFY(hall->relay(5) && yard->relay(6));
    QCOMPARE(relayCommand("yard", 3, "on").status, 200);
    QVERIFY(!hall->relay(3));

    QCOMPARE(call(post("/api/scenes/Night", R"({"delete":true})")).status, 200);
    QCOMPARE(call(post("/api/interlocks/Pumps", R"({"delete":true})")).status, 200);
    QCOMPARE(call(post("/api/scenes/Night", "")).status, 404);
    QCOMPARE(listed("interlocks").size(), 1);
    QCOMPARE(relayCommand("hall", 3, "on").status, 200);
    QVERIFY(hall->relay(3) && yard->relay(3));
}

// A bad body changes nothing and its 400 names the field; a name of the config's is a 409.
void tst_bridge_schedule::badAutomationBodies_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("field");
    const auto row = [](const char *name, const char *path, const char *body, int status,
                        const char *field) {
        QTest::newRow(name) << QByteArray(path) << QByteArray(body) << status
                            << QString::fromUtf8(field);
    };
    // Scenes.
    row("scene: no steps", "/api/scenes/S", R"({"set":[]})", 400, "set");
    row("scene: unknown device", "/api/scenes/S",
        R"({"set":[{"device":"hall","relay":1,"state":"on"},{"device":"attic","relay":1,"state":"on"}]})",
        400, "set[1].device");
    row("scene: relay out of range", "/api/scenes/S",
        R"({"set":[{"device":"hall","relay":13,"state":"on"}]})", 400, "set[0].relay");
    row("scene: relay no number", "/api/scenes/S",
        R"({"set":[{"device":"hall","relay":"1","state":"on"}]})", 400, "set[0].relay");
    row("scene: bad state", "/api/scenes/S",
        R"({"set":[{"device":"hall","relay":1,"state":"up"}]})", 400, "set[0].state");
    row("scene: a relay twice", "/api/scenes/S",
        R"({"set":[{"device":"hall","relay":1,"state":"on"},{"device":"hall","relay":1,"state":"off"}]})",
        400, "set[1].relay");
    row("scene: unknown field", "/api/scenes/S", R"({"set":[],"colour":1})", 400, "colour");
    row("scene: blank name", "/api/scenes/%20",
        R"({"set":[{"device":"hall","relay":1,"state":"on"}]})", 400, "name");
    QTest::newRow("scene: name too long")
        << "/api/scenes/" + QByteArray(81, 'n')
        << QByteArray(R"({"set":[{"device":"hall","relay":1,"state":"on"}]})") << 400 << "name";
    row("scene: the config's", "/api/scenes/Evening",
        R"({"set":[{"device":"hall","relay":1,"state":"on"}]})", 409, "");
    row("scene: delete unknown", "/api/scenes/S", R"({"delete":true})", 404, "");
    // Interlock groups.
    row("interlock: one relay", "/api/interlocks/I", R"({"relays":["hall:3"]})", 400, "relays");
    row("interlock: relay in two groups", "/api/interlocks/I", R"({"relays":["hall:3","hall:2"]})",
        400, "relays[1]");
    row("interlock: unknown device", "/api/interlocks/I", R"({"relays":["hall:3","attic:1"]})", 400,
        "relays[1]");
    row("interlock: no DEVICE:N", "/api/interlocks/I", R"({"relays":["hall:3","hall"]})", 400,
        "relays[1]");
    row("interlock: relays no list", "/api/interlocks/I", R"({"relays":"hall:3,hall:4"})", 400,
        "relays");
    row("interlock: the config's", "/api/interlocks/Motor", R"({"relays":["hall:3","hall:4"]})",
        409, "");
    // A schedule may apply a scene in force only.
    row("schedule: no such scene", "/api/schedules/D", R"({"scene":"Nope","at":"18:00"})", 400,
        "scene");
    // An import is all or nothing: one bad entry, and the good ones before it are not taken.
    row("import: bad relay", "/api/automation/import",
        R"({"scenes":[{"name":"A","set":[{"device":"hall","relay":4,"state":"on"}]},)"
        R"({"name":"B","set":[{"device":"hall","relay":99,"state":"on"}]}]})",
        400, "scenes[1].set[0].relay");
    row("import: a name twice", "/api/automation/import",
        R"({"interlocks":[{"name":"A","relays":["hall:5","hall:6"]},)"
        R"({"name":"A","relays":["hall:7","hall:8"]}]})",
        400, "interlocks[1].name");
    row("import: groups overlap", "/api/automation/import",
        R"({"interlocks":[{"name":"A","relays":["hall:5","hall:6"]},)"
        R"({"name":"B","relays":["hall:6","hall:8"]}]})",
        400, "interlocks[1].relays[0]");
    row("import: bad schedule", "/api/automation/import",
        R"({"schedules":[{"name":"P","relay":"hall:8","at":"noon","action":"on"}]})", 400,
        "schedules[0].at");
    row("import: a scene left out that a schedule applies", "/api/automation/import",
        R"({"scenes":[]})", 400, "scenes");
    row("import: unknown kind", "/api/automation/import", R"({"rules":[]})", 400, "rules");
    row("import: no JSON", "/api/automation/import", "scenes", 400, "");
}

void tst_bridge_schedule::badAutomationBodies()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, field);
    if (!bridge) {
        setClock(berlin(2026, 6, 15, 12, 0, 0));
        QVERIFY(startService("[scene:Evening]\nset = hall:1 on\n"
                             "[interlock:Motor]\nrelays = hall:1, hall:2\n"));
        // What is there before: a scene and a schedule applying it.
        QCOMPARE(call(post("/api/scenes/Kept", R"({"set":[{"device":"yard","relay":1,)"
                                               R"("state":"on"}]})"))
                     .status,
                 200);
        QCOMPARE(call(post("/api/schedules/Dusk", R"({"scene":"Kept","at":"18:00"})")).status, 200);
    }
    const QByteArray before = QByteArray::fromStdString(get("/api/automation/export").body);
    const HttpAnswer a = call(post(path.toStdString(), body.toStdString()));
    QCOMPARE(a.status, status);
    if (status == 400) {
        QCOMPARE(a.object()[QStringLiteral("code")].toString(), QStringLiteral("bad_request"));
        QCOMPARE(a.object()[QStringLiteral("field")].toString(), field);
    }
    QCOMPARE(QByteArray::fromStdString(get("/api/automation/export").body), before);
    QCOMPARE(listed("interlocks").size(), 1);
}

// One-shot timers are kept across a restart: one that fell while the service was away is
// applied at the start within catch_up, one older than that is dropped and said so.
void tst_bridge_schedule::timersKeptAcrossARestart()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    const QByteArray schedule = "catch_up = 30min\n";
    QVERIFY(startService({}, schedule));
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QCOMPARE(call(post("/api/timers/hall/relays/4", R"({"state":"on","in_s":3000})")).status, 200);
    QCOMPARE(call(post("/api/timers/hall/relays/5", R"({"state":"on","in_s":60})")).status, 200);
    QCOMPARE(call(post("/api/timers/hall/relays/6", R"({"state":"on","in_s":86400})")).status, 200);
    QVERIFY(restartService({}, schedule, berlin(2026, 6, 15, 13, 0, 0))); // an hour away
    QVERIFY(bridge->waitForLog(
        QStringLiteral("^timer: hall:5 on at 2026-06-15T12:01:\\d\\d.* longer ago than catch_up; "
                       "dropped")));
    QVERIFY(sim::waitUntil([&] { return hall->relay(4); }, kWaitMs));
    QVERIFY(bridge->waitForLog(QStringLiteral("user=\"timer\" .*what=\"relay 4 on\"")));
    QVERIFY(!hall->relay(5));
    const QJsonArray timers = listed("timers");
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers[0][QStringLiteral("relay")].toInt(), 6);
    const qint64 at = qint64(timers[0][QStringLiteral("at")].toDouble());
    const qint64 set = berlin(2026, 6, 16, 12, 0, 0).toMSecsSinceEpoch();
    QVERIFY2(at >= set && at < set + 30000, qPrintable(QString::number(at - set)));
}

// A schedule's last run is listed, and still known after a restart.
void tst_bridge_schedule::lastRunKeptAndListed()
{
    setClock(berlin(2026, 6, 15, 6, 29, 58));
    const QByteArray config = "[schedule:Morning]\nrelay = hall:3\nat = 06:30\naction = on\n";
    QVERIFY(startService(config));
    QVERIFY(listed("schedules").at(0)[QStringLiteral("last_run")].isNull());
    QVERIFY(sim::waitUntil([&] { return hall->relay(3); }, kWaitMs));
    const qint64 due = berlin(2026, 6, 15, 6, 30, 0).toMSecsSinceEpoch();
    const qint64 ran = qint64(listed("schedules").at(0)[QStringLiteral("last_run")].toDouble());
    QVERIFY2(ran >= due - 1000 && ran < due + 10000, qPrintable(QString::number(ran - due)));
    // Back beyond catch_up, so that nothing runs at the start: the time read is the stored one.
    QVERIFY(restartService(config, {}, berlin(2026, 6, 15, 19, 0, 0)));
    QCOMPARE(qint64(listed("schedules").at(0)[QStringLiteral("last_run")].toDouble()), ran);
}

// The export holds what the API made, not the config's; imported into a service that has
// other things, it replaces them, and the export reads the same again.
void tst_bridge_schedule::exportThenImport()
{
    setClock(berlin(2026, 6, 15, 12, 0, 0));
    QVERIFY(startService("[scene:Evening]\nset = hall:1 on\n"));
    QCOMPARE(call(post("/api/scenes/Night", R"({"set":[{"device":"yard","relay":2,)"
                                            R"("state":"off"}]})"))
                 .status,
             200);
    QCOMPARE(call(post("/api/interlocks/Gate", R"({"relays":["hall:7","yard:7"]})")).status, 200);
    QCOMPARE(call(post("/api/schedules/Dusk",
                       R"({"scene":"Night","at":"sunset","days":["sat"],"enabled":false})"))
                 .status,
             200);
    const HttpAnswer exported = get("/api/automation/export");
    QCOMPARE(exported.status, 200);
    const QJsonObject doc = exported.object();
    QCOMPARE(doc[QStringLiteral("scenes")].toArray().size(), 1); // not the config's
    QCOMPARE(doc[QStringLiteral("schedules")].toArray()[0][QStringLiteral("name")].toString(),
             QStringLiteral("Dusk"));

    // Something else in their place, then the document back.
    QCOMPARE(call(post("/api/automation/import",
                       R"({"schedules":[],"scenes":[],"interlocks":[{"name":"Other",)"
                       R"("relays":["hall:9","hall:10"]}]})"))
                 .status,
             200);
    QCOMPARE(listed("scenes").size(), 1);
    QCOMPARE(listed("schedules").size(), 0);
    const HttpAnswer a = call(post("/api/automation/import", exported.body));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.object()[QStringLiteral("scenes")].toInt(), 1);
    QCOMPARE(get("/api/automation/export").body, exported.body);
    QCOMPARE(listed("interlocks").at(0)[QStringLiteral("name")].toString(), QStringLiteral("Gate"));
    QCOMPARE(relayCommand("yard", 7, "on").status, 200);
    QCOMPARE(relayCommand("hall", 7, "on").status, 200);
    QVERIFY(!yard->relay(7));
}

QTEST_GUILESS_MAIN(tst_bridge_schedule)
#include "tst_bridge_schedule.moc"
