// The quessa-bridge program with the real broker, judged through mosquitto_sub and
// mosquitto_pub, with simulated boards and modules on loopback as its devices.
#include "BridgeProcess.h"
#include "Broker.h"
#include "Device.h"
#include "RelayBoard.h"
#include "WifiIoModule.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

using namespace brokertest;
using bridgetest::BridgeProcess;

namespace
{

constexpr int kPollMs = 200; // a fast poll keeps the test short; the rules do not change
constexpr int kWaitMs = 15000;

QByteArray mqttSection(const Broker &broker)
{
    return "[mqtt]\nhost = 127.0.0.1\nport = " + QByteArray::number(broker.port()) +
           "\nclient_id = tst-bridge\n";
}

// The web panel is off: these tests are about MQTT, and two bridges may run at once. A device
// shows offline as soon as it is down, unless extra says otherwise.
QByteArray bridgeSection(int searchInterval = 0, const QByteArray &extra = {})
{
    return "[web]\nlisten =\n[bridge]\npoll_interval = " + QByteArray::number(kPollMs) +
           "\nsearch_interval = " + QByteArray::number(searchInterval) + "\n" +
           (extra.contains("offline_delay") ? QByteArray() : "offline_delay = 0\n") + extra;
}

QByteArray boardSection(const QByteArray &id, const sim::Device &device,
                        const QByteArray &extra = {})
{
    return "[board:" + id + "]\naddress = " + device.address().toString().toLatin1() +
           "\nport = " + QByteArray::number(device.tcpPort()) + "\n" + extra;
}

QByteArray moduleSection(const QByteArray &id, const sim::Device &device)
{
    return "[module:" + id + "]\naddress = " + device.address().toString().toLatin1() +
           "\nport = " + QByteArray::number(device.tcpPort()) + "\n";
}

int framesLike(const sim::Device &device, const QByteArray &frame)
{
    return int(device.received().count(frame));
}

} // namespace

class tst_bridge : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void discoveryFromSearch();
    void namesFromTheLanAreEscaped();
    void stateAfterFirstPoll();
    void confirmedSwitching();
    void boardAnswersTheOtherState();
    void burstEndsWithTheLastCommand();
    void noiseCountIsABadReply();
    void unknownPayloadsAndIds();
    void retainedCommandsAreOld();
    void silentBoardAndBack();
    void droppedLinkAndBack();
    void refusingBoard();
    void deadBoardLogsOnceWhileDown();
    void refusingModule();
    void brokerRestart();
    void sigtermPublishesOffline();
    void sighupReloads();
    void repeatedSigtermStillEndsCleanly();
    void lastWillWhenKilled();
    void module();
    void badConfigStopsAtStart();
    void passwordFromFile();
    void secondBridgeOnAHeldBaseTopic();
    void secondBridgeStartedWhileTheBrokerIsAway();
    void restartAfterACrashIsNotBlocked();
    void defaultClientIdsDoNotCollide();
    void sameClientIdTwice();
    void notABoard();
    void flappingBoardStaysOnline();
    void leftoversAreRemovedAtStart();
    void aFoundBoardWithANewAddress();
    void modeButtonsFromTheStart();
    void devicesRunBeforeTheBroker();
    void twoBoardsWithOneMac();

  private:
    // A broker, its subscriber on everything, and one board "hall" (12 relays, 1 and 5 on).
    bool startWithBoard(const QByteArray &boardExtra = {});
    // The bridge on `board` ("hall") as the test made it, without waiting for anything.
    bool startBridge(const QByteArray &boardExtra = {});

    std::unique_ptr<Broker> broker;
    std::unique_ptr<Subscriber> sub;
    std::unique_ptr<BridgeProcess> bridge;
    std::unique_ptr<sim::RelayBoard> board;
};

void tst_bridge::init()
{
    broker = std::make_unique<Broker>();
    QString error;
    QVERIFY2(broker->start(&error), qPrintable(error));
    sub = std::make_unique<Subscriber>(*broker);
    QVERIFY2(sub->start(&error), qPrintable(error));
    bridge = std::make_unique<BridgeProcess>();
}

void tst_bridge::cleanup()
{
    if (QTest::currentTestFailed() && bridge)
        qWarning().noquote() << "bridge log:\n" << bridge->log();
    bridge.reset();
    sub.reset();
    broker.reset();
    board.reset();
}

bool tst_bridge::startBridge(const QByteArray &boardExtra)
{
    QString error;
    if (!bridge->start(mqttSection(*broker) + bridgeSection() +
                           boardSection("hall", *board, boardExtra),
                       &error)) {
        qWarning() << error;
        return false;
    }
    return true;
}

bool tst_bridge::startWithBoard(const QByteArray &boardExtra)
{
    board = std::make_unique<sim::RelayBoard>();
    board->setName("Hall");
    board->setRelay(1, true);
    board->setRelay(5, true);
    board->setVoltage(230);
    if (!board->start() || !startBridge(boardExtra)) return false;
    return sub->waitForLast(QStringLiteral("quessa/hall/status"), "online") &&
           sub->waitFor(QStringLiteral("quessa/hall/relay/12"));
}

void tst_bridge::discoveryFromSearch()
{
    // Two boards on one search port, one of them also named in the config (with relay names).
    sim::RelayBoard big, small;
    big.setName("Workshop");
    big.setAddress(QHostAddress("127.0.0.2"));
    QVERIFY2(big.start(), qPrintable(big.errorString()));
    small.setName("Pumps");
    small.setRelayCount(4);
    small.setVersion(260);
    small.setAddress(QHostAddress("127.0.0.3"));
    small.setTcpPort(big.tcpPort()); // the search gives addresses; the port is the bridge's setting
    small.setDiscoveryPort(big.discoveryPort());
    QVERIFY2(small.start(), qPrintable(small.errorString()));

    QString error;
    const QByteArray config =
        mqttSection(*broker) +
        bridgeSection(600, "search_to = 127.255.255.255\nsearch_port = " +
                               QByteArray::number(big.discoveryPort()) +
                               "\nboard_port = " + QByteArray::number(big.tcpPort()) +
                               "\nmodule_search_port = " + QByteArray::number(freeLoopbackPort()) +
                               "\n") +
        boardSection("workshop", big, "relay_names = Pump, , Gate\n");
    QVERIFY2(bridge->start(config, &error), qPrintable(error));

    const QString smallId = QStringLiteral("127_0_0_3");
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/%1/status").arg(smallId), "online"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/workshop/status"), "online"));
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/workshop_relay_12/config")));
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/%1_relay_4/config").arg(smallId)));
    // The fixed board was found by the search too: it is not a second device.
    QVERIFY(sub->below(QStringLiteral("quessa/127_0_0_2")).isEmpty());

    struct Expect {
        QString id;
        int relays;
        QString name;
        QString version;
        QString identity;
        QString mac;
    };
    for (const Expect &e :
         {Expect{"workshop", 12, "Workshop", "258", "workshop", "02:00:00:00:00:02"},
          Expect{smallId, 4, "Pumps", "260", "020000000003", "02:00:00:00:00:03"}}) {
        int switches = 0;
        for (const Message &m : sub->below(QStringLiteral("homeassistant/switch"))) {
            if (!m.topic.startsWith(QStringLiteral("homeassistant/switch/%1_").arg(e.id))) continue;
            QJsonParseError parseError;
            const QJsonObject c = QJsonDocument::fromJson(m.payload, &parseError).object();
            QCOMPARE(parseError.error, QJsonParseError::NoError);
            const QJsonObject device = c.value("device").toObject();
            QCOMPARE(device.value("name").toString(), e.name);
            QCOMPARE(device.value("sw_version").toString(), e.version);
            QCOMPARE(device.value("model").toString(),
                     QStringLiteral("Relay board, %1 relays").arg(e.relays));
            // The found board is known by its MAC, the configured one by its ID; both tell
            // their MAC as a connection.
            QVERIFY(c.value("unique_id")
                        .toString()
                        .startsWith(QStringLiteral("quessa_%1_").arg(e.identity)));
            QCOMPARE(device.value("identifiers").toArray(),
                     QJsonArray{QStringLiteral("quessa_") + e.identity});
            QCOMPARE(device.value("connections").toArray(), (QJsonArray{QJsonArray{"mac", e.mac}}));
            QCOMPARE(c.value("availability").toArray().size(), 2);
            QCOMPARE(c.value("availability").toArray()[1].toObject().value("topic").toString(),
                     QStringLiteral("quessa/%1/status").arg(e.id));
            ++switches;
        }
        // The last config wins on the broker: count distinct topics.
        QSet<QString> topics;
        for (const Message &m : sub->below(QStringLiteral("homeassistant/switch")))
            if (m.topic.startsWith(QStringLiteral("homeassistant/switch/%1_").arg(e.id)))
                topics.insert(m.topic);
        QCOMPARE(topics.size(), e.relays); // Bypass only once a board reports it
        QVERIFY(switches >= e.relays);
    }
    const QJsonObject relay1 =
        QJsonDocument::fromJson(
            sub->last(QStringLiteral("homeassistant/switch/workshop_relay_1/config")))
            .object();
    QCOMPARE(relay1.value("name").toString(), QStringLiteral("Pump"));
    QCOMPARE(relay1.value("command_topic").toString(),
             QStringLiteral("quessa/workshop/relay/1/set"));
    const QJsonObject relay2 =
        QJsonDocument::fromJson(
            sub->last(QStringLiteral("homeassistant/switch/workshop_relay_2/config")))
            .object();
    QCOMPARE(relay2.value("name").toString(), QStringLiteral("Relay 2"));
    QVERIFY(
        sub->last(QStringLiteral("homeassistant/switch/%1_relay_5/config").arg(smallId)).isNull());

    // A late subscriber gets it all from the broker: retained.
    Subscriber late(*broker, {QStringLiteral("homeassistant/#")});
    QVERIFY2(late.start(&error), qPrintable(error));
    QVERIFY(late.waitFor(QStringLiteral("homeassistant/switch/workshop_relay_12/config")));
    for (const Message &m : late.messages())
        QVERIFY(m.retained || m.topic.startsWith("brokertest/"));
}

void tst_bridge::namesFromTheLanAreEscaped()
{
    // A name that would start a line of its own and clear the terminal.
    sim::RelayBoard forger;
    forger.setName("\r\nFORGED\x1b[2J");
    forger.setAddress(QHostAddress("127.0.0.4"));
    QVERIFY2(forger.start(), qPrintable(forger.errorString()));
    QString error;
    QVERIFY2(bridge->start(
                 mqttSection(*broker) +
                     bridgeSection(
                         600, "search_to = 127.255.255.255\nsearch_port = " +
                                  QByteArray::number(forger.discoveryPort()) + "\nboard_port = " +
                                  QByteArray::number(forger.tcpPort()) + "\nmodule_search_port = " +
                                  QByteArray::number(freeLoopbackPort()) + "\n"),
                 &error),
             qPrintable(error));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("^found board 127_0_0_4 '\\\\r\\\\nFORGED\\\\x1B\\[2J' at 127.0.0.4$")));
    const QString log = bridge->log();
    QVERIFY(!log.contains(QChar(0x1b)));
    QVERIFY(!log.contains(u'\r'));
    QVERIFY(!QRegularExpression(QStringLiteral("^FORGED"), QRegularExpression::MultilineOption)
                 .match(log)
                 .hasMatch());
}

void tst_bridge::stateAfterFirstPoll()
{
    QVERIFY(startWithBoard());
    for (int n = 1; n <= 12; ++n)
        QCOMPARE(sub->last(QStringLiteral("quessa/hall/relay/%1").arg(n)),
                 QByteArray(n == 1 || n == 5 ? "ON" : "OFF"));
    QCOMPARE(sub->last(QStringLiteral("quessa/bridge/status")), QByteArray("online"));
    const QJsonObject info =
        QJsonDocument::fromJson(sub->last(QStringLiteral("quessa/hall/info"))).object();
    QCOMPARE(info.value("address").toString(), QStringLiteral("127.0.0.2"));
    QCOMPARE(info.value("port").toInt(), board->tcpPort());
    QCOMPARE(info.value("relay_count").toInt(), 12);
    QCOMPARE(info.value("name").toString(), QStringLiteral("hall")); // no name given, no search
    // Bypass and voltage appear once the board tells them, never before; so do their entities,
    // which would otherwise wait for ever for a state from a board that never reports one.
    const QString voltageConfig = QStringLiteral("homeassistant/sensor/hall_voltage/config");
    const QString bypassConfig = QStringLiteral("homeassistant/switch/hall_bypass/config");
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/hall_relay_12/config")));
    QVERIFY(sub->last(QStringLiteral("quessa/hall/bypass")).isNull());
    QVERIFY(sub->last(QStringLiteral("quessa/hall/voltage")).isNull());
    QVERIFY(sub->last(voltageConfig).isNull());
    QVERIFY(sub->last(bypassConfig).isNull());
    board->sendVoltage(231);
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/voltage"), "231"));
    QVERIFY(sub->waitFor(voltageConfig));
    QVERIFY(sub->last(bypassConfig).isNull());
    QCOMPARE(
        QJsonDocument::fromJson(sub->last(voltageConfig)).object().value("state_topic").toString(),
        QStringLiteral("quessa/hall/voltage"));
    // Each state is published once; later polls with the same answer publish nothing.
    const int before = sub->count(QStringLiteral("quessa/hall/relay/1"));
    QVERIFY(board->waitForReceived(board->received().size() + 3));
    QCOMPARE(sub->count(QStringLiteral("quessa/hall/relay/1")), before);
    QCOMPARE(before, 1);
}

void tst_bridge::confirmedSwitching()
{
    QVERIFY(startWithBoard());
    const QByteArray switch3 = QByteArray::fromHex("0303");
    // ON to a relay that is off: one 03 on the wire, then ON as the board reported it.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/3"), "ON"));
    QVERIFY(bridge->waitForLog(QStringLiteral("hall .*relay 3 ON: confirmed")));
    QCOMPARE(framesLike(*board, switch3), 1);
    QVERIFY(board->relay(3));

    // ON to a relay that is on: no 03 at all.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/1/set"), "ON"));
    QVERIFY(bridge->waitForLog(QStringLiteral("relay 1 ON: already so, nothing sent")));
    QCOMPARE(framesLike(*board, QByteArray::fromHex("0301")), 0);

    // TOGGLE, OFF, bypass and all.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "TOGGLE"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/3"), "OFF"));
    QCOMPARE(framesLike(*board, switch3), 2);
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/bypass/set"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/bypass"), "ON"));
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/hall_bypass/config")));
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/all/set"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/12"), "ON"));
    QCOMPARE(framesLike(*board, QByteArray::fromHex("05")), 1);
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/all/set"), "OFF"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/1"), "OFF"));
    QCOMPARE(framesLike(*board, QByteArray::fromHex("04")), 1);

    // A relay the board does not have: nothing sent, one line.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/13/set"), "ON"));
    QVERIFY(bridge->waitForLog(QStringLiteral("relay 13 ON ignored")));
    QCOMPARE(framesLike(*board, QByteArray::fromHex("030d")), 0);
}

void tst_bridge::boardAnswersTheOtherState()
{
    QVERIFY(startWithBoard());
    // The board answers relay 2's switch with "off", and its status keeps saying off.
    board->overrideReply(QByteArray::fromHex("0302"), QByteArray::fromHex("830200"));
    board->overrideReply(QByteArray::fromHex("0a"), QByteArray::fromHex("8a1100"));
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/2/set"), "ON"));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("relay 2 ON failed: relay 2 not switched on: the board reports it off")));
    // Never a second toggle, never an ON the board did not report.
    QVERIFY(board->waitForReceived(board->received().size() + 3));
    QCOMPARE(framesLike(*board, QByteArray::fromHex("0302")), 1);
    QCOMPARE(sub->payloads(QStringLiteral("quessa/hall/relay/2")), QList<QByteArray>{"OFF"});
}

void tst_bridge::burstEndsWithTheLastCommand()
{
    QVERIFY(startWithBoard());
    board->setReplyDelay(50);
    // 1,000 alternating commands on one connection, as fast as the client sends them, the
    // last one OFF; relay 3 is off before.
    QList<QByteArray> words;
    for (int i = 0; i < 1000; ++i)
        words.append(i % 2 ? "OFF" : "ON");
    QVERIFY(publishLines(*broker, QStringLiteral("quessa/hall/relay/3/set"), words));
    // Commands run in their order of arrival: once a later one for another relay is done, the
    // burst is over.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/4/set"), "ON"));
    QVERIFY(bridge->waitForLog(QStringLiteral("relay 4 ON: confirmed"), 30000));
    // Every command is accounted for: run (one line each) or dropped for a newer one (counted
    // in a few summary lines); never refused. Two publishers' messages may reach the service
    // in either order, so the burst's last ones may still come after relay 4's.
    int run = 0, toggled = 0, dropped = 0, summaries = 0;
    const QRegularExpression summary(QStringLiteral("(\\d+) commands? dropped for newer"));
    const auto account = [&] {
        run = bridge->countLog(QStringLiteral("relay 3 (ON|OFF): "));
        toggled = bridge->countLog(QStringLiteral("relay 3 (ON|OFF): confirmed"));
        dropped = summaries = 0;
        for (auto it = summary.globalMatch(bridge->log()); it.hasNext(); ++summaries)
            dropped += it.next().captured(1).toInt();
        return run + dropped;
    };
    QTRY_COMPARE_WITH_TIMEOUT(account(), 1000, 30000);
    QVERIFY(!board->relay(3));
    QCOMPARE(sub->last(QStringLiteral("quessa/hall/relay/3")), QByteArray("OFF"));
    QVERIFY2(summaries <= run, qPrintable(bridge->log()));
    QVERIFY2(run < 50, qPrintable(QString::number(run)));
    QCOMPARE(bridge->countLog(QStringLiteral("refused|failed")), 0);
    // One toggle per command that found the relay the other way, never a second one.
    QCOMPARE(framesLike(*board, QByteArray::fromHex("0303")), toggled);
}

void tst_bridge::noiseCountIsABadReply()
{
    board = std::make_unique<sim::RelayBoard>();
    board->setRelayCount(31);
    QVERIFY(board->start());
    QVERIFY(startBridge());
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("hall .*bad reply FE 1F ignored: relay count 31 is not 1 to 12")));
    // A few polls later: no model with 31 relays, no relay entity, no count in the info; and
    // the same bad reply to every count query is one line, not one a poll.
    QVERIFY(board->waitForReceived(board->received().size() + 6));
    QCOMPARE(bridge->countLog(QStringLiteral("bad reply FE 1F")), 1);
    QVERIFY(sub->below(QStringLiteral("homeassistant/switch/hall_relay")).isEmpty());
    for (const Message &m : sub->below(QStringLiteral("homeassistant")))
        QVERIFY2(!m.payload.contains("31 relays"), m.payload.constData());
    const QJsonObject info =
        QJsonDocument::fromJson(sub->last(QStringLiteral("quessa/hall/info"))).object();
    QVERIFY(info.value("relay_count").isNull());
}

void tst_bridge::unknownPayloadsAndIds()
{
    QVERIFY(startWithBoard());
    const int frames = int(board->received().size());
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "MAYBE"));
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "on"));
    QVERIFY(publish(*broker, QStringLiteral("quessa/cellar/relay/3/set"), "ON"));
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/all/set"), "TOGGLE"));
    QVERIFY(bridge->waitForLog(QStringLiteral("all TOGGLE ignored")));
    QCOMPARE(bridge->countLog(QStringLiteral(
                 "^ignored: quessa/hall/relay/3/set: payload 'MAYBE' is not ON, OFF or TOGGLE$")),
             1);
    QCOMPARE(bridge->countLog(QStringLiteral("^ignored: quessa/hall/relay/3/set: payload 'on'")),
             1);
    QCOMPARE(bridge->countLog(
                 QStringLiteral("^ignored: quessa/cellar/relay/3/set: no device with ID cellar$")),
             1);
    QVERIFY(!board->relay(3));
    for (qsizetype i = frames; i < board->received().size(); ++i)
        QCOMPARE(board->received()[i].at(0), char(0x0A)); // polls only
    QCOMPARE(sub->last(QStringLiteral("quessa/hall/relay/3")), QByteArray("OFF"));
    QVERIFY(bridge->process().state() == QProcess::Running);
}

void tst_bridge::retainedCommandsAreOld()
{
    // Left on the broker by someone before the bridge started: not a command for now.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "ON", true));
    QVERIFY(startWithBoard());
    QVERIFY(bridge->waitForLog(
        QStringLiteral("^ignored: quessa/hall/relay/3/set: a retained command is an old one$")));
    QVERIFY(board->waitForReceived(int(board->received().size()) + 2));
    QCOMPARE(framesLike(*board, QByteArray::fromHex("0303")), 0);
    QCOMPARE(sub->last(QStringLiteral("quessa/hall/relay/3")), QByteArray("OFF"));
    // The same topic published live is a command.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "ON", true));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/3"), "ON"));
}

void tst_bridge::silentBoardAndBack()
{
    QVERIFY(startWithBoard());
    board->overrideAllReplies(QByteArray()); // link up, no answers
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "offline"));
    QVERIFY(bridge->waitForLog(QStringLiteral("hall .*offline: no answer to 3 polls")));
    QCOMPARE(sub->last(QStringLiteral("quessa/bridge/status")), QByteArray("online"));
    board->clearReplyOverrides();
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online", 20000));
}

void tst_bridge::droppedLinkAndBack()
{
    // A slow poll here, so that noticing the drop at once and noticing it only through
    // unanswered polls lie far apart.
    constexpr int kSlowPollMs = 2000;
    board = std::make_unique<sim::RelayBoard>();
    board->setRelay(1, true);
    QVERIFY(board->start());
    QString error;
    QVERIFY2(
        bridge->start(mqttSection(*broker) +
                          "[bridge]\nsearch_interval = 0\noffline_delay = 0\npoll_interval = " +
                          QByteArray::number(kSlowPollMs) + "\n" + boardSection("hall", *board),
                      &error),
        qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/1"), "ON"));
    const int connections = board->connectionCount();
    board->setRelay(7, true); // changes while the link is down show after the reconnect
    QElapsedTimer dropped;
    dropped.start();
    board->dropConnections();
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "offline"));
    // Within one poll interval and the 200 ms wait (and slack for a loaded machine).
    QVERIFY2(dropped.elapsed() < kSlowPollMs + 200 + 1000,
             qPrintable(QString::number(dropped.elapsed())));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("hall .*link down: link closed; next attempt in 1000 ms")));
    QVERIFY(board->waitForConnection(connections + 1, 10000));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/7"), "ON"));
    // A fresh state: the relay count was asked again on the new link.
    QCOMPARE(framesLike(*board, QByteArray::fromHex("7e")), 2);
}

void tst_bridge::refusingBoard()
{
    board = std::make_unique<sim::RelayBoard>();
    QVERIFY(board->start());
    board->setConnectMode(sim::ConnectMode::Refuse);
    QVERIFY(startBridge());
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "offline"));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("hall .*link down: connection refused; next attempt in 1000 ms")));
    QCOMPARE(bridge->countLog(QStringLiteral("online")), 0);
    QVERIFY(sub->last(QStringLiteral("quessa/hall/relay/1")).isNull());
    // Commands to it fail with one line and nothing else happens.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/1/set"), "ON"));
    QVERIFY(bridge->waitForLog(QStringLiteral("relay 1 ON failed: connection refused")));
    board->setConnectMode(sim::ConnectMode::Accept);
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online", 20000));
}

void tst_bridge::deadBoardLogsOnceWhileDown()
{
    // Every attempt reaches the board and is closed at once: each one is counted.
    board = std::make_unique<sim::RelayBoard>();
    board->setConnectMode(sim::ConnectMode::AcceptThenClose);
    QVERIFY(board->start());
    QVERIFY(startBridge());
    // Attempts 1 s, then 2 s apart.
    QVERIFY(board->waitForConnection(3, 20000));
    QCOMPARE(bridge->countLog(QStringLiteral("hall .*link down: link closed; next attempt in "
                                             "1000 ms \\(while it stays down, a line every 15 "
                                             "min\\)$")),
             1);
    // The first attempt's "link up" and its end, nothing of the later ones.
    QCOMPARE(bridge->countLog(QStringLiteral("hall .*link (down|up)")), 2);
    board->setConnectMode(sim::ConnectMode::Accept);
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online", 20000));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("hall .*online: back after \\d+ s down, [3-9] attempts failed$")));
    QCOMPARE(bridge->countLog(QStringLiteral("hall ")), 3);
}

void tst_bridge::refusingModule()
{
    // A module's refusal is told in the same words as a board's.
    sim::WifiIoModule module;
    module.setAddress(QHostAddress("127.0.1.2"));
    QVERIFY(module.start());
    module.setConnectMode(sim::ConnectMode::Refuse);
    QString error;
    QVERIFY2(
        bridge->start(mqttSection(*broker) + bridgeSection() + moduleSection("io", module), &error),
        qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/status"), "offline"));
    QVERIFY(bridge->waitForLog(
        QStringLiteral("io .*link down: connection refused; next attempt in 1000 ms")));
}

void tst_bridge::brokerRestart()
{
    QVERIFY(startWithBoard());
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/hall_relay_12/config")));
    QString error;
    sub.reset();
    QVERIFY2(broker->restart(&error), qPrintable(error)); // comes back empty
    QVERIFY(bridge->waitForLog(QStringLiteral("^mqtt: .*next attempt in 1000 ms")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^mqtt: connected"), 20000));
    sub = std::make_unique<Subscriber>(*broker);
    QVERIFY2(sub->start(&error), qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/bridge/status"), "online"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(sub->waitFor(QStringLiteral("quessa/hall/info")));
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/hall_relay_12/config")));
    for (int n = 1; n <= 12; ++n)
        QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/%1").arg(n),
                                 n == 1 || n == 5 ? "ON" : "OFF"));
    // And the bridge takes commands again.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/2/set"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/2"), "ON"));
}

void tst_bridge::sigtermPublishesOffline()
{
    sim::WifiIoModule module;
    module.setAddress(QHostAddress("127.0.1.2"));
    QVERIFY(module.start());
    board = std::make_unique<sim::RelayBoard>();
    QVERIFY(board->start());
    QString error;
    QVERIFY2(bridge->start(mqttSection(*broker) + bridgeSection() + boardSection("hall", *board) +
                               moduleSection("io", module),
                           &error),
             qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/status"), "online"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(board->openConnections() == 1 && module.openConnections() == 1);

    ::kill(pid_t(bridge->process().processId()), SIGTERM);
    QVERIFY(bridge->process().waitForFinished(10000));
    QCOMPARE(bridge->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge->process().exitCode(), 0);
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "offline"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/status"), "offline"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/bridge/status"), "offline"));
    QVERIFY(board->waitForDisconnected());
    QVERIFY(module.waitForDisconnected());
    // A clean goodbye: offline came from the bridge, not from its last will.
    QVERIFY(broker->log().contains(QStringLiteral("Received DISCONNECT from tst-bridge")));
}

// SIGHUP (systemctl reload) is no stop: new names and relay rules are taken at once, a config
// that does not read keeps the running one, and what needs a restart is said.
void tst_bridge::sighupReloads()
{
    QVERIFY(startWithBoard("name = Hall\nrelay_names = Pump\n"));
    const auto relay1Name = [this] {
        const QByteArray config =
            sub->last(QStringLiteral("homeassistant/switch/hall_relay_1/config"));
        return QJsonDocument::fromJson(config).object().value("name").toString();
    };
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/hall_relay_1/config")));
    QCOMPARE(relay1Name(), QStringLiteral("Pump"));
    const auto rewrite = [this](const QByteArray &mqttExtra, const QByteArray &boardExtra) {
        QFile file(bridge->configPath());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(mqttSection(*broker) + mqttExtra + bridgeSection() +
                          boardSection("hall", *board, boardExtra)) > 0;
    };
    const pid_t pid = pid_t(bridge->process().processId());

    QVERIFY(rewrite({}, "name = Cellar\nrelay_names = \"Well pump\", \"Light #2\"\nlocked = 2\n"));
    ::kill(pid, SIGHUP);
    QVERIFY(bridge->waitForLog(
        QStringLiteral("^reloaded: new names or relay rules for hall; nothing else changed$")));
    QTRY_COMPARE_WITH_TIMEOUT(relay1Name(), QStringLiteral("Well pump"), 10000);
    QVERIFY(sub->waitFor(QStringLiteral("quessa/hall/info")));
    QTRY_COMPARE_WITH_TIMEOUT(QJsonDocument::fromJson(sub->last(QStringLiteral("quessa/hall/info")))
                                  .object()
                                  .value("name")
                                  .toString(),
                              QStringLiteral("Cellar"), 10000);

    QVERIFY(
        rewrite("keepalive = 30\n", "name = Cellar\nrelay_names = \"Well pump\"\nlocked = 2\n"));
    ::kill(pid, SIGHUP);
    QVERIFY(bridge->waitForLog(QStringLiteral("^reloaded: new names or relay rules for hall; a "
                                              "restart takes what changed in \\[mqtt\\]$")));
    QVERIFY(rewrite("keepalive = soon\n", {}));
    ::kill(pid, SIGHUP);
    QVERIFY(bridge->waitForLog(
        QStringLiteral("^reload: .*:5: keepalive: 'soon' is not a whole number from 5 to 65535; "
                       "the running configuration stays$")));
    QCOMPARE(bridge->process().state(), QProcess::Running);
    QCOMPARE(sub->last(QStringLiteral("quessa/bridge/status")), QByteArray("online"));
    // And it still switches.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/3"), "ON"));
}

void tst_bridge::repeatedSigtermStillEndsCleanly()
{
    // A service manager or an impatient person may signal again while the bridge says goodbye:
    // it still ends with its own clean exit, not killed half-way. SIGTERM goes out every 100 us
    // from another thread until the bridge has ended, so some land in its last moments.
    QVERIFY(startWithBoard());
    QProcess &p = bridge->process();
    const pid_t pid = pid_t(p.processId());
    std::atomic<bool> ended{false};
    std::thread sender([pid, &ended] {
        while (!ended.load()) {
            ::kill(pid, SIGTERM); // a process that has ended stays a zombie until it is reaped
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(p.state(), QProcess::NotRunning, 10000);
    ended.store(true);
    sender.join();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/bridge/status"), "offline"));
    QVERIFY(broker->log().contains(QStringLiteral("Received DISCONNECT from tst-bridge")));
}

void tst_bridge::lastWillWhenKilled()
{
    QVERIFY(startWithBoard());
    bridge->process().kill(); // no chance to say goodbye
    QVERIFY(bridge->process().waitForFinished(10000));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/bridge/status"), "offline"));
}

void tst_bridge::module()
{
    sim::WifiIoModule module;
    module.setAddress(QHostAddress("127.0.1.2"));
    module.setName("Garden");
    module.setOutput(1, true);
    module.setInput(2, true);
    QVERIFY(module.start());
    QString error;
    QVERIFY2(
        bridge->start(mqttSection(*broker) + bridgeSection() + moduleSection("io", module), &error),
        qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/status"), "online"));
    QVERIFY(sub->waitFor(QStringLiteral("quessa/io/input/1")));
    // State after the first poll.
    for (int n = 1; n <= 5; ++n)
        QCOMPARE(sub->last(QStringLiteral("quessa/io/output/%1").arg(n)),
                 QByteArray(n == 1 ? "ON" : "OFF"));
    QCOMPARE(sub->last(QStringLiteral("quessa/io/input/1")), QByteArray("OFF"));
    QCOMPARE(sub->last(QStringLiteral("quessa/io/input/2")), QByteArray("ON"));
    // Discovery: five switches and two binary sensors.
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/io_output_5/config")));
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/binary_sensor/io_input_2/config")));
    const QJsonObject input =
        QJsonDocument::fromJson(
            sub->last(QStringLiteral("homeassistant/binary_sensor/io_input_2/config")))
            .object();
    QCOMPARE(input.value("state_topic").toString(), QStringLiteral("quessa/io/input/2"));
    QCOMPARE(input.value("device").toObject().value("model").toString(),
             QStringLiteral("Wi-Fi IO module"));

    // ON to an output that is off: one command, then ON as acknowledged.
    QVERIFY(publish(*broker, QStringLiteral("quessa/io/output/2/set"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/output/2"), "ON"));
    QVERIFY(bridge->waitForLog(QStringLiteral("output 2 ON: confirmed")));
    QCOMPARE(framesLike(module, "GPIO 6 OUT 1"), 1);
    // ON to an output that is on: nothing.
    QVERIFY(publish(*broker, QStringLiteral("quessa/io/output/1/set"), "ON"));
    QVERIFY(bridge->waitForLog(QStringLiteral("output 1 ON: already so, nothing sent")));
    QCOMPARE(framesLike(module, "GPIO 3 OUT 1"), 0);
    QVERIFY(publish(*broker, QStringLiteral("quessa/io/output/1/set"), "TOGGLE"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/output/1"), "OFF"));
    QVERIFY(publish(*broker, QStringLiteral("quessa/io/output/6/set"), "ON"));
    QVERIFY(publish(*broker, QStringLiteral("quessa/io/output/3/set"), "MAYBE"));
    QVERIFY(bridge->waitForLog(QStringLiteral("output 6 ON ignored")));
    QVERIFY(bridge->waitForLog(QStringLiteral("payload 'MAYBE' is not ON, OFF or TOGGLE")));
    // A module that answers with the other state: its acknowledgement decides.
    module.overrideReply("GPIO 5 OUT 1", "GPIO 5 OUT 0 OK");
    module.overrideReply("GPIO READ", module.stateReport()); // keeps reporting output 3 off
    QVERIFY(publish(*broker, QStringLiteral("quessa/io/output/3/set"), "ON"));
    QVERIFY(bridge->waitForLog(QStringLiteral("output 3 ON failed")));
    QCOMPARE(sub->payloads(QStringLiteral("quessa/io/output/3")), QList<QByteArray>{"OFF"});
    module.clearReplyOverrides();

    // Silent, then back.
    module.overrideAllReplies(QByteArray());
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/status"), "offline"));
    module.clearReplyOverrides();
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/status"), "online", 20000));
    // Dropped, then back.
    module.dropConnections();
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/status"), "offline"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/io/status"), "online", 20000));
}

void tst_bridge::badConfigStopsAtStart()
{
    QString error;
    QVERIFY2(bridge->start("[mqtt]\nport = 1883\n[bridge]\npoll_interval = soon\n", &error),
             qPrintable(error));
    QVERIFY(bridge->process().waitForFinished(10000));
    QCOMPARE(bridge->process().exitCode(), 2);
    QCOMPARE(bridge->log(),
             bridge->configPath() +
                 QStringLiteral(":4: poll_interval: 'soon' is not a whole number from 100 "
                                "to 3600000\n"));

    // A board may not take the ID of the bridge's own topics (<base>/bridge/status).
    BridgeProcess reserved;
    QVERIFY2(reserved.start(mqttSection(*broker) + bridgeSection() +
                                "[board:bridge]\naddress = 127.0.0.2\n",
                            &error),
             qPrintable(error));
    QVERIFY(reserved.process().waitForFinished(10000));
    QCOMPARE(reserved.process().exitCode(), 2);
    QCOMPARE(reserved.log(),
             reserved.configPath() +
                 QStringLiteral(":11: device ID 'bridge' is reserved: the "
                                "bridge's own topics are <base_topic>/bridge/...\n"));
}

// A broker that wants a password: the bridge reads it from password_file, and it appears
// neither on the command line nor in the log.
void tst_bridge::passwordFromFile()
{
    const QString password = QStringLiteral("s3cret-Pa55");
    Broker secured;
    QString error;
    QVERIFY2(secured.start({QStringLiteral("quessa"), password, false}, &error), qPrintable(error));
    Subscriber securedSub(secured, {QStringLiteral("quessa/#")});
    QVERIFY2(securedSub.start(&error), qPrintable(error));
    board = std::make_unique<sim::RelayBoard>();
    QVERIFY(board->start());
    QTemporaryDir secrets;
    QFile file(secrets.filePath(QStringLiteral("bridge.password")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(password.toUtf8() + "\n");
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY2(bridge->start(mqttSection(secured) +
                               "username = quessa\npassword_file = " + file.fileName().toUtf8() +
                               "\n" + bridgeSection() + boardSection("hall", *board),
                           &error),
             qPrintable(error));
    QVERIFY(securedSub.waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(!bridge->process().arguments().join(' ').contains(password));
    QVERIFY(!bridge->log().contains(password));

    // A wrong one is refused by the broker, said in one line, and tried again later.
    BridgeProcess wrong;
    QFile bad(secrets.filePath(QStringLiteral("wrong.password")));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("guess\n");
    bad.close();
    QVERIFY(bad.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY2(wrong.start(mqttSection(secured).replace("tst-bridge", "tst-bridge-2") +
                             "username = quessa\npassword_file = " + bad.fileName().toUtf8() +
                             "\n" + bridgeSection(),
                         &error),
             qPrintable(error));
    QVERIFY(wrong.waitForLog(QStringLiteral("^mqtt: .*refused: .*next attempt in 1000 ms")));
    QVERIFY(!wrong.log().contains(QStringLiteral("guess")));
}

// A second bridge on a base topic that a live one holds (here also with the same client ID, as
// the service and a copy run by hand): it says so in one line and ends, having published,
// subscribed and switched nothing, and the first goes on undisturbed.
void tst_bridge::secondBridgeOnAHeldBaseTopic()
{
    QVERIFY(startWithBoard());
    const int offlineBefore =
        int(sub->payloads(QStringLiteral("quessa/hall/status")).count("offline"));
    const int connections = board->connectionCount();
    BridgeProcess second;
    QString error;
    QVERIFY2(
        second.start(mqttSection(*broker) + bridgeSection() + boardSection("hall", *board), &error),
        qPrintable(error));
    QVERIFY(second.process().waitForFinished(kWaitMs));
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 3);
    QCOMPARE(second.log().count(u'\n'), 1); // that line alone, as the README says
    QCOMPARE(second.countLog(
                 QStringLiteral("^quessa-bridge: base topic 'quessa' on 127\\.0\\.0\\.1:%1 is "
                                "held by another bridge \\(tst-bridge on .+\\); not "
                                "starting$")
                     .arg(broker->port())),
             1);
    QVERIFY(bridge->waitForLog(QStringLiteral("^another bridge asks for base topic quessa")));

    QCOMPARE(board->connectionCount(), connections);
    QVERIFY(!broker->log().contains(QStringLiteral("already connected")));
    QCOMPARE(sub->last(QStringLiteral("quessa/bridge/status")), QByteArray("online"));
    QCOMPARE(sub->payloads(QStringLiteral("quessa/hall/status")).count("offline"), offlineBefore);
    // Commands are carried out once: by the first bridge only.
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/3"), "ON"));
    QVERIFY(board->waitForReceived(int(board->received().size()) + 2));
    QCOMPARE(framesLike(*board, QByteArray::fromHex("0303")), 1);
}

// A second bridge started while the broker is away finds nobody to ask and takes the base topic.
// Once the broker is back, the first asks again on its reconnection, and the newcomer gives way
// with one line; a command then switches the board once.
void tst_bridge::secondBridgeStartedWhileTheBrokerIsAway()
{
    QVERIFY(startWithBoard());
    sub.reset();
    broker->stop();
    QVERIFY(bridge->waitForLog(QStringLiteral("^mqtt: .*next attempt in 1000 ms")));
    // The first one tries again 1, 3 and 7 s after that, then at 15 s: from 8.5 s on, the
    // newcomer's claim (tried again after 1 s, answered after 2 s) comes first.
    QTest::qWait(8500);
    BridgeProcess second;
    QString error;
    QVERIFY2(second.start(mqttSection(*broker).replace("tst-bridge", "tst-bridge-2") +
                              bridgeSection() + boardSection("hall", *board),
                          &error),
             qPrintable(error));
    QVERIFY(second.waitForLog(QStringLiteral("^mqtt: .*next attempt in 1000 ms")));
    QVERIFY2(broker->restart(&error), qPrintable(error));
    QVERIFY(second.waitForLog(QStringLiteral("^started: ")));
    QVERIFY(second.process().waitForFinished(30000));
    QCOMPARE(second.process().exitCode(), 3);
    QCOMPARE(second.countLog(QStringLiteral("^quessa-bridge: base topic 'quessa' on "
                                            "127\\.0\\.0\\.1:%1 is held by another bridge "
                                            "\\(tst-bridge on .+\\) that took it first; giving "
                                            "way$")
                                 .arg(broker->port())),
             1);
    QCOMPARE(bridge->process().state(), QProcess::Running);

    sub = std::make_unique<Subscriber>(*broker);
    QVERIFY2(sub->start(&error), qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/bridge/status"), "online"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    const int toggles = framesLike(*board, QByteArray::fromHex("0303"));
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "TOGGLE"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/3"), "ON"));
    QVERIFY(board->waitForReceived(int(board->received().size()) + 2));
    QCOMPARE(framesLike(*board, QByteArray::fromHex("0303")), toggles + 1);
}

// A bridge that died leaves its retained status "online" behind when its last will never came
// (a broker restarted with its retained messages, say): nothing answers for it, so the next one
// starts.
void tst_bridge::restartAfterACrashIsNotBlocked()
{
    QVERIFY(startWithBoard());
    bridge->process().kill();
    QVERIFY(bridge->process().waitForFinished(kWaitMs));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/bridge/status"), "offline"));
    QVERIFY(publish(*broker, QStringLiteral("quessa/bridge/status"), "online", true));
    sub->clear();
    BridgeProcess next;
    QString error;
    QVERIFY2(
        next.start(mqttSection(*broker) + bridgeSection() + boardSection("hall", *board), &error),
        qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QCOMPARE(next.process().state(), QProcess::Running);
    QCOMPARE(next.countLog(QStringLiteral("held by another bridge")), 0);
}

// Two configs on one host without a client_id (the service, and one run by hand with another
// base topic): two client IDs, so the broker never drops one for the other.
void tst_bridge::defaultClientIdsDoNotCollide()
{
    board = std::make_unique<sim::RelayBoard>();
    QVERIFY(board->start());
    const QByteArray mqtt =
        "[mqtt]\nhost = 127.0.0.1\nport = " + QByteArray::number(broker->port()) + "\n";
    QString error;
    QVERIFY2(bridge->start(mqtt + bridgeSection() + boardSection("hall", *board), &error),
             qPrintable(error));
    BridgeProcess other;
    QVERIFY2(
        other.start(mqtt + "base_topic = site2\n" + bridgeSection() + boardSection("hall", *board),
                    &error),
        qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(sub->waitForLast(QStringLiteral("site2/hall/status"), "online"));
    // Each keeps polling over its one connection for a while.
    QVERIFY(board->waitForReceived(int(board->received().size()) + 20));
    QVERIFY2(!broker->log().contains(QStringLiteral("already connected")),
             qPrintable(broker->log().right(2000)));
    QCOMPARE(sub->count(QStringLiteral("quessa/bridge/status")), 1);
    QCOMPARE(sub->count(QStringLiteral("site2/bridge/status")), 1);
}

// A copied config: two bridges (two base topics) with one client_id. The broker hands the ID to
// whichever connects last, so each is taken over right after connecting, again and again: each
// says so in one line and backs off, instead of knocking the other off every second for ever
// with nothing but "connection lost" in the log.
void tst_bridge::sameClientIdTwice()
{
    board = std::make_unique<sim::RelayBoard>();
    QVERIFY(board->start());
    QString error;
    QVERIFY2(bridge->start(mqttSection(*broker) + bridgeSection() + boardSection("hall", *board),
                           &error),
             qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    BridgeProcess copy;
    QVERIFY2(copy.start(mqttSection(*broker) + "base_topic = site2\n" + bridgeSection() +
                            boardSection("hall", *board),
                        &error),
             qPrintable(error));
    const QString takenOver =
        QStringLiteral("^mqtt: 127\\.0\\.0\\.1:%1: the broker closed the connection 3 times in a "
                       "row right after accepting it: another client most likely connects with "
                       "the same client ID 'tst-bridge' \\(a copied config\\?\\); trying less "
                       "often, up to every 300 s$")
            .arg(broker->port());
    QVERIFY(sim::waitUntil(
        [&] { return bridge->countLog(takenOver) + copy.countLog(takenOver) > 0; }, 40000));
    // Said once, with no line per attempt around it.
    for (BridgeProcess *b : {bridge.get(), &copy}) {
        QVERIFY(b->countLog(takenOver) <= 1);
        QVERIFY2(b->countLog(QStringLiteral("^mqtt: ")) <= 4, qPrintable(b->log()));
    }
}

// A device on the board port that is not a board (a terminal server answering "login: " to
// everything) answers, but never as a board: it is never online, and one line says why.
void tst_bridge::notABoard()
{
    board = std::make_unique<sim::RelayBoard>();
    board->overrideAllReplies("login: ");
    QVERIFY(board->start());
    QVERIFY(startBridge());
    QVERIFY(bridge->waitForLog(
        QStringLiteral("^hall .*answers, but not in the board protocol \\(it sent \"login: login: "
                       "lo\"\\): is it a "
                       "relay board\\? It stays offline until it answers as one$")));
    // Polls and a reconnection later: still offline, and the line is not repeated.
    const int connections = board->connectionCount();
    QVERIFY(board->waitForConnection(connections + 1, 15000));
    QVERIFY(board->waitForReceived(int(board->received().size()) + 4));
    QVERIFY(!sub->payloads(QStringLiteral("quessa/hall/status")).contains("online"));
    QCOMPARE(bridge->countLog(QStringLiteral("not in the board protocol")), 1);
}

// A board whose link drops again and again and is back within the offline delay: its status
// stays online on the broker, and after three drops the log says once that it flaps instead of
// three lines a drop. Down for longer, it is offline.
void tst_bridge::flappingBoardStaysOnline()
{
    board = std::make_unique<sim::RelayBoard>();
    QVERIFY(board->start());
    QString error;
    QVERIFY2(bridge->start(mqttSection(*broker) + bridgeSection(0, "offline_delay = 4000\n") +
                               boardSection("hall", *board),
                           &error),
             qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    sub->clear();
    for (int drop = 1; drop <= 5; ++drop) {
        QVERIFY(board->waitForReceived(int(board->received().size()) + 2)); // answered polls
        const int connections = board->connectionCount();
        board->dropConnections();
        QVERIFY(board->waitForConnection(connections + 1, 10000));
    }
    QVERIFY(board->waitForReceived(int(board->received().size()) + 2));
    QVERIFY(sub->payloads(QStringLiteral("quessa/hall/status")).isEmpty());
    QCOMPARE(
        bridge->countLog(QStringLiteral("^hall .*flapping: down 4 times in \\d+ s; its drops "
                                        "and returns are summed up every 15 min from now on$")),
        1);
    QCOMPARE(bridge->countLog(QStringLiteral("^hall .*offline: ")), 3);

    board->setConnectMode(sim::ConnectMode::Refuse);
    board->dropConnections();
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "offline", 15000));
}

// Stop the bridge, put a 4-relay board where a 12-relay one was, drop a [board:...] section,
// start again: what the bridge no longer has goes from the broker, what it has stays.
void tst_bridge::leftoversAreRemovedAtStart()
{
    QVERIFY(startWithBoard());
    sim::RelayBoard dropped;
    dropped.setAddress(QHostAddress("127.0.0.3"));
    QVERIFY(dropped.start());
    bridge = std::make_unique<BridgeProcess>(); // the first run again, with both boards
    sub->clear();
    QString error;
    auto relay = [](int n) { return QStringLiteral("quessa/hall/relay/%1").arg(n); };
    auto relayConfig = [](int n) {
        return QStringLiteral("homeassistant/switch/hall_relay_%1/config").arg(n);
    };
    board->setRelay(9, true);
    QVERIFY2(bridge->start(mqttSection(*broker) + bridgeSection() + boardSection("hall", *board) +
                               boardSection("dropped", dropped),
                           &error),
             qPrintable(error));
    QVERIFY(sub->waitForLast(relay(9), "ON"));
    QVERIFY(sub->waitFor(relayConfig(12)));
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/dropped_relay_1/config")));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/dropped/status"), "online"));
    QVERIFY(sub->waitFor(QStringLiteral("quessa/bridge/devices")));
    ::kill(pid_t(bridge->process().processId()), SIGTERM);
    QVERIFY(bridge->process().waitForFinished(kWaitMs));

    const quint16 port = board->tcpPort();
    board = std::make_unique<sim::RelayBoard>();
    board->setRelayCount(4);
    board->setTcpPort(port);
    QVERIFY(board->start());
    bridge = std::make_unique<BridgeProcess>();
    QVERIFY2(bridge->start(mqttSection(*broker) + bridgeSection() + boardSection("hall", *board),
                           &error),
             qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(sub->waitForLast(relayConfig(12), ""));
    QVERIFY(sub->waitForLast(relay(9), ""));
    QVERIFY(sub->waitForLast(QStringLiteral("homeassistant/switch/dropped_relay_1/config"), ""));
    QVERIFY(bridge->waitForLog(QStringLiteral("^removed from the broker: dropped, which")));

    // What a newcomer (Home Assistant after a restart) finds on the broker: hall with four
    // relays, and nothing of the dropped board.
    Subscriber late(*broker);
    QVERIFY2(late.start(&error), qPrintable(error));
    QStringList kept;
    for (const Message &m : late.messages())
        kept.append(m.topic);
    for (int n = 1; n <= 12; ++n) {
        QCOMPARE(kept.contains(relay(n)), n <= 4);
        QCOMPARE(kept.contains(relayConfig(n)), n <= 4);
    }
    for (const QString &topic : std::as_const(kept))
        QVERIFY2(!topic.contains(QStringLiteral("dropped")), qPrintable(topic));
}

// A found board that comes back under another address (a new DHCP lease) with its MAC: Home
// Assistant keeps one device, so the configs under the old ID go before the new ones, which
// carry the same unique IDs.
void tst_bridge::aFoundBoardWithANewAddress()
{
    const QByteArray mac = QByteArray::fromHex("02ab00000001");
    const quint16 searchPort = freeLoopbackPort();
    auto config = [&](const sim::RelayBoard &b) {
        return mqttSection(*broker) +
               bridgeSection(
                   600,
                   "search_to = 127.255.255.255\nsearch_port = " + QByteArray::number(searchPort) +
                       "\nboard_port = " + QByteArray::number(b.tcpPort()) +
                       "\nmodule_search_port = " + QByteArray::number(freeLoopbackPort()) + "\n");
    };
    const QString oldConfig = QStringLiteral("homeassistant/switch/127_0_0_3_relay_1/config");
    const QString newConfig = QStringLiteral("homeassistant/switch/127_0_0_4_relay_1/config");
    QString error;
    QByteArray uniqueId;
    {
        sim::RelayBoard before;
        before.setAddress(QHostAddress("127.0.0.3"));
        before.setMac(mac);
        before.setDiscoveryPort(searchPort);
        QVERIFY(before.start());
        QVERIFY2(bridge->start(config(before), &error), qPrintable(error));
        QVERIFY(sub->waitFor(oldConfig));
        uniqueId = QJsonDocument::fromJson(sub->last(oldConfig))
                       .object()
                       .value("unique_id")
                       .toString()
                       .toUtf8();
        QCOMPARE(uniqueId, QByteArray("quessa_02ab00000001_relay_1"));
        QVERIFY(sub->waitFor(QStringLiteral("quessa/bridge/devices")));
        ::kill(pid_t(bridge->process().processId()), SIGTERM);
        QVERIFY(bridge->process().waitForFinished(kWaitMs));
    }
    sim::RelayBoard after;
    after.setAddress(QHostAddress("127.0.0.4"));
    after.setMac(mac);
    after.setDiscoveryPort(searchPort);
    QVERIFY(after.start());
    bridge = std::make_unique<BridgeProcess>();
    QVERIFY2(bridge->start(config(after), &error), qPrintable(error));
    QVERIFY(sub->waitFor(newConfig));
    QVERIFY(sub->waitForLast(oldConfig, ""));
    QVERIFY(bridge->waitForLog(QStringLiteral("^127_0_0_4 was 127_0_0_3 before")));
    QCOMPARE(QJsonDocument::fromJson(sub->last(newConfig)).object().value("unique_id").toString(),
             QString::fromUtf8(uniqueId));
    // The old configs were gone before the new ones came.
    const QList<Message> all = sub->messages();
    qsizetype removed = -1, added = -1;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i].topic == oldConfig && all[i].payload.isEmpty()) removed = i;
        if (all[i].topic == newConfig && added < 0) added = i;
    }
    QVERIFY(removed >= 0 && added > removed);
}

// Home Assistant can set the mode before the board ever reported it: the mode's two buttons come
// with the relays, and pressing one switches the board; the Bypass switch follows once reported.
void tst_bridge::modeButtonsFromTheStart()
{
    QVERIFY(startWithBoard());
    const QString bypassButton = QStringLiteral("homeassistant/button/hall_mode_bypass/config");
    QVERIFY(sub->waitFor(bypassButton));
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/button/hall_mode_normal/config")));
    QCOMPARE(sub->count(QStringLiteral("homeassistant/switch/hall_bypass/config")), 0);
    const QJsonObject button = QJsonDocument::fromJson(sub->last(bypassButton)).object();
    QCOMPARE(button.value("command_topic").toString(), QStringLiteral("quessa/hall/bypass/set"));
    QVERIFY(publish(*broker, button.value("command_topic").toString(),
                    button.value("payload_press").toString().toUtf8()));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/bypass"), "ON"));
    QVERIFY(board->bypass());
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/hall_bypass/config")));
    const QJsonObject normal =
        QJsonDocument::fromJson(
            sub->last(QStringLiteral("homeassistant/button/hall_mode_normal/config")))
            .object();
    QVERIFY(publish(*broker, normal.value("command_topic").toString(),
                    normal.value("payload_press").toString().toUtf8()));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/bypass"), "OFF"));
}

// With the broker down at start the board is connected and polled all the same; once the
// broker answers, MQTT joins with the state as it is and takes commands.
void tst_bridge::devicesRunBeforeTheBroker()
{
    sub.reset();
    broker->stop();
    board = std::make_unique<sim::RelayBoard>();
    board->setRelay(1, true);
    QVERIFY(board->start());
    QVERIFY(startBridge());
    QVERIFY(bridge->waitForLog(QStringLiteral("^hall .*: online$")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^mqtt: .*next attempt in")));
    board->setRelay(2, true); // at the board, while MQTT is away
    QString error;
    QVERIFY2(broker->restart(&error), qPrintable(error));
    sub = std::make_unique<Subscriber>(*broker);
    QVERIFY2(sub->start(&error), qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/bridge/status"), "online", 20000));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/1"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/2"), "ON"));
    QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/hall_relay_12/config")));
    QVERIFY(publish(*broker, QStringLiteral("quessa/hall/relay/3/set"), "ON"));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/3"), "ON"));
    QVERIFY(board->relay(3));
}

// Two boards that report one MAC (a cloned firmware): both are kept with entities of their own,
// the second known by its address, said once; a restart removes neither.
void tst_bridge::twoBoardsWithOneMac()
{
    sim::RelayBoard first, second;
    for (sim::RelayBoard *b : {&first, &second})
        b->setMac(QByteArray::fromHex("02ab000000aa"));
    first.setAddress(QHostAddress("127.0.0.3"));
    QVERIFY(first.start());
    second.setAddress(QHostAddress("127.0.0.4"));
    second.setTcpPort(first.tcpPort());
    second.setDiscoveryPort(first.discoveryPort());
    QVERIFY(second.start());
    const QByteArray config =
        mqttSection(*broker) +
        bridgeSection(600, "search_to = 127.0.0.3, 127.0.0.4\nsearch_port = " +
                               QByteArray::number(first.discoveryPort()) +
                               "\nboard_port = " + QByteArray::number(first.tcpPort()) +
                               "\nmodule_search_port = " + QByteArray::number(freeLoopbackPort()) +
                               "\n");
    const auto uniqueId = [this](const QString &id) {
        return QJsonDocument::fromJson(
                   sub->last(QStringLiteral("homeassistant/switch/%1_relay_1/config").arg(id)))
            .object()
            .value("unique_id")
            .toString();
    };
    QString error;
    for (int run = 1; run <= 2; ++run) {
        bridge = std::make_unique<BridgeProcess>();
        QVERIFY2(bridge->start(config, &error), qPrintable(error));
        QVERIFY(sub->waitForLast(QStringLiteral("quessa/127_0_0_3/status"), "online"));
        QVERIFY(sub->waitForLast(QStringLiteral("quessa/127_0_0_4/status"), "online"));
        QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/127_0_0_3_relay_1/config")));
        QVERIFY(sub->waitFor(QStringLiteral("homeassistant/switch/127_0_0_4_relay_1/config")));
        QVERIFY(bridge->waitForLog(QStringLiteral("^127_0_0_\\d reports the MAC 02:ab:00:00:00:aa "
                                                  "of 127_0_0_\\d as well; both are kept")));
        QTRY_VERIFY_WITH_TIMEOUT(uniqueId("127_0_0_3") != uniqueId("127_0_0_4"), 10000);
        QCOMPARE(bridge->countLog(QStringLiteral("reports the MAC")), 1);
        QCOMPARE(bridge->countLog(QStringLiteral("before; removed")), 0);
        QVERIFY(sub->waitFor(QStringLiteral("quessa/bridge/devices")));
        ::kill(pid_t(bridge->process().processId()), SIGTERM);
        QVERIFY(bridge->process().waitForFinished(kWaitMs));
    }
    // Neither board's entities were removed by the restart.
    for (const Message &m : sub->below(QStringLiteral("homeassistant")))
        QVERIFY2(!m.payload.isEmpty(), qPrintable(m.topic));
}

QTEST_GUILESS_MAIN(tst_bridge)
#include "tst_bridge.moc"
