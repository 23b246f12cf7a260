// Scenes in Home Assistant: the real quessa-bridge announces each scene as a scene entity of its
// own device on the real broker, applies the one Home Assistant activates (judged on the
// simulated board), and withdraws a scene that has gone, after a restart and while it runs.
#include "BridgeProcess.h"
#include "Broker.h"
#include "Device.h"
#include "MqttClient.h"
#include "RelayBoard.h"
#include "SceneFace.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <memory>

using namespace brokertest;
using bridgetest::BridgeProcess;

namespace
{

constexpr int kWaitMs = 15000;
const QString kScenePrefix = QStringLiteral("homeassistant/scene");

QByteArray config(const Broker &broker, const sim::RelayBoard &board, const QByteArray &scenes)
{
    return "[mqtt]\nhost = 127.0.0.1\nport = " + QByteArray::number(broker.port()) +
           "\nclient_id = tst-bridge-scenes\n[web]\nlisten =\n[bridge]\npoll_interval = 200\n"
           "search_interval = 0\noffline_delay = 0\n[board:hall]\naddress = " +
           board.address().toString().toLatin1() +
           "\nport = " + QByteArray::number(board.tcpPort()) + "\n" + scenes;
}

const QByteArray kEvening = "[scene:Evening]\nset = hall:4 on, hall:2 off\n";
const QByteArray kGoodNight = "[scene:Good night]\nset = hall:4 off\n";

// The scene configs retained on the broker now, by topic (an empty payload is none).
QHash<QString, QJsonObject> sceneConfigs(Subscriber &sub)
{
    QHash<QString, QJsonObject> out;
    for (const Message &m : sub.below(kScenePrefix)) {
        if (m.payload.isEmpty())
            out.remove(m.topic);
        else
            out.insert(m.topic, QJsonDocument::fromJson(m.payload).object());
    }
    return out;
}

QString topicOfScene(const QHash<QString, QJsonObject> &configs, const QString &name)
{
    for (auto it = configs.cbegin(); it != configs.cend(); ++it)
        if (it->value(QStringLiteral("name")).toString() == name) return it.key();
    return {};
}

} // namespace

class tst_bridge_scenes : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void sceneEntityAppliesTheScene();
    void sceneGoneAcrossARestartIsWithdrawn();
    void sceneGoneWhileRunningIsWithdrawn();

  private:
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Subscriber> sub;
    std::unique_ptr<BridgeProcess> bridge;
    std::unique_ptr<sim::RelayBoard> board;
};

void tst_bridge_scenes::init()
{
    broker = std::make_unique<Broker>();
    QString error;
    QVERIFY2(broker->start(&error), qPrintable(error));
    sub = std::make_unique<Subscriber>(*broker);
    QVERIFY2(sub->start(&error), qPrintable(error));
    bridge = std::make_unique<BridgeProcess>();
    board = std::make_unique<sim::RelayBoard>();
    board->setRelay(2, true);
    QVERIFY(board->start());
}

void tst_bridge_scenes::cleanup()
{
    if (QTest::currentTestFailed() && bridge)
        qWarning().noquote() << "bridge log:\n" << bridge->log();
    bridge.reset();
    sub.reset();
    broker.reset();
    board.reset();
}

// Each scene is a scene entity of the service's own device, available on the service's status;
// activating one (its payload on its command topic, as Home Assistant does) switches the scene's
// relays on the board, and the log says how each step ended. A name that is no scene switches
// nothing.
void tst_bridge_scenes::sceneEntityAppliesTheScene()
{
    QString error;
    QVERIFY2(bridge->start(config(*broker, *board, kEvening + kGoodNight), &error),
             qPrintable(error));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/status"), "online"));
    QTRY_COMPARE_WITH_TIMEOUT(sceneConfigs(*sub).size(), 2, kWaitMs);
    const QHash<QString, QJsonObject> configs = sceneConfigs(*sub);
    const QString eveningTopic = topicOfScene(configs, QStringLiteral("Evening"));
    const QString nightTopic = topicOfScene(configs, QStringLiteral("Good night"));
    QVERIFY(!eveningTopic.isEmpty() && !nightTopic.isEmpty());
    QVERIFY(eveningTopic.endsWith(QStringLiteral("/config")));
    const QJsonObject evening = configs.value(eveningTopic);
    const QJsonObject night = configs.value(nightTopic);
    for (const QJsonObject &scene : {evening, night}) {
        QVERIFY(!scene.value("unique_id").toString().isEmpty());
        QCOMPARE(scene.value("availability_topic").toString(),
                 QStringLiteral("quessa/bridge/status"));
        QCOMPARE(scene.value("payload_available").toString(), QStringLiteral("online"));
        QVERIFY(!scene.value("command_topic").toString().isEmpty());
        QCOMPARE(scene.value("device").toObject().value("manufacturer").toString(),
                 QStringLiteral("Quessa"));
    }
    QVERIFY(evening.value("unique_id") != night.value("unique_id"));
    QCOMPARE(evening.value("payload_on").toString(), QStringLiteral("Evening"));
    // Both belong to the one device of the service, which is not the board's.
    const QJsonValue service = evening.value("device").toObject().value("identifiers");
    QCOMPARE(night.value("device").toObject().value("identifiers"), service);
    const QJsonObject relay =
        QJsonDocument::fromJson(
            sub->last(QStringLiteral("homeassistant/switch/hall_relay_4/config")))
            .object();
    QVERIFY(!relay.isEmpty());
    QVERIFY(relay.value("device").toObject().value("identifiers") != service);

    QVERIFY(publish(*broker, evening.value("command_topic").toString(),
                    evening.value("payload_on").toString().toUtf8()));
    QVERIFY(sim::waitUntil([&] { return board->relay(4) && !board->relay(2); }, kWaitMs));
    QVERIFY(
        bridge->waitForLog(QStringLiteral("^MQTT, scene: Evening: hall relay 4 on: confirmed$")));
    QVERIFY(
        bridge->waitForLog(QStringLiteral("^MQTT, scene: Evening: hall relay 2 off: confirmed$")));
    QVERIFY(bridge->waitForLog(QStringLiteral("^MQTT, scene: Evening: 2 of 2 confirmed$")));
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/hall/relay/4"), "ON"));

    QVERIFY(publish(*broker, night.value("command_topic").toString(), "Nope"));
    QVERIFY(bridge->waitForLog(QStringLiteral("ignored: .*there is no scene 'Nope'")));
    QVERIFY(publish(*broker, night.value("command_topic").toString(),
                    night.value("payload_on").toString().toUtf8()));
    QVERIFY(sim::waitUntil([&] { return !board->relay(4); }, kWaitMs));
    QVERIFY(bridge->waitForLog(QStringLiteral("^MQTT, scene: Good night: 1 of 1 confirmed$")));
}

// A scene dropped from the config while the service was stopped: the next start withdraws its
// entity (an empty retained config) and keeps the other's.
void tst_bridge_scenes::sceneGoneAcrossARestartIsWithdrawn()
{
    QString error;
    QVERIFY2(bridge->start(config(*broker, *board, kEvening + kGoodNight), &error),
             qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(sceneConfigs(*sub).size(), 2, kWaitMs);
    const QString nightTopic = topicOfScene(sceneConfigs(*sub), QStringLiteral("Good night"));
    // The record names both, so the next start knows what it announced.
    QVERIFY(sub->waitFor(QStringLiteral("quessa/bridge/devices")));
    QTRY_VERIFY_WITH_TIMEOUT(
        QJsonDocument::fromJson(sub->last(QStringLiteral("quessa/bridge/devices")))
                .object()
                .value("scenes")
                .toArray()
                .size() == 2,
        kWaitMs);
    ::kill(pid_t(bridge->process().processId()), SIGTERM);
    QVERIFY(bridge->process().waitForFinished(10000));

    sub->clear();
    bridge = std::make_unique<BridgeProcess>();
    QVERIFY2(bridge->start(config(*broker, *board, kEvening), &error), qPrintable(error));
    QVERIFY(sub->waitFor(nightTopic)); // after clear(): what this run published there
    QVERIFY(sub->last(nightTopic).isEmpty());
    QVERIFY(sub->waitForLast(QStringLiteral("quessa/bridge/status"), "online"));
    QVERIFY(sub->waitFor(QStringLiteral("quessa/bridge/devices")));
    const QHash<QString, QJsonObject> configs = sceneConfigs(*sub);
    QCOMPARE(configs.size(), 1);
    QCOMPARE(configs.cbegin()->value("name").toString(), QStringLiteral("Evening"));
    // What a late subscriber finds retained: Evening alone.
    Subscriber late(*broker, {kScenePrefix + QStringLiteral("/#")});
    QVERIFY2(late.start(&error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(sceneConfigs(late).size(), 1, kWaitMs);
    QCOMPARE(topicOfScene(sceneConfigs(late), QStringLiteral("Evening")),
             topicOfScene(configs, QStringLiteral("Evening")));
}

// The list of scenes changes while the service runs (scenes made and deleted through the API):
// the face announces the new one and withdraws the one gone, on the real broker.
void tst_bridge_scenes::sceneGoneWhileRunningIsWithdrawn()
{
    using namespace bridge;
    MqttClientOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = broker->port();
    options.clientId = QStringLiteral("tst-scene-face");
    MqttClient client(options);
    QSignalSpy connected(&client, &MqttClient::connected);
    QString error;
    QVERIFY2(client.start(&error), qPrintable(error));
    QVERIFY(connected.wait(kWaitMs));
    FaceContext context;
    context.client = &client;
    context.discoveryPrefix = QStringLiteral("homeassistant");
    SceneFace face(context, {QStringLiteral("Quessa bridge (quessa)"), QString()});
    QSignalSpy changed(&face, &SceneFace::scenesChanged);

    face.setScenes({QStringLiteral("Evening"), QStringLiteral("Good night")});
    QTRY_COMPARE_WITH_TIMEOUT(sceneConfigs(*sub).size(), 2, kWaitMs);
    const QString nightTopic = topicOfScene(sceneConfigs(*sub), QStringLiteral("Good night"));
    face.setScenes({QStringLiteral("Evening"), QStringLiteral("Morning")});
    QVERIFY(sub->waitForLast(nightTopic, ""));
    QTRY_COMPARE_WITH_TIMEOUT(sceneConfigs(*sub).size(), 2, kWaitMs);
    QVERIFY(!topicOfScene(sceneConfigs(*sub), QStringLiteral("Morning")).isEmpty());
    QCOMPARE(sub->count(topicOfScene(sceneConfigs(*sub), QStringLiteral("Evening"))), 1);
    face.setScenes({QStringLiteral("Evening"), QStringLiteral("Morning")}); // no change
    QCOMPARE(changed.size(), 2);
}

QTEST_GUILESS_MAIN(tst_bridge_scenes)
#include "tst_bridge_scenes.moc"
