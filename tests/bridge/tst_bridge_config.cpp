// bridge.conf: defaults, every key, fixed devices, and errors that name their line.
#include "BridgeConfig.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace bridge;

// Checks how the text of bridge.conf becomes a Config: parseConfig on plain strings, loadConfig on
// real files in temporary folders, and the helpers that expand search ranges, cut a password out
// of a file and build a client ID. Qt Test runs the private slots as tests; a slot ending in _data
// fills the table that its namesake without the ending runs through row by row. The tests share no
// members, so each can run alone. A failing QVERIFY or QCOMPARE leaves its function at once, which
// is why a config is checked before it is dereferenced. The errors table compares messages word
// for word, so a new wording in the parser has to be carried over here.
class tst_bridge_config : public QObject
{
    Q_OBJECT

  private slots:
    void emptyFileGivesDefaults();
    void everyKey();
    void fixedDevices();
    // Qt Test finds the table by name alone: rename errors and errors_data together, or QFETCH
    // finds no data.
    void errors_data();
    void errors();
    void searchTargets_data();
    void searchTargets();
    void loadingFiles();
    void passwordFileLines_data();
    void passwordFileLines();
    void sampleConfigShowsTheDefaults();
    void webAndMqtt_data();
    void webAndMqtt();
    void relayRules();
    void automationSections();
    void defaultClientIds();
};

// Pins the defaults as literals, so changing one in the parser shows up here as a failure.
void tst_bridge_config::emptyFileGivesDefaults()
{
    // A comment and a blank line instead of an empty string, so skipping both is covered as well.
    const ConfigResult result = parseConfig(QStringLiteral("# nothing but a comment\n\n"));
    QVERIFY(result.config);
    const Config &c = *result.config;
    QCOMPARE(c.mqtt.host, QStringLiteral("localhost"));
    QCOMPARE(c.mqtt.port, quint16(1883));
    QCOMPARE(c.mqtt.protocol, MqttProtocol::V311);
    QCOMPARE(c.mqtt.baseTopic, QStringLiteral("quessa"));
    QCOMPARE(c.mqtt.discoveryPrefix, QStringLiteral("homeassistant"));
    QVERIFY(c.mqtt.username.isEmpty());
    QVERIFY(c.mqtt.password.isEmpty());
    QVERIFY(c.mqtt.discovery);
    QCOMPARE(c.bridge.pollIntervalMs, 1000);
    // Zero is a legal value for this key (everyKey sets it), so the check is that the default is
    // not zero.
    QVERIFY(c.bridge.searchIntervalSeconds > 0);
    QVERIFY(c.bridge.searchTo.isEmpty());
    QCOMPARE(c.bridge.searchPort, quint16(1901));
    QCOMPARE(c.bridge.boardPort, quint16(23));
    QCOMPARE(c.bridge.moduleSearchPort, quint16(48899));
    QCOMPARE(c.bridge.modulePort, quint16(8899));
    QVERIFY(c.devices.isEmpty());
}

// Where emptyFileGivesDefaults pins a default, the value here differs from it, so a key that is
// accepted but not stored shows up. Keep that in mind when changing a number: port = 1883 would
// prove nothing.
void tst_bridge_config::everyKey()
{
    // The first two lines end in CR LF and the others in LF, so both line ends have to work, even
    // within one file. A CR left on the value would make the host "broker.lan\r".
    const ConfigResult result =
        parseConfig(QStringLiteral("[mqtt]\r\n"
                                   "host = broker.lan\r\n"
                                   "port = 1884\n"
                                   "protocol = 5\n"
                                   "username = quessa#1\n"
                                   "password_file = /etc/quessa/bridge.password\n"
                                   "tls_ca = /etc/ssl/ca.pem\n"
                                   "client_id = hall-bridge\n"
                                   "keepalive = 30\n"
                                   "base_topic = site/hall\n"
                                   "discovery_prefix = ha\n"
                                   "discovery = off\n"
                                   "; a comment\n"
                                   "[bridge]\n"
                                   "search_interval = 0\n"
                                   "search_timeout = 500\n"
                                   "search_to = 192.168.5.20, 10.0.0.0/24\n"
                                   "poll_interval = 250\n"
                                   "command_timeout = 3000\n"
                                   "search_port = 11901\n"
                                   "board_port = 2323\n"
                                   "module_search_port = 18899\n"
                                   "module_port = 18898\n"));
    QVERIFY2(result.config, qPrintable(result.error.message));
    const Config &c = *result.config;
    QCOMPARE(c.mqtt.host, QStringLiteral("broker.lan"));
    QCOMPARE(c.mqtt.port, quint16(1884)); // given, so tls_ca does not change it
    QCOMPARE(c.mqtt.protocol, MqttProtocol::V5);
    QCOMPARE(c.mqtt.username, QStringLiteral("quessa#1")); // a '#' after no blank is no comment
    QCOMPARE(c.mqtt.passwordFile, QStringLiteral("/etc/quessa/bridge.password"));
    QVERIFY(c.mqtt.password.isEmpty()); // read only by loadConfig
    QCOMPARE(c.mqtt.tlsCa, QStringLiteral("/etc/ssl/ca.pem"));
    QCOMPARE(c.mqtt.clientId, QStringLiteral("hall-bridge"));
    QCOMPARE(c.mqtt.keepAliveSeconds, 30);
    QCOMPARE(c.mqtt.baseTopic, QStringLiteral("site/hall"));
    QCOMPARE(c.mqtt.discoveryPrefix, QStringLiteral("ha"));
    QVERIFY(!c.mqtt.discovery);
    QCOMPARE(c.bridge.searchIntervalSeconds, 0);
    QCOMPARE(c.bridge.searchTimeoutMs, 500);
    // A single address is stored as a range with prefix 32, so searchTargets gets one kind of
    // entry. The order of the list is kept.
    const QList<SearchRange> ranges{{QHostAddress("192.168.5.20"), 32},
                                    {QHostAddress("10.0.0.0"), 24}};
    QCOMPARE(c.bridge.searchTo, ranges);
    QCOMPARE(c.bridge.pollIntervalMs, 250);
    QCOMPARE(c.bridge.commandTimeoutMs, 3000);
    QCOMPARE(c.bridge.searchPort, quint16(11901));
    QCOMPARE(c.bridge.boardPort, quint16(2323));
    QCOMPARE(c.bridge.moduleSearchPort, quint16(18899));
    QCOMPARE(c.bridge.modulePort, quint16(18898));

    // With a CA and no port the TLS port is taken.
    const ConfigResult tls = parseConfig(QStringLiteral("[mqtt]\ntls_ca = /ca.pem\n"));
    // Dereferencing an empty result on the next line would crash the test program instead of
    // failing this test.
    QVERIFY(tls.config);
    QCOMPARE(tls.config->mqtt.port, quint16(8883));
}

// Sections for devices: what is read from each, what is filled in when a key is missing, and how
// lists of names are split.
void tst_bridge_config::fixedDevices()
{
    // The module gives a port of its own and stands between two boards that give none, so a value
    // leaking from one section into the next would be seen.
    const ConfigResult result = parseConfig(QStringLiteral("[board:hall]\n"
                                                           "address = 10.10.100.12\n"
                                                           "name = \"Hall # 1\"\n"
                                                           "relay_names = Pump, Light,, Fan\n"
                                                           "[module:garden_io]\n"
                                                           "address = 10.10.100.254\n"
                                                           "port = 8898\n"
                                                           "output_names = Valve\n"
                                                           "input_names = Rain, Door\n"
                                                           "[board:cellar]\n"
                                                           "address = 10.10.100.13\n"));
    QVERIFY2(result.config, qPrintable(result.error.message));
    // A reference into result, so result has to outlive d; the loop below parses into its own r
    // and leaves d alone.
    const QList<FixedDevice> &d = result.config->devices;
    QCOMPARE(d.size(), 3);
    QCOMPARE(d[0].kind, DeviceKind::Board);
    QCOMPARE(d[0].id, QStringLiteral("hall"));
    QCOMPARE(d[0].address, QHostAddress("10.10.100.12"));
    QCOMPARE(d[0].port, quint16(23));
    QCOMPARE(d[0].name, QStringLiteral("Hall # 1"));
    // The empty entry between the two commas stays in the list as an empty name. Dropping it would
    // move Fan from the fourth place to the third, and so to another relay.
    QCOMPARE(d[0].relayNames, (QStringList{"Pump", "Light", "", "Fan"}));
    // Names in a list take quotes one by one; a quoted one keeps its '#', its comma, its blanks.
    const struct {
        // The text after "relay_names = " just as it stands in the file; raw literals spare
        // escaping the quotes.
        const char *written;
        QStringList names;
    } lists[] = {
        {R"("Pump", "Light #2")", {"Pump", "Light #2"}},
        {R"('Pump' , Gate, " Hall, east ")", {"Pump", "Gate", " Hall, east "}},
        {R"(O'Brien's, "")", {"O'Brien's", ""}},
    };
    // In the second row the blanks inside the double quotes survive while those around the commas
    // go, and the comma in "Hall, east" does not split. In the third, an apostrophe inside a word
    // opens no quote, and "" gives an empty name.
    for (const auto &list : lists) {
        const ConfigResult r = parseConfig(
            QStringLiteral("[board:a]\naddress = 10.0.0.1\nrelay_names = %1\n").arg(list.written));
        QVERIFY2(r.config, qPrintable(r.error.message));
        QCOMPARE(r.config->devices[0].relayNames, list.names);
    }
    // Lines count from 1, and a device remembers the line of its section header. The "same
    // endpoint" error needs it to point back at the earlier device.
    QCOMPARE(d[0].line, 1);
    QCOMPARE(d[1].kind, DeviceKind::Module);
    QCOMPARE(d[1].id, QStringLiteral("garden_io"));
    QCOMPARE(d[1].port, quint16(8898));
    QCOMPARE(d[1].outputNames, QStringList{"Valve"});
    QCOMPARE(d[1].inputNames, (QStringList{"Rain", "Door"}));
    QCOMPARE(d[2].id, QStringLiteral("cellar"));
    // Back to the default for a board: the 8898 of the module before it does not carry over.
    QCOMPARE(d[2].port, quint16(23));
    QVERIFY(d[2].name.isEmpty());
}

// One row for each way a file can be refused: the text, the line that has to be named (from 1) and
// the whole message. A bad key or value names its own line; something missing from a section, or a
// clash between sections, names the section header.
void tst_bridge_config::errors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown section") << "[mqtt]\nhost = a\n[mqtt2]\n"
                                     << 3 << "unknown section [mqtt2]";
    QTest::newRow("unknown key") << "[mqtt]\nhots = a\n" << 2 << "unknown key 'hots' in [mqtt]";
    QTest::newRow("key before section") << "host = a\n" << 1 << "key 'host' before any section";
    QTest::newRow("no equals") << "[bridge]\npoll_interval\n"
                               << 2 << "'poll_interval' is no 'key = value' line";
    QTest::newRow("unclosed header") << "[bridge\n" << 1 << "section header without ']'";
    // The second header is the one reported, so the line shown is the one to delete or merge.
    QTest::newRow("section twice") << "[bridge]\n[mqtt]\n[bridge]\n"
                                   << 3 << "section [bridge] appears twice";
    QTest::newRow("key twice") << "[mqtt]\nport = 1\nport = 2\n"
                               << 3 << "key 'port' appears twice in [mqtt]";
    QTest::newRow("port text") << "[mqtt]\nport = abc\n"
                               << 2 << "port: 'abc' is not a whole number from 1 to 65535";
    // Zero fits a 16-bit port but is refused here; compare [web] listen, where port 0 is accepted.
    QTest::newRow("port zero") << "[mqtt]\nport = 0\n"
                               << 2 << "port: '0' is not a whole number from 1 to 65535";
    // One above the largest quint16. Narrowed before the range check, 65536 would turn into 0, and
    // the message could not quote the number as written.
    QTest::newRow("port too big") << "[mqtt]\nport = 65536\n"
                                  << 2 << "port: '65536' is not a whole number from 1 to 65535";
    QTest::newRow("protocol") << "[mqtt]\nprotocol = 3.1\n"
                              << 2 << "protocol: '3.1' is not an MQTT version (3.1.1 or 5)";
    QTest::newRow("wildcard base")
        << "[mqtt]\nbase_topic = a/#\n"
        << 2 << "base_topic: 'a/#' is not a topic (no wildcards, no empty levels)";
    QTest::newRow("empty level")
        << "[mqtt]\ndiscovery_prefix = a//b\n"
        << 2 << "discovery_prefix: 'a//b' is not a topic (no wildcards, no empty levels)";
    // What is missing is the username, but a missing key has no line, so the line of password_file
    // is named.
    QTest::newRow("password without user") << "[mqtt]\npassword_file = /etc/pw\n"
                                           << 2 << "password_file: a password needs a username";
    QTest::newRow("bool") << "[mqtt]\ndiscovery = maybe\n"
                          << 2 << "discovery: 'maybe' is not on or off";
    QTest::newRow("negative interval")
        << "[bridge]\nsearch_interval = -1\n"
        << 2 << "search_interval: '-1' is not a whole number from 0 to 86400";
    QTest::newRow("poll too fast")
        << "[bridge]\npoll_interval = 10\n"
        << 2 << "poll_interval: '10' is not a whole number from 100 to 3600000";
    // A /21 covers 2048 addresses, a /22 covers 1024. The widest range still allowed is expanded
    // in searchTargets_data.
    QTest::newRow("range too wide") << "[bridge]\nsearch_to = 10.0.0.0/21\n"
                                    << 2 << "search_to: range '10.0.0.0/21' is wider than /22";
    // The first entry is good, so the message must quote just the bad one and not the whole list.
    QTest::newRow("range text") << "[bridge]\nsearch_to = 10.0.0.1, lan\n"
                                << 2 << "search_to: 'lan' is not an IPv4 address or range";
    QTest::newRow("range ipv6") << "[bridge]\nsearch_to = ::1\n"
                                << 2 << "search_to: '::1' is not an IPv4 address or range";
    QTest::newRow("range octet") << "[bridge]\nsearch_to = 300.1.1.1\n"
                                 << 2 << "search_to: '300.1.1.1' is not an IPv4 address or range";
    QTest::newRow("range prefix") << "[bridge]\nsearch_to = 10.0.0.0/33\n"
                                  << 2
                                  << "search_to: '10.0.0.0/33' is not an IPv4 address or range";
    QTest::newRow("bad id") << "[board:Hall-1]\naddress = 10.0.0.1\n"
                            << 1 << "device ID 'Hall-1' may hold only a-z, 0-9 and _";
    // The ID is judged before the missing address: this section has no address either, yet the
    // message is about the ID.
    QTest::newRow("empty id") << "[module:]\n" << 1 << "device ID '' may hold only a-z, 0-9 and _";
    // Boards and modules share one set of IDs, so the same ID under two kinds of device is a
    // clash, even with different addresses.
    QTest::newRow("id twice") << "[board:a]\naddress = 10.0.0.1\n[module:a]\naddress = 10.0.0.2\n"
                              << 3 << "device ID 'a' is used twice";
    QTest::newRow("no address") << "[board:a]\nname = A\n[mqtt]\n"
                                << 1 << "[board:a] has no address";
    // Here no further header closes the section, so the end of the text has to trigger the same
    // check.
    QTest::newRow("no address at end") << "[mqtt]\n[module:b]\n"
                                       << 2 << "[module:b] has no address";
    QTest::newRow("host name address") << "[board:a]\naddress = board.lan\n"
                                       << 2 << "address: 'board.lan' is not an IPv4 address";
    // Some address parsers read a leading zero as octal, which would make 010 an 8. Refusing it
    // leaves no doubt about which device is meant.
    QTest::newRow("leading zero address") << "[board:a]\naddress = 010.0.0.1\n"
                                          << 2 << "address: '010.0.0.1' is not an IPv4 address";
    QTest::newRow("relay names") << "[board:a]\nrelay_names = 1,2,3,4,5,6,7,8,9,10,11,12,13\n"
                                 << 2 << "relay_names: 13 names given, at most 12";
    QTest::newRow("output names on board") << "[board:a]\noutput_names = x\n"
                                           << 2 << "unknown key 'output_names' in [board:a]";
    QTest::newRow("relay names on module") << "[module:a]\nrelay_names = x\n"
                                           << 2 << "unknown key 'relay_names' in [module:a]";
    QTest::newRow("listen without port") << "[web]\nlisten = 127.0.0.1\n"
                                         << 2
                                         << "listen: '127.0.0.1' is not ADDRESS:PORT "
                                            "(127.0.0.1:8080, [::1]:8080)";
    // Even localhost is refused: the key takes a literal address, so no name has to be looked up.
    QTest::newRow("listen host name") << "[web]\nlisten = localhost:8080\n"
                                      << 2
                                      << "listen: 'localhost:8080' is not ADDRESS:PORT "
                                         "(127.0.0.1:8080, [::1]:8080)";
    // Without brackets the port cannot be told from the address, as ::1:8080 is a valid IPv6
    // address by itself.
    QTest::newRow("listen ipv6 unbracketed") << "[web]\nlisten = ::1:8080\n"
                                             << 2
                                             << "listen: '::1:8080' is not ADDRESS:PORT "
                                                "(127.0.0.1:8080, [::1]:8080)";
    QTest::newRow("session idle zero")
        << "[web]\nsession_idle = 0\n"
        << 2 << "session_idle: '0' is not a whole number from 1 to 31536000";
    // This key takes a bare number, unlike max_on, which takes a duration with a unit such as 2h.
    QTest::newRow("session lifetime in days")
        << "[web]\nsession_lifetime = 7d\n"
        << 2 << "session_lifetime: '7d' is not a whole number from 1 to 31536000";
    QTest::newRow("locked beyond twelve") << "[board:a]\naddress = 10.0.0.1\nlocked = 2, 13\n"
                                          << 3 << "locked: '13' is not a whole number from 1 to 12";
    QTest::newRow("confirm on module") << "[module:a]\nconfirm = 1\n"
                                       << 2 << "unknown key 'confirm' in [module:a]";
    // A comment after a value is refused, for every key alike; quoted, the text is the value.
    const QString comment = QStringLiteral(" holds a comment; a comment takes a line of its own "
                                           "(put the value in quotes if it is meant so)");
    QTest::newRow("comment after host") << "[mqtt]\nhost = 127.0.0.1 # the broker\n"
                                        << 2 << "host: '127.0.0.1 # the broker'" + comment;
    // A semicolon after a blank counts as a comment just as '#' does.
    QTest::newRow("comment after user") << "[mqtt]\nusername = alice ; me\n"
                                        << 2 << "username: 'alice ; me'" + comment;
    QTest::newRow("comment after a quoted value")
        << "[board:a]\naddress = 10.0.0.1\nname = \"Hall\" #2\n"
        << 3 << "name: '\"Hall\" #2'" + comment;
    // With nothing before the '#', the value is still refused and not quietly taken as empty.
    QTest::newRow("comment for a value") << "[bridge]\nsearch_to = # none yet\n"
                                         << 2 << "search_to: '# none yet'" + comment;
    // For a comment in a list the whole value is quoted, not just the entry that holds the '#'.
    // Written as "Light #2" in quotes, the same name is accepted in fixedDevices.
    QTest::newRow("comment in a list") << "[board:a]\nrelay_names = Pump, Light #2\n"
                                       << 2 << "relay_names: 'Pump, Light #2'" + comment;
    QTest::newRow("quote that does not close")
        << "[board:a]\nrelay_names = \"Pump\", \"Light\n"
        << 2 << "relay_names: a quote in '\"Pump\", \"Light' does not close";
    QTest::newRow("text after a quote")
        << "[module:a]\ninput_names = \"Rain\" Door\n"
        << 2
        << "input_names: '\"Rain\" Door' has text after a closing quote; names are "
           "separated by commas";
    // The bridge's own topics are <base>/bridge/...: no device may take that ID.
    QTest::newRow("reserved id") << "[mqtt]\n[board:bridge]\naddress = 10.0.0.1\n"
                                 << 2
                                 << "device ID 'bridge' is reserved: the bridge's own topics are "
                                    "<base_topic>/bridge/...";
    QTest::newRow("reserved module id")
        << "[module:bridge]\naddress = 10.0.0.1\n"
        << 1
        << "device ID 'bridge' is reserved: the bridge's own topics are <base_topic>/bridge/...";
    // A host that no lookup can find is refused here, not at every connection attempt.
    for (const char *host : {"127.0.0.1#x", "broker lan", "-broker", "broker..lan"}) {
        // The first host has no blank before its '#', so it is no comment and has to be caught by
        // the host check itself. The others hold a blank, a leading hyphen and an empty label
        // between two dots.
        QTest::addRow("host %s", host)
            << QStringLiteral("[mqtt]\nhost = %1\n").arg(host) << 2
            << QStringLiteral("host: '%1' is not a host name or an address").arg(host);
    }
    QTest::newRow("same endpoint")
        << "[board:a]\naddress = 10.0.0.1\n[board:b]\naddress = 10.0.0.1\n"
        << 3 << "[board:b] has the address and port of line 1";

    // What the service does on its own: each bad value names its line and what it takes.
    const QString board = QStringLiteral("[board:a]\naddress = 10.0.0.1\n");
    QTest::newRow("max_on no pair") << board + "max_on = 2h\n"
                                    << 3 << "max_on: '2h' is no RELAY:VALUE pair (relays 1 to 12)";
    QTest::newRow("max_on relay 13")
        << board + "max_on = 13:2h\n"
        << 3 << "max_on: '13:2h' is no RELAY:VALUE pair (relays 1 to 12)";
    // The pair itself is well formed, so just the part after the colon is quoted. With a bad relay
    // number, as in the row above, the whole pair is.
    QTest::newRow("max_on no duration")
        << board + "max_on = 2:soon\n"
        << 3 << "max_on: 'soon' is no duration from 1s to 7 days (such as 2h, 90min)";
    // The two durations differ, so neither is picked silently: a repeated relay is an error, while
    // locked simply drops a repeated number (see relayRules).
    QTest::newRow("max_on twice") << board + "max_on = 2:1h, 2:2h\n"
                                  << 3 << "max_on: relay 2 is given twice";
    QTest::newRow("pulse too long") << board + "pulse = 4:60001\n"
                                    << 3 << "pulse: '60001' is no pulse of 1 to 60000 ms";
    QTest::newRow("restore") << board + "restore = yes\n"
                             << 3 << "restore: 'yes' is neither last nor off";
    QTest::newRow("rule without relay")
        << "[schedule:x]\nat = 06:30\n"
        << 1 << "[schedule:x]: no relay (relay = DEVICE:N) or scene";
    QTest::newRow("rule with both")
        << "[scene:s]\nset = a:1 on\n[schedule:x]\nrelay = a:1\nscene = s\n"
        << 3 << "[schedule:x]: give a relay or a scene, not both";
    // No [board:a] exists in this text, and that is not what is reported: a rule may name a device
    // without a section, but the relay number has to be 1 to 12.
    QTest::newRow("rule bad relay") << "[schedule:x]\nrelay = a:13\n"
                                    << 2
                                    << "relay: 'a:13' is no DEVICE:N (a device ID and a relay or "
                                       "output 1 to 12)";
    QTest::newRow("rule bad time")
        << "[schedule:x]\nrelay = a:1\nat = 25:00\n"
        << 3 << "at: '25:00' is no time (such as 06:30, sunrise-15min or sunset+1h)";
    // The time has the right form and just its offset is too large, so it gets a message of its
    // own: 13 h against a limit of 12 h.
    QTest::newRow("rule sun offset")
        << "[schedule:x]\nrelay = a:1\nat = sunset+13h\n"
        << 3 << "at: 'sunset+13h': an offset from the sun of at most 12 h";
    QTest::newRow("rule days") << "[schedule:x]\nrelay = a:1\ndays = mon-fry\n"
                               << 3
                               << "days: 'mon-fry' is no list of days (such as mon-fri, sat,sun or "
                                  "daily)";
    QTest::newRow("rule action") << "[schedule:x]\nrelay = a:1\naction = dim\n"
                                 << 3 << "action: 'dim' is none of on, off, pulse MS (1 to 60000)";
    // Both dates have the right form, but April has 30 days, so the check has to know the length
    // of the months.
    QTest::newRow("rule dates") << "[schedule:x]\nrelay = a:1\ndates = 04-31..09-30\n"
                                << 3
                                << "dates: '04-31..09-30' is no range of days (MM-DD..MM-DD, such "
                                   "as 04-01..09-30)";
    // A scene is looked up by its name, which needs the whole file. The header of the rule is
    // named, not the line of the scene key.
    QTest::newRow("rule unknown scene") << "[schedule:x]\nscene = Evening\n"
                                        << 1 << "[schedule:x]: there is no [scene:Evening]";
    QTest::newRow("scene step") << "[scene:s]\nset = a:1 dim\n"
                                << 2 << "set: 'a:1 dim' is no 'DEVICE:N on' or 'DEVICE:N off'";
    QTest::newRow("scene empty") << "[scene:s]\n"
                                 << 1 << "[scene:s] sets nothing (set = DEVICE:N on, ...)";
    // A single section can be judged by itself, so the line of the relays key is named. A clash
    // with another interlock, as in the next row, names the header.
    QTest::newRow("interlock of one") << "[interlock:m]\nrelays = a:1\n"
                                      << 2 << "relays: an interlock holds at least two relays";
    // The relay a:2 stands in both lists. The section read second is refused, and the message
    // names the interlock that has the relay already.
    QTest::newRow("relay in two interlocks")
        << "[interlock:m]\nrelays = a:1, a:2\n[interlock:n]\nrelays = a:2, b:1\n"
        << 3 << "[interlock:n]: a:2 is in interlock 'm' already";
}

// Runs once for each row of errors_data. No file is read: the path below is just text for the
// formatted message.
void tst_bridge_config::errors()
{
    QFETCH(QString, text);
    QFETCH(int, line);
    QFETCH(QString, message);
    const ConfigResult result = parseConfig(text);
    // A refused text must leave no config at all, not one that is filled in part.
    QVERIFY(!result.config);
    QCOMPARE(result.error.line, line);
    QCOMPARE(result.error.message, message);
    // The form is PATH:LINE: MESSAGE, for example "/etc/quessa/bridge.conf:3: unknown section
    // [mqtt2]". The line is put in before the message, so a percent sign in the message could not
    // be taken for a place marker.
    QCOMPARE(formatConfigError(QStringLiteral("/etc/quessa/bridge.conf"), result.error),
             QStringLiteral("/etc/quessa/bridge.conf:%1: %2").arg(line).arg(message));
}

// The column first holds the addresses the list has to begin with, and count its full length, so
// large ranges need not be written out.
void tst_bridge_config::searchTargets_data()
{
    QTest::addColumn<QString>("searchTo");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<int>("count");

    QTest::newRow("one address") << "192.168.5.20" << QStringList{"192.168.5.20"} << 1;
    // 256 addresses less the network address .0 and the broadcast address .255 leave 254.
    QTest::newRow("a /24 without network and broadcast")
        << "192.168.5.0/24" << QStringList{"192.168.5.1", "192.168.5.2"} << 254;
    // 77 with its two lowest bits cleared is 76, so the block is 76 to 79. Without both ends, 77
    // and 78 remain.
    QTest::newRow("host bits are cleared")
        << "192.168.5.77/30" << QStringList{"192.168.5.77", "192.168.5.78"} << 2;
    // A /31 has just two addresses. Taking off the first and the last as for wider ranges would
    // leave nothing to search.
    QTest::newRow("a /31 has two") << "10.0.0.4/31" << QStringList{"10.0.0.4", "10.0.0.5"} << 2;
    // The widest range allowed: 1024 addresses less two is 1022.
    QTest::newRow("a /22") << "10.1.4.0/22" << QStringList{"10.1.4.1"} << 1022;
    // The /30 gives .1 and .2, both of which are listed singly as well. Four addresses in come out
    // as two, in the order of their first appearance.
    QTest::newRow("each address once")
        << "10.0.0.1, 10.0.0.0/30, 10.0.0.2" << QStringList{"10.0.0.1", "10.0.0.2"} << 2;
    // A single address is taken as it stands, even though it is a broadcast address; leaving out
    // broadcast applies to the ends of a range.
    QTest::newRow("broadcast as an address")
        << "255.255.255.255" << QStringList{"255.255.255.255"} << 1;
}

void tst_bridge_config::searchTargets()
{
    QFETCH(QString, searchTo);
    QFETCH(QStringList, first);
    QFETCH(int, count);
    const ConfigResult result =
        parseConfig(QStringLiteral("[bridge]\nsearch_to = %1\n").arg(searchTo));
    QVERIFY2(result.config, qPrintable(result.error.message));
    // The bridge:: is needed: inside this class a plain searchTargets would find the test slot
    // itself, which takes no arguments.
    const QStringList targets = bridge::searchTargets(result.config->bridge.searchTo);
    QCOMPARE(targets.size(), count);
    QCOMPARE(targets.mid(0, first.size()), first);
}

// What needs a real disk: missing files, relative paths, file modes and certificates. The steps
// share conf, secret and error and build on one another, so their order matters.
void tst_bridge_config::loadingFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString conf = dir.filePath(QStringLiteral("bridge.conf"));
    // Opening for writing empties the file first, so each call replaces the text of conf. The file
    // is flushed and closed when f goes out of scope, before loadConfig opens it. False on a short
    // write.
    auto write = [](const QString &path, const QByteArray &text) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    // A password file as it should be: for its owner only.
    auto writeSecret = [&write](const QString &path, const QByteArray &text) {
        // The mode has to be set by hand: with the usual umask a new file is readable by others,
        // and loadConfig would refuse it.
        return write(path, text) &&
               QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    };
    QString error;

    // The default path may be missing: every key has a default. A named file may not.
    QVERIFY(loadConfig(dir.filePath(QStringLiteral("none.conf")), false, &error));
    QVERIFY(!loadConfig(dir.filePath(QStringLiteral("none.conf")), true, &error));
    // Compared by its beginning, since what follows may depend on the system.
    QVERIFY2(error.startsWith(dir.filePath(QStringLiteral("none.conf")) +
                              QStringLiteral(": cannot read")),
             qPrintable(error));

    // A relative password file lies beside the config; only its first line counts.
    QVERIFY(writeSecret(dir.filePath(QStringLiteral("secret")), "s3cr et\nsecond line\n"));
    QVERIFY(write(conf, "[mqtt]\nusername = q\npassword_file = secret\n"));
    auto config = loadConfig(conf, true, &error);
    QVERIFY2(config, qPrintable(error));
    QCOMPARE(config->mqtt.password, QByteArray("s3cr et"));

    // Under systemd the credentials folder holds it instead.
    QTemporaryDir credentials;
    // The same file name with other content, so the password read below tells which of the two
    // folders was used.
    QVERIFY(writeSecret(credentials.filePath(QStringLiteral("secret")), "from-credentials"));
    qputenv("CREDENTIALS_DIRECTORY", credentials.path().toLocal8Bit());
    config = loadConfig(conf, true, &error);
    // Cleared before the result is checked: a failing QVERIFY2 leaves the function, and the
    // variable would stay set for the tests that follow.
    qunsetenv("CREDENTIALS_DIRECTORY");
    QVERIFY2(config, qPrintable(error));
    QCOMPARE(config->mqtt.password, QByteArray("from-credentials"));

    // A password file others may read or write is refused, as ssh refuses such a key.
    const QString secret = dir.filePath(QStringLiteral("secret"));
    // Each bit is added to owner read and write, 0600: ReadOther makes 0604, ReadGroup 0640,
    // WriteOther 0602. One extra bit is enough for a refusal, and the message has to show the mode
    // in octal.
    for (const auto &[mode, text] :
         {std::pair{QFileDevice::ReadOther, "0604"}, std::pair{QFileDevice::ReadGroup, "0640"},
          std::pair{QFileDevice::WriteOther, "0602"}}) {
        QVERIFY(
            QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner | mode));
        QVERIFY(!loadConfig(conf, true, &error));
        // The first marker appears twice, for the path in the text and in the chmod hint. Both
        // arguments go in with one call, so a percent sign in the path is not read as a marker.
        QCOMPARE(error, conf + QStringLiteral(":3: password_file: %1 is open to others (mode %2); "
                                              "it must be for its owner only (chmod 600 %1)")
                                   .arg(secret, QLatin1String(text)));
    }

    // A password file that cannot be read names the config line, never a password.
    QVERIFY(write(conf, "[mqtt]\nusername = q\n\npassword_file = /nonexistent/secret\n"));
    QVERIFY(!loadConfig(conf, true, &error));
    QVERIFY2(error.startsWith(conf +
                              QStringLiteral(":4: password_file: cannot read /nonexistent/secret")),
             qPrintable(error));

    QVERIFY(write(conf, "[mqtt]\ntls_ca = /nonexistent/ca.pem\n"));
    QVERIFY(!loadConfig(conf, true, &error));
    QCOMPARE(error, conf + QStringLiteral(":2: tls_ca: cannot read /nonexistent/ca.pem"));

    // A relative CA file is looked up as a password file is: beside the config, not in the
    // working folder. One that holds no certificate is refused at start, not at each attempt.
    QProcess openssl;
    // Makes a self-signed certificate, valid for two days, with its key in the temporary folder.
    // The openssl program has to be in the search path.
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=Test CA", "-keyout",
                   dir.filePath(QStringLiteral("ca.key")), "-out", dir.filePath("ca.pem")});
    // The exit code means something only once the process has ended, so the wait comes first. If
    // openssl cannot be started, the wait fails and so does the test; it is not skipped.
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    QVERIFY(write(conf, "[mqtt]\ntls_ca = ca.pem\n"));
    config = loadConfig(conf, true, &error);
    QVERIFY2(config, qPrintable(error));
    // The path in the config is no longer the bare ca.pem but the one joined with the folder of
    // the config.
    QCOMPARE(config->mqtt.tlsCa, dir.filePath(QStringLiteral("ca.pem")));
    // The secret file still has mode 0602 from the loop above. The error expected is about its
    // content, so the rule on file modes is not applied to a CA file.
    QVERIFY(write(conf, "[mqtt]\ntls_ca = secret\n"));
    QVERIFY(!loadConfig(conf, true, &error));
    QVERIFY2(error.startsWith(conf + QStringLiteral(":2: tls_ca: cannot load %1: ").arg(secret)),
             qPrintable(error));

    // An error from parsing comes out of loadConfig in the same PATH:LINE: MESSAGE form that
    // errors() checks on formatConfigError.
    QVERIFY(write(conf, "[bridge]\npoll_interval = fast\n"));
    QVERIFY(!loadConfig(conf, true, &error));
    QCOMPARE(error,
             conf + QStringLiteral(
                        ":2: poll_interval: 'fast' is not a whole number from 100 to 3600000"));
}

// Works on bytes, without a file, so the cases for line ends need no file modes.
void tst_bridge_config::passwordFileLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("line end") << QByteArray("pw\n") << QByteArray("pw");
    QTest::newRow("CR LF") << QByteArray("pw\r\n") << QByteArray("pw");
    QTest::newRow("no line end") << QByteArray("pw") << QByteArray("pw");
    // Just the line end is taken off. Trimming the text would change a password that begins or
    // ends with a blank.
    QTest::newRow("blanks kept") << QByteArray(" p w \n") << QByteArray(" p w ");
    // An empty file gives an empty password and no error at this level.
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void tst_bridge_config::passwordFileLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, password);
    QCOMPARE(passwordFromFileText(text), password);
}

// The packaged sample reads as it stands, and its commented-out values are the defaults: with
// every "#key = value" line of [mqtt] and [bridge] taken in, nothing changes (but for the
// examples of search_to and password_file, which have no default to show).
void tst_bridge_config::sampleConfigShowsTheDefaults()
{
    // QUESSA_SAMPLE_CONFIG has to expand to a string literal with the path of the sample, as
    // QStringLiteral takes nothing else.
    QFile file(QStringLiteral(QUESSA_SAMPLE_CONFIG));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString sample = QString::fromUtf8(file.readAll());
    const ConfigResult asShipped = parseConfig(sample);
    QVERIFY2(asShipped.config, qPrintable(asShipped.error.message));

    QStringList lines;
    bool inDefaults = false;
    // No blank may follow the '#': "#port = 1883" is a setting switched off, "# port = 1883" would
    // be prose. The sample has to keep to this form to be covered.
    static const QRegularExpression commented(QStringLiteral("^#(\\w+) = (.*)$"));
    int taken = 0;
    for (const QString &line : sample.split(QLatin1Char('\n'))) {
        // A header that is commented out, such as "#[board:hall]", ends the defaults too.
        // Otherwise the example keys below it would be taken into [bridge] and refused as unknown.
        if (line.startsWith(QLatin1Char('[')) || line.startsWith(QStringLiteral("#[")))
            inDefaults = line == u"[mqtt]" || line == u"[bridge]"; // not the device examples
        const auto m = commented.match(line);
        // A key shown with no value after the '=' stays commented out, as it states no default to
        // compare.
        if (inDefaults && m.hasMatch() && m.captured(1) != u"search_to" &&
            m.captured(1) != u"password_file" && !m.captured(2).isEmpty()) {
            lines.append(line.mid(1));
            ++taken;
        } else {
            // Lines not taken in are copied as they are, so line numbers stay those of the sample
            // and an error from the second parse points to the right place in it.
            lines.append(line);
        }
    }
    // Without this count the test could pass while checking nothing: if the pattern matched no
    // line, the same text would be parsed twice and compare equal.
    QVERIFY(taken >= 14);
    const ConfigResult uncommented = parseConfig(lines.join(QLatin1Char('\n')));
    QVERIFY2(uncommented.config, qPrintable(uncommented.error.message));
    const Config &a = *asShipped.config;
    const Config &b = *uncommented.config;
    // Compared field by field, so a new key with a default needs a line of its own here to be
    // covered.
    QCOMPARE(b.mqtt.host, a.mqtt.host);
    QCOMPARE(b.mqtt.port, a.mqtt.port);
    QCOMPARE(b.mqtt.protocol, a.mqtt.protocol);
    QCOMPARE(b.mqtt.keepAliveSeconds, a.mqtt.keepAliveSeconds);
    QCOMPARE(b.mqtt.baseTopic, a.mqtt.baseTopic);
    QCOMPARE(b.mqtt.discoveryPrefix, a.mqtt.discoveryPrefix);
    QCOMPARE(b.mqtt.discovery, a.mqtt.discovery);
    QCOMPARE(b.bridge.searchIntervalSeconds, a.bridge.searchIntervalSeconds);
    QCOMPARE(b.bridge.searchTimeoutMs, a.bridge.searchTimeoutMs);
    QCOMPARE(b.bridge.pollIntervalMs, a.bridge.pollIntervalMs);
    QCOMPARE(b.bridge.commandTimeoutMs, a.bridge.commandTimeoutMs);
    QCOMPARE(b.bridge.searchPort, a.bridge.searchPort);
    QCOMPARE(b.bridge.boardPort, a.bridge.boardPort);
    QCOMPARE(b.bridge.moduleSearchPort, a.bridge.moduleSearchPort);
    QCOMPARE(b.bridge.modulePort, a.bridge.modulePort);
    // The device sections in the sample are examples, so the sample as shipped must set up no
    // device.
    QVERIFY(a.devices.isEmpty());
}

// [web] listen and [mqtt] host: either may be empty (that output off), not both; the panel
// listens on loopback only, refused at loading with the line that says otherwise.
void tst_bridge_config::webAndMqtt_data()
{
    // For a row with an error the columns mqtt, address and port are not looked at: webAndMqtt
    // returns before it reaches them.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("mqtt");
    QTest::addColumn<QString>("address"); // empty: the panel is off
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("error"); // from loadConfig, after "FILE:"

    QTest::newRow("defaults") << "" << true << "127.0.0.1" << 8080 << "";
    // An empty value is not the same as a missing key: "host =" turns MQTT off, while leaving the
    // key out gives localhost.
    QTest::newRow("mqtt off") << "[mqtt]\nhost =\n" << false << "127.0.0.1" << 8080 << "";
    QTest::newRow("panel off") << "[web]\nlisten =\n" << true << "" << 0 << "";
    QTest::newRow("other loopback, any port") << "[web]\nlisten = 127.0.0.9:0\n"
                                              << true << "127.0.0.9" << 0 << "";
    QTest::newRow("ipv6 loopback") << "[web]\nlisten = [::1]:9000\n" << true << "::1" << 9000 << "";
    // The fault lies in two sections together, so no line is named: after "FILE:" comes a blank
    // instead of a number.
    QTest::newRow("both off") << "[mqtt]\nhost =\n[web]\nlisten =\n"
                              << false << "" << 0
                              << " [mqtt] host and [web] listen are both empty: nothing to "
                                 "publish the devices on";
    // Off loopback only over TLS (accounts are checked at start, with the users file).
    QTest::newRow("every address over TLS") << "[mqtt]\n[web]\nlisten = 0.0.0.0:8443\n"
                                            << true << "0.0.0.0" << 8443 << "";
    // The tls key stands below listen, so the address can be judged only once the section has been
    // read. The line named is still that of listen.
    QTest::newRow("every address refused")
        << "[mqtt]\n[web]\nlisten = 0.0.0.0:8080\ntls = off\n"
        << true << "" << 0
        << "3: listen: 0.0.0.0:8080 is not a loopback address; without TLS (tls = off) the "
           "panel listens on this machine only (127.0.0.1 or [::1])";
    // The same two keys in the other order: the outcome must not depend on which comes first.
    QTest::newRow("lan address refused")
        << "[web]\ntls = off\nlisten = 192.168.1.5:80\n"
        << true << "" << 0
        << "3: listen: 192.168.1.5:80 is not a loopback address; without TLS (tls = off) the "
           "panel listens on this machine only (127.0.0.1 or [::1])";
    // [::] stands for every IPv6 address, not for loopback, and the message has to put the
    // brackets back around it.
    QTest::newRow("ipv6 any refused")
        << "[web]\nlisten = [::]:80\ntls = off\n"
        << true << "" << 0
        << "2: listen: [::]:80 is not a loopback address; without TLS (tls = off) the panel "
           "listens on this machine only (127.0.0.1 or [::1])";
    QTest::newRow("tls neither auto nor off")
        << "[web]\ntls = on\n"
        << true << "" << 0 << "2: tls: 'on' is not auto or off";
    QTest::newRow("certificate without key")
        << "[web]\ncertificate = web.pem\n"
        << true << "" << 0 << "2: certificate and key go together";
}

// Goes through loadConfig, not parseConfig, so each row is written to a folder of its own.
void tst_bridge_config::webAndMqtt()
{
    QFETCH(QString, text);
    QFETCH(bool, mqtt);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bridge.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    // Closed before loading, as the text may still lie in the buffer of QFile and loadConfig would
    // then read an empty file.
    file.close();
    QString why;
    const auto config = loadConfig(path, true, &why);
    if (!error.isEmpty()) {
        QVERIFY(!config);
        QCOMPARE(why, path + QLatin1Char(':') + error);
        return;
    }
    QVERIFY2(config, qPrintable(why));
    QCOMPARE(config->mqtt.enabled(), mqtt);
    // The address column does double duty: empty means the panel is expected to be off.
    QCOMPARE(config->web.enabled(), !address.isEmpty());
    // With the panel off, the address and port are not checked.
    if (address.isEmpty()) return;
    QCOMPARE(config->web.address, QHostAddress(address));
    QCOMPARE(config->web.port, quint16(port));
}

void tst_bridge_config::relayRules()
{
    const ConfigResult result = parseConfig(
        QStringLiteral("[board:hall]\naddress = 10.0.0.1\nlocked = 3, 4,3\nconfirm = 1\n"
                       "[board:cellar]\naddress = 10.0.0.2\nlocked =\n"));
    QVERIFY2(result.config, qPrintable(result.error.message));
    // The repeated 3 is dropped without an error, and the blanks after the commas make no
    // difference.
    QCOMPARE(result.config->devices[0].lockedRelays, (QList<int>{3, 4}));
    QCOMPARE(result.config->devices[0].confirmRelays, QList<int>{1});
    // A key with an empty value gives an empty list, as does a key left out, like confirm for this
    // board.
    QVERIFY(result.config->devices[1].lockedRelays.isEmpty());
    QVERIFY(result.config->devices[1].confirmRelays.isEmpty());
}

// What the service does on its own, as read: auto-off, pulses, restore, rules, scenes and
// interlocks.
void tst_bridge_config::automationSections()
{
    // The devices yard and garden have no section here and the text is still accepted: scenes and
    // rules may name devices that the file does not list.
    const ConfigResult result = parseConfig(QStringLiteral(
        "[board:hall]\naddress = 10.0.0.1\nmax_on = 2:2h, 5:90min\npulse = 4:1000\n"
        "restore = last\n"
        "[scene:Evening]\nset = hall:1 on, yard:3 off\n"
        "[schedule:Garden morning]\nrelay = garden:3\ndays = fri-mon\nat = sunrise-15min\n"
        "action = pulse 500\nrandom = 10min\ndates = 11-15..02-15\nenabled = no\n"
        "[schedule:Dusk]\nscene = Evening\nat = 18:00\n"
        "[interlock:Motor]\nrelays = hall:1, hall:2\n"));
    QVERIFY2(result.config, qPrintable(result.error.message));
    const Config &c = *result.config;
    const FixedDevice &hall = c.devices[0];
    // Durations are kept in milliseconds whatever unit they were written in: 2h becomes 7200000
    // and 90min becomes 5400000.
    QCOMPARE(hall.maxOnRelays, (QHash<int, qint64>{{2, 2 * 3600 * 1000}, {5, 90 * 60 * 1000}}));
    QCOMPARE(hall.pulseRelays, (QHash<int, int>{{4, 1000}}));
    QVERIFY(hall.restoreLast);
    QCOMPARE(c.scenes.size(), 1);
    QCOMPARE(c.scenes[0].steps, (QList<SceneStep>{{QStringLiteral("hall"), 1, true},
                                                  {QStringLiteral("yard"), 3, false}}));
    QCOMPARE(c.rules.size(), 2);
    const schedule::Rule &garden = c.rules[0];
    QCOMPARE(garden.name, QStringLiteral("Garden morning"));
    // The target stays as the text DEVICE:N; scene steps and interlock members are split into an
    // ID and a number.
    QCOMPARE(garden.target, QStringLiteral("garden:3"));
    using schedule::dayBit;
    // The range fri-mon runs over the end of the week: Friday, Saturday, Sunday, Monday. A plain
    // loop from 5 up to 1 would give no day at all.
    QCOMPARE(garden.days, schedule::DayMask(dayBit(Qt::Friday) | dayBit(Qt::Saturday) |
                                            dayBit(Qt::Sunday) | dayBit(Qt::Monday)));
    // For a time set by the sun the clock part stays at 00:00 and the offset counts in minutes,
    // negative for earlier.
    QCOMPARE(garden.at, (schedule::TimeOfDay{schedule::TimeBase::Sunrise, QTime(0, 0), -15}));
    QCOMPARE(garden.action, (schedule::Action{schedule::ActionKind::Pulse, 500, {}}));
    QCOMPARE(garden.randomMinutes, 10);
    // This range runs over the new year, 15 November to 15 February. The two ends are kept as
    // written and not swapped into calendar order.
    QCOMPARE(garden.dates, (schedule::DateRange{{11, 15}, {2, 15}}));
    QVERIFY(!garden.enabled);
    // The Dusk rule has no action key: naming a scene is what makes the action a Scene.
    QCOMPARE(c.rules[1].action.kind, schedule::ActionKind::Scene);
    QCOMPARE(c.rules[1].action.scene, QStringLiteral("Evening"));
    QCOMPARE(c.interlocks.size(), 1);
    QCOMPARE(c.interlocks[0].members,
             (QList<core::Member>{{QStringLiteral("hall"), 1}, {QStringLiteral("hall"), 2}}));
}

// Two configs on one host get two client IDs; the same config the same one at every start.
void tst_bridge_config::defaultClientIds()
{
    const QString etc = QStringLiteral("/etc/quessa/bridge.conf");
    const QString home = QStringLiteral("/home/ann/bridge.conf");
    const QString id = defaultClientId(QStringLiteral("pi"), QStringLiteral("quessa"), etc);
    // The host name stands in the ID in the clear, followed by eight lower-case hex digits.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^quessa-bridge-pi-[0-9a-f]{8}$")).match(id).hasMatch(),
        qPrintable(id));
    QCOMPARE(defaultClientId(QStringLiteral("pi"), QStringLiteral("quessa"), etc), id);
    // Each call changes just one of the three inputs: the path, the base topic, then the host
    // name. So each of them has to count towards the ID.
    const QStringList others{
        defaultClientId(QStringLiteral("pi"), QStringLiteral("quessa"), home),
        defaultClientId(QStringLiteral("pi"), QStringLiteral("site2"), etc),
        defaultClientId(QStringLiteral("pi2"), QStringLiteral("quessa"), etc),
    };
    for (const QString &other : others)
        QVERIFY2(other != id, qPrintable(other));

    // loadConfig fills it in when the file names none, and keeps one that is named.
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("bridge.conf"));
    QFile file(conf);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A base topic other than the default, so the check below also fails if the ID were built
    // before the file is read.
    file.write("[mqtt]\nbase_topic = site2\n");
    file.close();
    QString error;
    auto config = loadConfig(conf, true, &error);
    QVERIFY2(config, qPrintable(error));
    // Built from the host name of this machine and the path given to loadConfig, as both differ
    // from run to run and no fixed text could be expected.
    QCOMPARE(config->mqtt.clientId,
             defaultClientId(QSysInfo::machineHostName(), QStringLiteral("site2"), conf));
}

// Makes a main() with a QCoreApplication, so no display is needed. The .moc file is included at
// the end because the Q_OBJECT class is defined in this .cpp, and the generated code needs to see
// the whole class first.
QTEST_GUILESS_MAIN(tst_bridge_config)
#include "tst_bridge_config.moc"
