// Topic layout, device IDs, command reading and the Home Assistant discovery documents.
#include "HomeAssistant.h"
#include "Record.h"
#include "Topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <tuple>

using namespace bridge;

// Checks the text a bridge between relay devices, an MQTT broker and Home Assistant puts out and
// reads back, by calling its functions directly with no broker or device involved. Qt Test runs
// the private slots one after another, and a slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row. The class has no members of its own: a slot
// builds the Topics, DeviceDescription or record it needs, so no test depends on what another left
// behind. Discovery tests pass a description to discoveryConfigs, parse the resulting payloads and
// compare the JSON with expected topics, IDs and names.
class tst_bridge_topics : public QObject
{
    Q_OBJECT

  private slots:
    // The pairing goes by name alone: a table function must be called exactly like its test plus
    // _data, or the test runs without rows and its QFETCH calls find nothing.
    void deviceIds_data();
    void deviceIds();
    void topicNames();
    void commandTopics_data();
    void commandTopics();
    void commandWords_data();
    void commandWords();
    void boardDiscovery_data();
    void boardDiscovery();
    void moduleDiscovery();
    void pulseRelayIsAButton();
    void identityFromTheMac_data();
    void identityFromTheMac();
    void macs_data();
    void macs();
    void recordRoundTrip();
    void sceneObjectIds_data();
    void sceneObjectIds();
    void recordsFromTheBroker_data();
    void recordsFromTheBroker();
    void retainedTopicsOfADevice();
};

// The column "usual" is the port that goes without saying for a kind of device. The ID carries the
// port only when the two differ.
void tst_bridge_topics::deviceIds_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("usual");
    QTest::addColumn<QString>("id");
    QTest::newRow("usual port") << "10.10.100.12" << 23 << 23 << "10_10_100_12";
    QTest::newRow("other port") << "127.0.0.2" << 2300 << 23 << "127_0_0_2_2300";
    QTest::newRow("module") << "10.10.100.254" << 8899 << 8899 << "10_10_100_254";
}

void tst_bridge_topics::deviceIds()
{
    // QFETCH finds a column by the variable's name and needs the very type given to addColumn; a
    // changed type here must be changed in the table too.
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(int, usual);
    QFETCH(QString, id);
    // The table keeps ports as int, so they are narrowed here; rows have to stay within 0 to 65535
    // or the cast would wrap them.
    QCOMPARE(deviceIdFor(QHostAddress(address), quint16(port), quint16(usual)), id);
}

// Pins the topic layout as literal text. Broker subscribers and retained messages depend on these
// strings, so a change here means a changed interface and not just a changed test.
void tst_bridge_topics::topicNames()
{
    const Topics t(QStringLiteral("quessa"));
    QCOMPARE(t.bridgeStatus(), QStringLiteral("quessa/bridge/status"));
    QCOMPARE(t.status("hall"), QStringLiteral("quessa/hall/status"));
    QCOMPARE(t.info("hall"), QStringLiteral("quessa/hall/info"));
    QCOMPARE(t.relay("hall", 12), QStringLiteral("quessa/hall/relay/12"));
    QCOMPARE(t.relaySet("hall", 3), QStringLiteral("quessa/hall/relay/3/set"));
    QCOMPARE(t.allSet("hall"), QStringLiteral("quessa/hall/all/set"));
    QCOMPARE(t.bypass("hall"), QStringLiteral("quessa/hall/bypass"));
    QCOMPARE(t.bypassSet("hall"), QStringLiteral("quessa/hall/bypass/set"));
    QCOMPARE(t.voltage("hall"), QStringLiteral("quessa/hall/voltage"));
    QCOMPARE(t.output("io", 5), QStringLiteral("quessa/io/output/5"));
    QCOMPARE(t.outputSet("io", 1), QStringLiteral("quessa/io/output/1/set"));
    QCOMPARE(t.input("io", 2), QStringLiteral("quessa/io/input/2"));
    // In MQTT a "+" stands for exactly one level, so two filters are needed: the first matches
    // quessa/hall/all/set and quessa/hall/bypass/set, the second quessa/hall/relay/3/set. State
    // topics lack the final "set" and so do not come back to the bridge as commands.
    QCOMPARE(t.commandFilters(), (QStringList{"quessa/+/+/set", "quessa/+/+/+/set"}));
}

// The base here has two levels, "site/a", so a reader that took the first level as the base, or
// counted levels from the start of the topic, would fail these rows.
void tst_bridge_topics::commandTopics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("number");

    // The targets go into the table as int, which spares registering the enum with Qt's meta-type
    // system; commandTopics casts the result in the same way.
    const int relay = int(CommandTarget::Relay), all = int(CommandTarget::All);
    const int bypass = int(CommandTarget::Bypass), output = int(CommandTarget::Output);
    QTest::newRow("relay") << "site/a/hall/relay/3/set" << true << "hall" << relay << 3;
    QTest::newRow("relay 12") << "site/a/hall/relay/12/set" << true << "hall" << relay << 12;
    // Reading a topic checks its form and not the device's range, since the topic does not tell
    // how many relays the device has. Number 13 therefore comes through, and whoever uses the
    // command has to check it.
    QTest::newRow("relay 13 is read, checked later")
        << "site/a/hall/relay/13/set" << true << "hall" << relay << 13;
    // Targets that take no number report 0, which cannot be mistaken for a relay or output, as
    // those count from 1.
    QTest::newRow("all") << "site/a/10_0_0_1/all/set" << true << "10_0_0_1" << all << 0;
    QTest::newRow("bypass") << "site/a/hall/bypass/set" << true << "hall" << bypass << 0;
    QTest::newRow("output") << "site/a/io/output/5/set" << true << "io" << output << 5;
    // For rows that are not valid, the last three columns are mere fillers: commandTopics returns
    // before it fetches them.
    QTest::newRow("state topic") << "site/a/hall/relay/3" << false << "" << 0 << 0;
    QTest::newRow("other base") << "site/b/hall/relay/3/set" << false << "" << 0 << 0;
    // A number has one accepted spelling. If "03" or "+3" were read as 3, several topics would
    // drive the same relay.
    QTest::newRow("leading zero") << "site/a/hall/relay/03/set" << false << "" << 0 << 0;
    QTest::newRow("sign") << "site/a/hall/relay/+3/set" << false << "" << 0 << 0;
    QTest::newRow("not a number") << "site/a/hall/relay/x/set" << false << "" << 0 << 0;
    // Whether a number is present has to suit the target: relay needs one, while all, in the next
    // row, refuses one.
    QTest::newRow("relay without number") << "site/a/hall/relay/set" << false << "" << 0 << 0;
    QTest::newRow("all with number") << "site/a/hall/all/1/set" << false << "" << 0 << 0;
    QTest::newRow("input has no command") << "site/a/io/input/1/set" << false << "" << 0 << 0;
    // Capitals are outside the ID alphabet, so "Hall" is refused rather than folded to "hall".
    QTest::newRow("bad id") << "site/a/Hall/relay/1/set" << false << "" << 0 << 0;
    QTest::newRow("too deep") << "site/a/hall/relay/1/x/set" << false << "" << 0 << 0;
}

void tst_bridge_topics::commandTopics()
{
    QFETCH(QString, topic);
    QFETCH(bool, valid);
    const auto command = readCommandTopic(QStringLiteral("site/a"), topic);
    QCOMPARE(bool(command), valid);
    // The comparison above leaves the function when it fails, so past this line the optional is
    // known to hold a command and may be dereferenced.
    if (!valid) return;
    QFETCH(QString, id);
    QFETCH(int, target);
    QFETCH(int, number);
    QCOMPARE(command->id, id);
    QCOMPARE(int(command->target), target);
    QCOMPARE(command->number, number);
}

void tst_bridge_topics::commandWords_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("word"); // -1: none
    QTest::newRow("ON") << QByteArray("ON") << int(CommandWord::On);
    QTest::newRow("OFF") << QByteArray("OFF") << int(CommandWord::Off);
    QTest::newRow("TOGGLE") << QByteArray("TOGGLE") << int(CommandWord::Toggle);
    // Words match byte for byte: there is no case folding, and the "line end" row shows that no
    // white space is trimmed either.
    QTest::newRow("lower case") << QByteArray("on") << -1;
    QTest::newRow("MAYBE") << QByteArray("MAYBE") << -1;
    QTest::newRow("line end") << QByteArray("ON\n") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
}

void tst_bridge_topics::commandWords()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, word);
    const auto read = readCommandWord(payload);
    // An empty optional is mapped to -1, which the table uses for "no word", so that accepted and
    // refused payloads go through one comparison.
    QCOMPARE(read ? int(*read) : -1, word);
}

namespace
{

// A bad payload only causes a warning here; object() then gives an empty object, and the caller's
// comparisons are what fail the test. The warning shows the raw payload, which those failures
// would not.
QJsonObject parse(const RetainedMessage &m)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(m.payload, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qWarning() << "not a JSON object:" << m.topic << m.payload;
    return doc.object();
}

// Indexes the messages by topic so that tests need not rely on their order. Two messages with the
// same topic collapse into one entry, so the size checks in the callers also come out short when a
// topic is produced twice.
QMap<QString, QJsonObject> byTopic(const QList<RetainedMessage> &messages)
{
    QMap<QString, QJsonObject> out;
    for (const RetainedMessage &m : messages)
        out.insert(m.topic, parse(m));
    return out;
}

// What every entity must carry: its unique ID, the two availability topics, the device block.
void checkCommon(const QJsonObject &config, const QString &uniqueId, const QString &id,
                 const QString &deviceName, const QString &model)
{
    // The expected texts are built on the base "quessa", so tests with another base cannot use
    // this helper. A failing QCOMPARE marks the test as failed but returns from this helper only;
    // the caller carries on with its next check.
    QCOMPARE(config.value("unique_id").toString(), uniqueId);
    const QJsonArray availability = config.value("availability").toArray();
    // The size has to be settled before the indexing below, which relies on two entries: the
    // bridge's own status first, then the device's.
    QCOMPARE(availability.size(), 2);
    QCOMPARE(availability[0].toObject().value("topic").toString(),
             QStringLiteral("quessa/bridge/status"));
    QCOMPARE(availability[1].toObject().value("topic").toString(),
             QStringLiteral("quessa/%1/status").arg(id));
    for (const QJsonValue &entry : availability) {
        QCOMPARE(entry.toObject().value("payload_available").toString(), QStringLiteral("online"));
        QCOMPARE(entry.toObject().value("payload_not_available").toString(),
                 QStringLiteral("offline"));
    }
    // With "all", Home Assistant shows the entity as available only while both topics say online,
    // so a stopped bridge or a lost device is enough to make it unavailable.
    QCOMPARE(config.value("availability_mode").toString(), QStringLiteral("all"));
    const QJsonObject device = config.value("device").toObject();
    // The identifier is what groups entities into one device in Home Assistant; it has to be the
    // same in each config of a device.
    QCOMPARE(device.value("identifiers").toArray(), QJsonArray{QStringLiteral("quessa_") + id});
    QCOMPARE(device.value("name").toString(), deviceName);
    QCOMPARE(device.value("model").toString(), model);
}

} // namespace

void tst_bridge_topics::boardDiscovery_data()
{
    QTest::addColumn<int>("relays");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("bypass");  // reported by the board
    QTest::addColumn<bool>("voltage"); // reported by the board
    // The names are fewer than the relays and have a gap: relay 1 is "Pump", relay 2 is empty and
    // falls back to "Relay 2", relay 3 is "Gate", and relays 4 to 12 lie past the end of the list.
    // The row expects 12 + 2 + 1 + 1 = 16 configs.
    QTest::newRow("12 relays") << 12 << QStringList{"Pump", "", "Gate"} << true << true;
    QTest::newRow("4 relays, no Bypass or voltage yet") << 4 << QStringList() << false << false;
    // Expects 12 switches, 2 buttons and the Bypass switch, 15 configs in all.
    QTest::newRow("a count above 12 gives 12, Bypass only") << 16 << QStringList() << true << false;
    QTest::newRow("voltage only") << 1 << QStringList() << false << true;
}

void tst_bridge_topics::boardDiscovery()
{
    QFETCH(int, relays);
    QFETCH(QStringList, names);
    QFETCH(bool, bypass);
    QFETCH(bool, voltage);
    const Topics topics(QStringLiteral("quessa"));
    DeviceDescription d;
    d.kind = DeviceKind::Board;
    d.id = QStringLiteral("10_10_100_12");
    d.name = QStringLiteral("Workshop");
    // The address is set apart from the ID: the ID builds the topics and unique IDs, while the
    // address is looked for in configuration_url.
    d.address = QStringLiteral("10.10.100.12");
    d.swVersion = QStringLiteral("258");
    d.relayCount = relays;
    d.entityNames = names;
    d.hasBypass = bypass;
    d.hasVoltage = voltage;
    const auto configs = byTopic(discoveryConfigs(topics, QStringLiteral("homeassistant"), d));

    // The bound of 12 is repeated here on purpose of the row with 16 relays; raising the limit in
    // discoveryConfigs means changing it here as well.
    const int switches = std::min(relays, 12);
    // The mode's two buttons come whether the board reported its mode or not.
    QCOMPARE(configs.size(), switches + 2 + int(bypass) + int(voltage));
    // The model text uses the count as given, not the bounded one: 16 relays yield 12 switches but
    // still "Relay board, 16 relays". One relay takes the singular.
    const QString model = relays == 1 ? QStringLiteral("Relay board, 1 relay")
                                      : QStringLiteral("Relay board, %1 relays").arg(relays);
    for (int n = 1; n <= switches; ++n) {
        const QString topic =
            QStringLiteral("homeassistant/switch/10_10_100_12_relay_%1/config").arg(n);
        // Checked before the lookup because indexing a const map with an absent key gives an empty
        // object, which would fail later with less telling messages.
        QVERIFY2(configs.contains(topic), qPrintable(topic));
        const QJsonObject c = configs[topic];
        checkCommon(c, QStringLiteral("quessa_10_10_100_12_relay_%1").arg(n), d.id, "Workshop",
                    model);
        // Relays count from 1 and the list from 0. The length test comes first so that names[n -
        // 1] is not read past the end, as it would be for relay 4 with three names.
        const QString expectedName = n <= names.size() && !names[n - 1].isEmpty()
                                         ? names[n - 1]
                                         : QStringLiteral("Relay %1").arg(n);
        QCOMPARE(c.value("name").toString(), expectedName);
        QCOMPARE(c.value("state_topic").toString(),
                 QStringLiteral("quessa/10_10_100_12/relay/%1").arg(n));
        QCOMPARE(c.value("command_topic").toString(),
                 QStringLiteral("quessa/10_10_100_12/relay/%1/set").arg(n));
        QCOMPARE(c.value("payload_on").toString(), QStringLiteral("ON"));
        QCOMPARE(c.value("payload_off").toString(), QStringLiteral("OFF"));
        QCOMPARE(c.value("state_on").toString(), QStringLiteral("ON"));
        QCOMPARE(c.value("state_off").toString(), QStringLiteral("OFF"));
        // The default of true makes an absent key fail: the config has to say "optimistic": false
        // outright, so that Home Assistant waits for the state topic instead of assuming that a
        // command worked.
        QCOMPARE(c.value("optimistic").toBool(true), false);
        QCOMPARE(c.value("device").toObject().value("sw_version").toString(),
                 QStringLiteral("258"));
        QCOMPARE(c.value("device").toObject().value("configuration_url").toString(),
                 QStringLiteral("http://10.10.100.12"));
    }
    // Looks one past the last switch, relay 13 for the row with 16 relays, to show that numbering
    // stops at the bound.
    QVERIFY(!configs.contains(
        QStringLiteral("homeassistant/switch/10_10_100_12_relay_%1/config").arg(switches + 1)));

    // The first entry spells out std::tuple, which settles the element type for the braces after
    // it. Both buttons send to the same topic, bypass/set, and differ in payload: ON for Bypass
    // mode, OFF for Normal mode.
    for (const auto &[what, name, press] :
         {std::tuple{"mode_bypass", "Bypass mode", "ON"}, {"mode_normal", "Normal mode", "OFF"}}) {
        const QString topic =
            QStringLiteral("homeassistant/button/10_10_100_12_%1/config").arg(QLatin1String(what));
        QVERIFY2(configs.contains(topic), qPrintable(topic));
        const QJsonObject c = configs[topic];
        checkCommon(c, QStringLiteral("quessa_10_10_100_12_%1").arg(QLatin1String(what)), d.id,
                    "Workshop", model);
        QCOMPARE(c.value("name").toString(), QLatin1String(name));
        // A button has no state to show, so a state topic would be out of place in its config.
        QVERIFY(!c.contains("state_topic"));
        QCOMPARE(c.value("command_topic").toString(),
                 QStringLiteral("quessa/10_10_100_12/bypass/set"));
        QCOMPARE(c.value("payload_press").toString(), QLatin1String(press));
    }

    // Unlike the two buttons, this switch shows a state, and so it is announced only once the
    // board has reported one.
    const QString bypassTopic = QStringLiteral("homeassistant/switch/10_10_100_12_bypass/config");
    QCOMPARE(configs.contains(bypassTopic), bypass);
    if (bypass) {
        const QJsonObject c = configs.value(bypassTopic);
        checkCommon(c, "quessa_10_10_100_12_bypass", d.id, "Workshop", model);
        QCOMPARE(c.value("name").toString(), QStringLiteral("Bypass"));
        QCOMPARE(c.value("state_topic").toString(), QStringLiteral("quessa/10_10_100_12/bypass"));
        QCOMPARE(c.value("command_topic").toString(),
                 QStringLiteral("quessa/10_10_100_12/bypass/set"));
    }

    const QString voltageTopic = QStringLiteral("homeassistant/sensor/10_10_100_12_voltage/config");
    QCOMPARE(configs.contains(voltageTopic), voltage);
    if (voltage) {
        const QJsonObject c = configs.value(voltageTopic);
        checkCommon(c, "quessa_10_10_100_12_voltage", d.id, "Workshop", model);
        QCOMPARE(c.value("state_topic").toString(), QStringLiteral("quessa/10_10_100_12/voltage"));
        QCOMPARE(c.value("device_class").toString(), QStringLiteral("voltage"));
        QCOMPARE(c.value("unit_of_measurement").toString(), QStringLiteral("V"));
        // The voltage is a reading, so its config must not offer a way to send a command.
        QVERIFY(!c.contains("command_topic"));
    }

    // No abbreviated keys anywhere.
    for (const QJsonObject &c : configs) {
        // Looks at the top-level keys of each document; the abbreviation found serves as the
        // failure message.
        for (const char *key : {"stat_t", "cmd_t", "avty", "dev", "uniq_id", "pl_on", "pl_off"})
            QVERIFY2(!c.contains(QLatin1StringView(key)), key);
    }
}

// A pulse relay (a gate opener) has a button that sends ON, which the service makes its pulse,
// and no switch; the other relays keep theirs.
void tst_bridge_topics::pulseRelayIsAButton()
{
    DeviceDescription d;
    d.kind = DeviceKind::Board;
    d.id = QStringLiteral("gate");
    d.relayCount = 4;
    // The list holds relay numbers counted from 1, so this is the last of the four relays and not
    // a fifth.
    d.pulseRelays = {4};
    const auto configs = byTopic(discoveryConfigs(Topics(QStringLiteral("quessa")), "ha", d));
    QVERIFY(!configs.contains(QStringLiteral("ha/switch/gate_relay_4/config")));
    QVERIFY(configs.contains(QStringLiteral("ha/switch/gate_relay_3/config")));
    const QJsonObject button = configs.value(QStringLiteral("ha/button/gate_relay_4/config"));
    QCOMPARE(button.value("command_topic").toString(), QStringLiteral("quessa/gate/relay/4/set"));
    QCOMPARE(button.value("payload_press").toString(), QStringLiteral("ON"));
    QVERIFY(!button.contains(QStringLiteral("state_topic")));
    // The unique ID has the same form as a switch's. Switch and button differ in the component
    // part of the discovery topic, ha/switch against ha/button.
    QCOMPARE(button.value("unique_id").toString(), QStringLiteral("quessa_gate_relay_4"));
}

void tst_bridge_topics::moduleDiscovery()
{
    // A base with a slash shows the two uses apart: topics keep "site/hall", while unique IDs and
    // identifiers, which are single words, turn it into "site_hall".
    const Topics topics(QStringLiteral("site/hall"));
    DeviceDescription d;
    d.kind = DeviceKind::Module;
    d.id = QStringLiteral("io");
    d.name = QStringLiteral("Garden");
    // For a module, entityNames names the outputs and inputNames the inputs. Only output 1 and
    // input 2 are named, which covers both a list that ends early and an empty entry at its start.
    d.entityNames = {QStringLiteral("Valve")};
    d.inputNames = {QString(), QStringLiteral("Door")};
    const auto configs = byTopic(discoveryConfigs(topics, QStringLiteral("ha"), d));
    // Five output switches and two input sensors; the relay, mode and voltage entities of a board
    // do not appear.
    QCOMPARE(configs.size(), 7);
    for (int n = 1; n <= 5; ++n) {
        const QJsonObject c = configs.value(QStringLiteral("ha/switch/io_output_%1/config").arg(n));
        QCOMPARE(c.value("unique_id").toString(), QStringLiteral("site_hall_io_output_%1").arg(n));
        QCOMPARE(c.value("name").toString(),
                 n == 1 ? QStringLiteral("Valve") : QStringLiteral("Output %1").arg(n));
        QCOMPARE(c.value("state_topic").toString(),
                 QStringLiteral("site/hall/io/output/%1").arg(n));
        QCOMPARE(c.value("command_topic").toString(),
                 QStringLiteral("site/hall/io/output/%1/set").arg(n));
        QCOMPARE(c.value("device").toObject().value("model").toString(),
                 QStringLiteral("Wi-Fi IO module"));
        QCOMPARE(c.value("device").toObject().value("identifiers").toArray(),
                 QJsonArray{"site_hall_io"});
        QVERIFY(!c.value("device").toObject().contains("sw_version")); // not known: left out
    }
    for (int n = 1; n <= 2; ++n) {
        const QJsonObject c =
            configs.value(QStringLiteral("ha/binary_sensor/io_input_%1/config").arg(n));
        QCOMPARE(c.value("name").toString(),
                 n == 2 ? QStringLiteral("Door") : QStringLiteral("Input 1"));
        QCOMPARE(c.value("state_topic").toString(), QStringLiteral("site/hall/io/input/%1").arg(n));
        QCOMPARE(c.value("payload_on").toString(), QStringLiteral("ON"));
        // Inputs can only be read, so they are binary sensors without a command topic.
        QVERIFY(!c.contains("command_topic"));
        QCOMPARE(c.value("availability").toArray()[0].toObject().value("topic").toString(),
                 QStringLiteral("site/hall/bridge/status"));
    }
}

void tst_bridge_topics::identityFromTheMac_data()
{
    // The MAC and the identity are separate columns because they act separately: the MAC fills the
    // device's connections, while a non-empty identity takes the place of the ID in unique IDs.
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("unique");
    // A found device with a MAC keeps its unique IDs when its address, and so its ID, changes.
    QTest::newRow("found, with a MAC") << "02:00:00:0a:0b:0c"
                                       << "0200000a0b0c"
                                       << "quessa_0200000a0b0c_relay_1";
    // A device of the config keeps its ID, MAC or not; the MAC is still a connection.
    QTest::newRow("configured, with a MAC") << "02:00:00:0a:0b:0c"
                                            << ""
                                            << "quessa_10_10_100_40_relay_1";
    QTest::newRow("no MAC") << ""
                            << ""
                            << "quessa_10_10_100_40_relay_1";
}

void tst_bridge_topics::identityFromTheMac()
{
    QFETCH(QString, mac);
    QFETCH(QString, identity);
    QFETCH(QString, unique);
    DeviceDescription d;
    d.kind = DeviceKind::Board;
    d.id = QStringLiteral("10_10_100_40");
    d.name = QStringLiteral("Workshop");
    d.relayCount = 1;
    d.mac = mac;
    d.identity = identity;
    // The list is used as it comes, without byTopic, so this test also fixes the order: the
    // relay's switch is first.
    const auto configs = discoveryConfigs(Topics(QStringLiteral("quessa")), "homeassistant", d);
    QCOMPARE(configs.size(), 3); // the relay's switch and the mode's two buttons
    // The discovery topic keeps the ID made from the address in all rows, even where the unique ID
    // is made from the MAC.
    QCOMPARE(configs[0].topic, QStringLiteral("homeassistant/switch/10_10_100_40_relay_1/config"));
    const QJsonObject c = parse(configs[0]);
    QCOMPARE(c.value("unique_id").toString(), unique);
    const QJsonObject device = c.value("device").toObject();
    // Cuts the entity's ending off the expected unique ID: quessa_0200000a0b0c_relay_1 without its
    // last 8 characters gives quessa_0200000a0b0c. Device and entity must therefore rest on the
    // same identity.
    QCOMPARE(device.value("identifiers").toArray(),
             QJsonArray{unique.left(unique.size() - QStringLiteral("_relay_1").size())});
    QCOMPARE(device.value("manufacturer").toString(), QStringLiteral("Quessa"));
    const QJsonArray connections = device.value("connections").toArray();
    // Home Assistant expects connections as a list of pairs, hence the array within an array.
    // Without a MAC the key must be absent, not empty.
    if (mac.isEmpty())
        QVERIFY(!device.contains("connections"));
    else
        QCOMPARE(connections, (QJsonArray{QJsonArray{"mac", mac}}));
}

void tst_bridge_topics::macs_data()
{
    // Accepted input is twelve hex digits, bare or parted by colons or dashes, and comes out in
    // lower case with colons. An empty result means that the text is no usable MAC.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mac");
    QTest::newRow("a module's") << "0200007F0102"
                                << "02:00:00:7f:01:02";
    QTest::newRow("with colons") << "AC:CF:23:00:00:01"
                                 << "ac:cf:23:00:00:01";
    QTest::newRow("with dashes") << "ac-cf-23-00-00-01"
                                 << "ac:cf:23:00:00:01";
    // The digits are fine here, but one text must keep to one separator.
    QTest::newRow("mixed separators") << "ac:cf-23:00:00:01"
                                      << "";
    QTest::newRow("too short") << "0200007F01"
                               << "";
    QTest::newRow("not hex") << "0200007F01GG"
                             << "";
    // Well formed but of no use for telling devices apart: neither all zeros nor all ones, the
    // broadcast address, belongs to one device.
    QTest::newRow("all zero") << "000000000000"
                              << "";
    QTest::newRow("all ones") << "FFFFFFFFFFFF"
                              << "";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_bridge_topics::macs()
{
    QFETCH(QString, text);
    QFETCH(QString, mac);
    QCOMPARE(normalMac(text), mac);
}

void tst_bridge_topics::recordRoundTrip()
{
    // Covers both device kinds, both values of the flag, and entries with and without a MAC. The
    // name in Chinese characters shows that text beyond ASCII survives the way through the
    // payload.
    const PublishedRecord record{
        QStringLiteral("homeassistant"),
        {{"hall", DeviceKind::Board, true, 12, ""},
         {"10_10_100_12", DeviceKind::Board, false, 4, "02:00:00:0a:0b:0c"},
         {"io", DeviceKind::Module, false, 0, "ac:cf:23:00:00:01"}},
        {QStringLiteral("Evening"), QStringLiteral("晚上")}};
    // readRecord gives an optional, and an empty one is unequal to any record, so a refused
    // payload fails here just as a changed field does.
    QCOMPARE(readRecord(recordPayload(record)), record);
    // An empty prefix and empty lists are still a record and must not be read as "no record".
    const PublishedRecord noDiscovery{QString(), {}, {}};
    QCOMPARE(readRecord(recordPayload(noDiscovery)), noDiscovery);
}

// Anyone may have written the record topic: what is not a record gives nothing, and entries
// that could not be this bridge's are left out rather than removed from the broker.
// A scene's object ID: its name in the ID alphabet and the name's own hash, so that names that
// read alike stay apart and a name keeps its entity from run to run.
void tst_bridge_topics::sceneObjectIds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    QTest::newRow("plain") << "Evening"
                           << "evening_6734e197";
    // The readable part drops the mark and is again "evening"; the hash part is what keeps this
    // scene apart from the one above.
    QTest::newRow("the same but for a mark") << "evening!"
                                             << "evening_1ead6056";
    // No character of this name fits the ID alphabet, so the hash stands alone, without an
    // underscore in front.
    QTest::newRow("another script") << "晚上"
                                    << "76a41594";
    // Two blanks give one underscore, not two.
    QTest::newRow("blanks run together") << "Garden  morning"
                                         << "garden_morning_06439a8d";
}

void tst_bridge_topics::sceneObjectIds()
{
    QFETCH(QString, name);
    QFETCH(QString, id);
    QCOMPARE(sceneObjectId(name), id);
    const RetainedMessage config =
        sceneConfig(Topics(QStringLiteral("home/Relays")), QStringLiteral("homeassistant"), name,
                    {QStringLiteral("Quessa bridge"), QString()});
    // The base is lower-cased and its slash replaced for IDs: home/Relays becomes home_relays, and
    // "Evening" yields home_relays_evening_6734e197. The command and availability topics below
    // keep the base as written, since MQTT topics are case-sensitive.
    QCOMPARE(config.topic, QStringLiteral("homeassistant/scene/home_relays_%1/config").arg(id));
    const QJsonObject o = QJsonDocument::fromJson(config.payload).object();
    QCOMPARE(o.value("unique_id").toString(), QStringLiteral("home_relays_scene_%1").arg(id));
    QCOMPARE(o.value("command_topic").toString(), QStringLiteral("home/Relays/bridge/scene/set"));
    // The command topic does not name the scene, so the payload has to: it is the name as given,
    // not the object ID.
    QCOMPARE(o.value("payload_on").toString(), name);
    QCOMPARE(o.value("availability_topic").toString(), QStringLiteral("home/Relays/bridge/status"));
}

void tst_bridge_topics::recordsFromTheBroker_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("empty") << QByteArray() << false << QStringList();
    QTest::newRow("not JSON") << QByteArray("online") << false << QStringList();
    QTest::newRow("an array") << QByteArray("[]") << false << QStringList();
    // A record of another version is refused as a whole, even though its device list would be
    // readable.
    QTest::newRow("another version")
        << QByteArray(R"({"version":2,"devices":[]})") << false << QStringList();
    QTest::newRow("no devices") << QByteArray(R"({"version":1})") << false << QStringList();
    // Of five entries two remain: "../x" is no valid ID, "lamp" is no known kind and 7 is not an
    // object. The entries "a" and "c" show that an ID and a kind are enough, and that a bad
    // neighbour does not spoil the rest.
    QTest::newRow("bad entries left out")
        << QByteArray(R"({"version":1,"devices":[{"id":"a","kind":"board"},)"
                      R"({"id":"../x","kind":"board"},{"id":"b","kind":"lamp"},)"
                      R"({"id":"c","kind":"module"},7]})")
        << true << QStringList{"a", "c"};
}

void tst_bridge_topics::recordsFromTheBroker()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, read);
    QFETCH(QStringList, ids);
    const auto record = readRecord(payload);
    QCOMPARE(record.has_value(), read);
    // Rows that expect no record end here, after the comparison above has confirmed it; the
    // optional must not be dereferenced for them.
    if (!record) return;
    QStringList got;
    for (const RecordedDevice &d : record->devices)
        got.append(d.id);
    // Compares order as well as content, so the remaining devices have to keep the order of the
    // payload.
    QCOMPARE(got, ids);
}

// The topics a device may have are every state topic and every discovery config it can
// publish: none is forgotten when a stale one is to be removed.
void tst_bridge_topics::retainedTopicsOfADevice()
{
    const Topics topics(QStringLiteral("quessa"));
    const RecordedDevice board{"hall", DeviceKind::Board, true, 4, ""};
    const QStringList all = deviceRetainedTopics(topics, QStringLiteral("ha"), board);
    // Describes the same board as the record above, with Bypass and voltage switched on so that
    // discoveryConfigs yields the optional configs too. The relay counts of the two must agree, or
    // the loop below would compare different devices.
    DeviceDescription d;
    d.id = QStringLiteral("hall");
    d.relayCount = 4;
    d.hasBypass = true;
    d.hasVoltage = true;
    for (const RetainedMessage &config : discoveryConfigs(topics, QStringLiteral("ha"), d))
        QVERIFY2(all.contains(config.topic), qPrintable(config.topic));
    for (const QString &state :
         {topics.status("hall"), topics.info("hall"), topics.relay("hall", 4),
          topics.bypass("hall"), topics.voltage("hall")})
        QVERIFY2(all.contains(state), qPrintable(state));
    // The list follows the recorded count and is not padded to the largest board: with 4 relays
    // nothing is listed for a fifth.
    QVERIFY(!all.contains(topics.relay("hall", 5)));
    QVERIFY(!all.contains(QStringLiteral("ha/switch/hall_relay_5/config")));
    // status, info, 4 relays, bypass, voltage; 8 configs (4 relays, 2 mode buttons, Bypass,
    // voltage)
    QCOMPARE(all.size(), 8 + 8);

    const RecordedDevice module{"io", DeviceKind::Module, false, 0, ""};
    const QStringList moduleTopics = deviceRetainedTopics(topics, QString(), module);
    // Status and info, five outputs and two inputs.
    QCOMPARE(moduleTopics.size(), 2 + 5 + 2); // no discovery prefix: no configs
    QVERIFY(moduleTopics.contains(topics.input("io", 2)));
}

// Makes a main() with a QCoreApplication, so the test runs without a display. The .moc include has
// to follow the class, because a Q_OBJECT class defined in a .cpp file gets its meta-object code
// from there.
QTEST_GUILESS_MAIN(tst_bridge_topics)
#include "tst_bridge_topics.moc"
