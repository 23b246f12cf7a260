// quessa-cli as a program, run against simulated boards and modules on loopback: every command
// in text and JSON, what it sends, its exit status and messages, the safety of the pulse, and
// the time limit.
#include "RelayBoard.h"
#include "WifiIoModule.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace
{
// The build passes QUESSA_CLI_PATH as a string literal, which QStringLiteral requires; a path held
// in a variable would not compile here.
const QString CliPath = QStringLiteral(QUESSA_CLI_PATH);

// What one run of the tool left behind. A status of -1 stands for no usable exit code (not
// started, stopped at the limit, or ended by a signal), so it can't be mistaken for the 0, 1 or 2
// the tests expect.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
    qint64 ms = 0;
};

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// Keeps one string per frame, so the comparison also covers how bytes were grouped: "0a", "0303"
// is not equal to "0a0303".
QStringList hexList(const QList<QByteArray> &frames)
{
    QStringList l;
    for (const QByteArray &f : frames)
        l.append(QString::fromLatin1(f.toHex()));
    return l;
}

// Returns Undefined when the text is not exactly one JSON document. Trailing text counts as an
// error too, so stray output beside the JSON is noticed.
QJsonValue parseJson(const QString &text)
{
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(text.toUtf8(), &e);
    if (e.error != QJsonParseError::NoError) return QJsonValue(QJsonValue::Undefined);
    return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}

// Gives JSON one normal form for comparing and printing. QJsonObject keeps its keys sorted, so key
// order and spacing in the source text drop out, while the order inside arrays still counts.
// Undefined comes out as {}, so check for it before calling this.
QString compact(const QJsonValue &v)
{
    return QString::fromUtf8(v.isArray()
                                 ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                 : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}
} // namespace

// Each test gets two boards and a module, all living in this process. The tool is a separate
// process that talks to them over loopback, so this thread's event loop has to keep turning while
// a command runs.
class TstCli : public QObject
{
    Q_OBJECT

    std::unique_ptr<sim::RelayBoard> board;  // 127.0.0.2
    std::unique_ptr<sim::RelayBoard> board2; // 127.0.0.3
    std::unique_ptr<sim::WifiIoModule> module;

    // Runs quessa-cli while the simulated devices keep answering in this process.
    Outcome run(QStringList args, QProcess *started = nullptr, int limitMs = 20000)
    {
        // Every placeholder stands for a device's real endpoint.
        for (QString &a : args) {
            a.replace("%SP", QString::number(board->discoveryPort()));
            a.replace("%MP", QString::number(module->discoveryPort()));
            // %B2 must be replaced before %B. The other way round, "%B2" would turn into the first
            // board's endpoint with a 2 stuck to its port.
            a.replace("%B2",
                      board2->address().toString() + u':' + QString::number(board2->tcpPort()));
            a.replace("%B", board->address().toString() + u':' + QString::number(board->tcpPort()));
            // %M comes after %MP for the same reason: replaced first, it would eat the start of
            // "%MP" and leave an endpoint followed by a P.
            a.replace("%M",
                      module->address().toString() + u':' + QString::number(module->tcpPort()));
            a.replace("%SP", QString::number(board->discoveryPort()));
            a.replace("%MP", QString::number(module->discoveryPort()));
        }
        QProcess own;
        // A caller passes its own process when it needs handlers connected before the start.
        // Whatever those handlers read is gone from the process buffers, so out and err then hold
        // just the remainder.
        QProcess &p = started ? *started : own;
        QElapsedTimer clock;
        // The clock starts before the process does, so ms includes program start-up. Upper limits
        // in the tests have to leave room for that.
        clock.start();
        p.start(CliPath, args);
        Outcome o;
        if (!p.waitForStarted(5000)) return o;
        // QProcess::waitForFinished() would block without running this thread's event loop, and
        // the devices and the tests' own handlers depend on that loop.
        sim::waitUntil([&p] { return p.state() == QProcess::NotRunning; }, limitMs);
        o.ms = clock.elapsed();
        // Past the limit the process is killed and reaped here, so none is left running. The
        // result has its time but keeps status -1 and empty texts.
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
            return o;
        }
        // exitCode() means nothing after death by a signal, so that case is mapped to -1.
        o.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        o.out = QString::fromUtf8(p.readAllStandardOutput());
        o.err = QString::fromUtf8(p.readAllStandardError());
        return o;
    }

    // The same text that run() puts in for %B, for tests that build expected messages or start the
    // tool themselves.
    QString b() const
    {
        return board->address().toString() + u':' + QString::number(board->tcpPort());
    }

  private slots:
    // Runs before each data row, and is called again by commands() and failures() between their
    // two passes. Everything a test changes on a device is therefore gone at the next call.
    void init()
    {
        board = std::make_unique<sim::RelayBoard>();
        board->setName("Lab1");
        QVERIFY(board->start());
        board2 = std::make_unique<sim::RelayBoard>();
        board2->setAddress(QHostAddress(QStringLiteral("127.0.0.3")));
        board2->setName("Lab2");
        // Version and relay count differ from the first board's 258 and 12, so an answer credited
        // to the wrong board shows up in the comparison.
        board2->setVersion(260);
        board2->setRelayCount(4);
        // Both boards share one discovery port so that a single search reaches both. The first
        // board is started before its port is asked for.
        board2->setDiscoveryPort(board->discoveryPort());
        QVERIFY(board2->start());
        module = std::make_unique<sim::WifiIoModule>();
        module->setName("IO1");
        module->setMac("02AABBCCDDEE");
        QVERIFY(module->start());
    }

    // Resetting an empty pointer does nothing, so this may run twice in a row, as it does when Qt
    // Test calls it after a body that has called it itself.
    void cleanup()
    {
        board.reset();
        board2.reset();
        module.reset();
    }

    // Qt Test calls this before init(), when the devices for the rows don't exist and their ports
    // are unknown. The rows therefore hold placeholders: run() fills in those of the arguments,
    // commands() those of the expected output (%P, %P2, %MT).
    void commands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("json");       // the whole output with --json
        QTest::addColumn<QStringList>("text");   // lines the text output holds
        QTest::addColumn<QStringList>("frames"); // what the first board or the module received

        const QString all12off = "[false,false,false,false,false,false,false,false,false,false,"
                                 "false,false]";
        // Relay numbers count from 1 and the array from 0, so relay 3 is the third entry, index 2.
        const QString r3on = "[false,false,true,false,false,false,false,false,false,false,false,"
                             "false]";
        // Builds the object expected for the first board. An extra member must bring its own
        // trailing comma, as in "\"normal\":true,". %P survives arg(), which replaces a percent
        // sign followed by digits, and is filled in later by commands().
        const auto boardJson = [](const QString &relays, const QString &extra = {}) {
            return QStringLiteral("{\"address\":\"127.0.0.2\",%1\"port\":%P,\"relay_count\":12,"
                                  "\"relays\":%2}")
                .arg(extra, relays);
        };
        // The loopback broadcast address reaches both boards, and local port 0 lets the system
        // pick a free one. No frames are expected because received() is compared here, while
        // datagrams are kept apart in receivedDatagrams().
        QTest::newRow("search") << QStringList{"search",
                                               "--target",
                                               "127.255.255.255",
                                               "--search-port",
                                               "%SP",
                                               "--local-port",
                                               "0",
                                               "--timeout",
                                               "500"}
                                << ""
                                << "[{\"address\":\"127.0.0.2\",\"name\":\"Lab1\",\"version\":258},"
                                   "{\"address\":\"127.0.0.3\",\"name\":\"Lab2\",\"version\":260}]"
                                << QStringList{"ADDRESS", "127.0.0.2        Lab1              258",
                                               "127.0.0.3        Lab2              260"}
                                << QStringList{};
        // Each board command in this table opens with 7e, the relay-count query, then 0a, which
        // reads the relay states. Later rows add their own frames after these two.
        QTest::newRow("status") << QStringList{"status", "%B"} << "relay3" << boardJson(r3on)
                                << QStringList{"BOARD", "127.0.0.2:%P 12 off off on off"}
                                << QStringList{"7e", "0a"};
        // With two boards the JSON becomes an array in command-line order instead of a single
        // object. In the text, relays a board doesn't have show as "-". The frames are those of
        // the first board.
        QTest::newRow("status of two")
            << QStringList{"status", "%B", "%B2"} << ""
            << "[" + boardJson(all12off) +
                   ",{\"address\":\"127.0.0.3\",\"port\":%P2,\"relay_count\":4,"
                   "\"relays\":[false,false,false,false]}]"
            << QStringList{"127.0.0.2:%P 12 off", "127.0.0.3:%P2 4 off off off off -"}
            << QStringList{"7e", "0a"};
        // The frame is 03 followed by the relay number. It carries no wanted state: the "relay
        // off" row expects the same 0303, so the frame flips whatever state the relay is in.
        QTest::newRow("relay on") << QStringList{"relay", "%B", "3", "on"} << "" << boardJson(r3on)
                                  << QStringList{"127.0.0.2:%P 12 off off on off"}
                                  << QStringList{"7e", "0a", "0303"};
        // Because 0303 flips the relay, sending it to one that is already on would switch it off.
        // The state read with 0a has to suppress the frame.
        QTest::newRow("relay on, already on: no frame")
            << QStringList{"relay", "%B", "3", "on"} << "relay3" << boardJson(r3on)
            << QStringList{"off off on "} << QStringList{"7e", "0a"};
        QTest::newRow("relay off")
            << QStringList{"relay", "%B", "3", "off"} << "relay3" << boardJson(all12off)
            << QStringList{"off off off"} << QStringList{"7e", "0a", "0303"};
        // The mirror case: a flip sent here would switch on a relay that was asked to be off.
        QTest::newRow("relay off, already off: no frame")
            << QStringList{"relay", "%B", "3", "off"} << "" << boardJson(all12off)
            << QStringList{"off off off"} << QStringList{"7e", "0a"};
        QTest::newRow("relay toggle")
            << QStringList{"relay", "%B", "3", "toggle"} << "" << boardJson(r3on)
            << QStringList{"off off on "} << QStringList{"7e", "0a", "0303"};
        // The second 0a reads the state again before the closing 0303. If something else had
        // switched the relay off during the pulse, a blind flip would turn it on and leave it on.
        QTest::newRow("pulse") << QStringList{"relay", "%B", "3", "pulse", "200"} << ""
                               << boardJson(all12off) << QStringList{"off off off"}
                               << QStringList{"7e", "0a", "0303", "0a", "0303"};
        // "normal" is reported after this command and not by a plain status. In the text it takes
        // the column before the bypass one, which stays "-" because this command learns nothing
        // about it.
        QTest::newRow("all on") << QStringList{"all", "%B", "on"} << ""
                                << boardJson("[true,true,true,true,true,true,true,true,true,true,"
                                             "true,true]",
                                             "\"normal\":true,")
                                << QStringList{"on  on  on", "on      -"}
                                << QStringList{"7e", "0a", "05"};
        // Relay 3 starts on, so the expected all-off result can't come from a board that ignored
        // the command.
        QTest::newRow("all off") << QStringList{"all", "%B", "off"} << "relay3"
                                 << boardJson(all12off, "\"normal\":false,")
                                 << QStringList{"off     -"} << QStringList{"7e", "0a", "04"};
        QTest::newRow("bypass on")
            << QStringList{"bypass", "%B", "on"} << "" << boardJson(all12off, "\"bypass\":true,")
            << QStringList{"-       on"} << QStringList{"7e", "0a", "7c"};
        // Switching off uses the same 7c as switching on: this frame is a flip too.
        QTest::newRow("bypass off from on")
            << QStringList{"bypass", "%B", "off"} << "bypass"
            << boardJson(all12off, "\"bypass\":false,") << QStringList{"-       off"}
            << QStringList{"7e", "0a", "7c"};
        // The state read beforehand doesn't include the bypass, so the tool learns it from the
        // reply to 7c. Here the first 7c turns it off, the reply says so, and the second turns it
        // on again.
        QTest::newRow("bypass on, board was on: 7C twice")
            << QStringList{"bypass", "%B", "on"} << "bypass"
            << boardJson(all12off, "\"bypass\":true,") << QStringList{"-       on"}
            << QStringList{"7e", "0a", "7c", "7c"};
        QTest::newRow("io search")
            << QStringList{"io",  "search",       "--target", "127.255.255.255", "--search-port",
                           "%MP", "--local-port", "0",        "--timeout",       "500"}
            << ""
            << "[{\"address\":\"127.0.0.5\",\"mac\":\"02AABBCCDDEE\",\"name\":\"IO1\"}]"
            << QStringList{"ADDRESS", "127.0.0.5        02AABBCCDDEE      IO1"} << QStringList{};
        // The text columns are the five outputs followed by the two inputs, so input 1 is the
        // sixth value.
        QTest::newRow("io status")
            << QStringList{"io", "status", "%M"} << "input1"
            << "{\"address\":\"127.0.0.5\",\"inputs\":[true,false],"
               "\"outputs\":[false,false,false,false,false],\"port\":%MT}"
            << QStringList{"MODULE", "127.0.0.5:%MT       off  off  off  off  off  on   off"}
            << QStringList{"GPIO READ"};
        // Output 2 is pin 6, although "io all" below sends pins 3, 5, 6, 8, 9, where 6 comes
        // third. The output number is not a position in pin order. The closing GPIO READ supplies
        // the states that are printed.
        QTest::newRow("io out") << QStringList{"io", "out", "%M", "2", "on"} << ""
                                << "{\"address\":\"127.0.0.5\",\"inputs\":[false,false],"
                                   "\"outputs\":[false,true,false,false,false],\"port\":%MT}"
                                << QStringList{"off  on   off"}
                                << QStringList{"GPIO 6 OUT 1", "GPIO READ"};
        QTest::newRow("io all") << QStringList{"io", "all", "%M", "on"} << ""
                                << "{\"address\":\"127.0.0.5\",\"inputs\":[false,false],"
                                   "\"outputs\":[true,true,true,true,true],\"port\":%MT}"
                                << QStringList{"on   on   on   on   on   off  off"}
                                << QStringList{"GPIO 3 OUT 1", "GPIO 5 OUT 1", "GPIO 6 OUT 1",
                                               "GPIO 8 OUT 1", "GPIO 9 OUT 1", "GPIO READ"};
    }

    void commands()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, setup);
        QFETCH(QString, json);
        QFETCH(QStringList, text);
        QFETCH(QStringList, frames);
        // Takes its text by value because replace() changes it in place. %P2 goes before %P, or
        // the second board's port would come out as the first one's with a 2 behind it.
        const auto ports = [this](QString s) {
            return s.replace("%P2", QString::number(board2->tcpPort()))
                .replace("%MT", QString::number(module->tcpPort()))
                .replace("%P", QString::number(board->tcpPort()));
        };
        // The text and JSON passes each start from new devices. Otherwise the first pass would
        // leave relay 3 on, and the second "relay on" would send no 0303 and miss its expected
        // frames.
        for (const bool asJson : {false, true}) {
            cleanup();
            init();
            // The setup words used in commands_data() are given their meaning here; a new word
            // needs a line of its own, or its row runs on untouched devices.
            if (setup == "relay3") board->setRelay(3, true);
            if (setup == "bypass") board->setBypass(true);
            if (setup == "input1") module->setInput(1, true);
            QElapsedTimer clock;
            clock.start();
            const Outcome o = run(asJson ? args + QStringList{"--json"} : args);
            QVERIFY2(o.status == 0, qPrintable(o.err));
            // A command that succeeds must leave standard error empty, in both formats.
            QCOMPARE(o.err, QString());
            if (asJson) {
                const QJsonValue got = parseJson(o.out);
                QVERIFY2(!got.isUndefined(), qPrintable(o.out));
                // Both sides are parsed and written again, so the expected JSON may list its keys
                // in any order.
                QCOMPARE(compact(got), compact(parseJson(ports(json))));
            } else {
                // Columns are compared word by word, whatever their padding.
                for (const QString &line : text)
                    QVERIFY2(o.out.simplified().contains(ports(line).simplified()),
                             qPrintable(o.out + "\nlacks: " + ports(line)));
            }
            // An io command other than the search talks to the module; the rest are checked
            // against the first board. For "io search" that means the board must have received
            // nothing.
            const QList<QByteArray> got = args.contains("io") && !args.contains("search")
                                              ? module->received()
                                              : board->received();
            // Board frames are binary and compared as hex; module commands are plain text and
            // compared as they are.
            QStringList seen = args.contains("io") ? QStringList() : hexList(got);
            if (args.contains("io"))
                for (const QByteArray &c : got)
                    seen.append(QString::fromLatin1(c));
            QCOMPARE(seen, frames);
            // The time covers the whole run, so it can't be below the 200 ms pulse if the tool
            // really waited between the two flips.
            if (args.contains("pulse")) QVERIFY2(o.ms >= 200, qPrintable(QString::number(o.ms)));
        }
    }

    void failures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");      // the one line on standard error
        QTest::addColumn<QStringList>("frames"); // what the board received

        // The board gets the flip but its reply is replaced by one whose last byte, 00, reads as
        // off. The reported state decides over the fact that some reply came.
        QTest::newRow("board answers with the other state")
            << QStringList{"relay", "%B", "3", "on"} << "other" << 1
            << "%B: relay 3 not switched on: the board reports it off"
            << QStringList{"7e", "0a", "0303"};
        // The reply to each 7c is fixed to one that reads as bypass on. After the second flip the
        // tool gives up with status 1 instead of flipping without end.
        QTest::newRow("bypass never confirmed")
            << QStringList{"bypass", "%B", "off"} << "bypass-stuck" << 1
            << "%B: Bypass not switched off: the board reports it on"
            << QStringList{"7e", "0a", "7c", "7c"};
        QTest::newRow("refusing board") << QStringList{"status", "%B"} << "refuse" << 1
                                        << "%B: connection refused" << QStringList{};
        // Without an answer to the count query the tool stops, so neither 0a nor the flip is sent.
        QTest::newRow("silent board")
            << QStringList{"relay", "%B", "3", "on"} << "silent" << 1
            << "%B: no reply to the relay-count query (7E)" << QStringList{"7e"};
        // The flip must appear once. Sending it again after a lost reply would undo a switch that
        // had in fact worked.
        QTest::newRow("no reply to the switch")
            << QStringList{"relay", "%B", "3", "on"} << "no-switch-reply" << 1
            << "%B: no reply to the switch of relay 3 (03 03)" << QStringList{"7e", "0a", "0303"};
        // 10 passes the general 1..12 check and can be rejected only once the board has told its
        // count. It still ends with status 2, like a bad command line, and no switching frame goes
        // out.
        QTest::newRow("relay beyond the board's count")
            << QStringList{"relay", "%B", "10", "on"} << "relays8" << 2
            << "%B: relay 10: the board has 8 relays" << QStringList{"7e", "0a"};
        // The answer carries ERR after the echoed command, so the pin counts as not confirmed. The
        // empty frame list of the io rows is not compared.
        QTest::newRow("module does not confirm")
            << QStringList{"io", "out", "%M", "2", "on"} << "module-err" << 1
            << "%M: pin 6 not confirmed: the module answered \"GPIO 6 OUT 1 ERR\"" << QStringList{};
        QTest::newRow("silent module") << QStringList{"io", "status", "%M"} << "module-silent" << 1
                                       << "%M: no reply to \"GPIO READ\"" << QStringList{};
    }

    void failures()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, setup);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QStringList, frames);
        // Failures must look the same with and without --json, so one expected line serves both
        // passes. The devices are rebuilt in between because overrides and connect modes would
        // otherwise carry over.
        for (const bool asJson : {false, true}) {
            cleanup();
            init();
            if (setup == "other") board->overrideReply(hex("0303"), hex("830300"));
            if (setup == "bypass-stuck") {
                // The simulated bypass is put in the state the fixed reply claims, so that
                // switching it off is a real request.
                board->setBypass(true);
                board->overrideReply(hex("7c"), hex("fc"));
            }
            if (setup == "refuse") board->setConnectMode(sim::ConnectMode::Refuse);
            if (setup == "silent") board->setConnectMode(sim::ConnectMode::Silent);
            // An empty reply makes the board take the frame and say nothing.
            if (setup == "no-switch-reply") board->overrideReply(hex("0303"), {});
            if (setup == "relays8") board->setRelayCount(8);
            if (setup == "module-err") module->overrideReply("GPIO 6 OUT 1", "GPIO 6 OUT 1 ERR");
            if (setup == "module-silent") module->setConnectMode(sim::ConnectMode::Silent);

            // A whole second of time-out: the command must end within it plus one second.
            const Outcome o = run(args + QStringList{"--timeout", "1000"} +
                                  (asJson ? QStringList{"--json"} : QStringList{}));
            QCOMPARE(o.status, status);
            QVERIFY2(o.ms < 1000 + 1000, qPrintable(QString::number(o.ms)));
            QString expected = error;
            expected.replace("%B", b()).replace("%M", module->address().toString() + u':' +
                                                          QString::number(module->tcpPort()));
            // The whole of standard error is compared, so a second message or a missing line end
            // fails the test.
            QCOMPARE(o.err, expected + u'\n');
            // With one device a failure prints nothing on standard output, even with --json. An
            // error object appears only in the array for several boards, see
            // statusOfTwoWithOneFailing().
            QCOMPARE(o.out, QString());
            if (!args.contains("io")) QCOMPARE(hexList(board->received()), frames);
        }
    }

    void unreachableBoardEndsInTime()
    {
        // 10.255.255.1 has no route inside the test's namespace, or no answer outside it; a
        // loopback port nobody listens on refuses instead. Either way the command ends in time.
        const Outcome o = run({"status", "127.0.0.2:1", "--timeout", "500"});
        QCOMPARE(o.status, 1);
        QVERIFY(o.ms < 1500);
        QCOMPARE(o.err, QStringLiteral("127.0.0.2:1: connection refused\n"));
    }

    // The error column holds a part of the message, not all of it; badCommandLines() checks prefix
    // and line count separately.
    void badCommandLines_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        const auto row = [](const char *name, QStringList args, const char *error) {
            QTest::newRow(name) << args << QString::fromLatin1(error);
        };
        row("nothing", {}, "no command given");
        row("unknown command", {"frob"}, "unknown command 'frob'");
        row("unknown io command", {"io", "frob"}, "unknown io command 'frob'");
        row("unknown option", {"status", "--nope", "127.0.0.2"}, "nope");
        // 13 and 0 are the values just outside 1..12. This check needs no board, unlike the one
        // against a board's own relay count in failures_data().
        row("relay 13", {"relay", "127.0.0.2", "13", "on"}, "relay must be 1..12: '13'");
        row("relay 0", {"relay", "127.0.0.2", "0", "on"}, "relay must be 1..12: '0'");
        row("relay word", {"relay", "127.0.0.2", "one", "on"}, "relay must be 1..12");
        // Names are not looked up: an endpoint has to be four decimal octets, with an optional
        // port.
        row("host name", {"relay", "board.lan", "1", "on"}, "not an IPv4 address");
        row("three parts", {"status", "10.1.2"}, "not an IPv4 address");
        row("octet too big", {"status", "10.1.2.256"}, "not an IPv4 address");
        // Read as octal by some parsers: 010.0.0.1 would reach 8.0.0.1.
        row("leading zero", {"relay", "010.0.0.1", "1", "on"}, "not an IPv4 address");
        // Ports end at 65535. A bad port is reported with the same words as a bad address, since
        // both are parsed as one endpoint.
        row("port too big", {"status", "10.1.2.3:70000"}, "not an IPv4 address");
        row("unknown action", {"relay", "127.0.0.2", "1", "maybe"}, "'maybe' is not one of");
        row("pulse without time", {"relay", "127.0.0.2", "1", "pulse"}, "wrong number");
        row("pulse negative", {"relay", "127.0.0.2", "1", "pulse", "-5"}, "");
        row("status without board", {"status"}, "wrong number");
        row("output 6", {"io", "out", "127.0.0.2", "6", "on"}, "output must be 1..5");
        // "toggle" is valid for a board's relay but not for a module's output, so the two commands
        // must not share one list of actions.
        row("io toggle", {"io", "out", "127.0.0.2", "1", "toggle"}, "is not one of on|off");
        row("bad timeout", {"--timeout", "soon", "status", "127.0.0.2"}, "--timeout");
        row("zero timeout", {"status", "127.0.0.2", "--timeout", "0"}, "--timeout");
        row("search with an address", {"search", "127.0.0.2"}, "wrong number");
        row("search target", {"search", "--target", "everywhere"}, "not an IPv4 address");
        row("--to text", {"search", "--to", "board"}, "--to: not an IPv4 address or range");
        row("--to 300.1.1.1", {"search", "--to", "300.1.1.1"}, "not an IPv4 address or range");
        // A /8 holds 16,777,216 addresses, and --to sends a datagram to each one. The widest range
        // allowed, /22, holds 1024.
        row("--to /8", {"io", "search", "--to", "10.0.0.0/8"}, "range too wide: at most /22");
        row("--to IPv6", {"search", "--to", "fe80::1"}, "IPv6 is not supported");
        // --to and --target both say where the search goes, so giving them together is rejected
        // rather than letting one win.
        row("--to and --target", {"search", "--to", "127.0.0.2", "--target", "127.0.0.3"},
            "no --target beside it");
    }

    void badCommandLines()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const Outcome o = run(args);
        // Status 2 means the command line was rejected; 1 is for a command that ran and failed.
        // Scripts can tell the two apart.
        QCOMPARE(o.status, 2);
        QCOMPARE(o.out, QString());
        // Exactly one line with the program's name in front: a usage text printed along with the
        // error would fail here.
        QVERIFY2(o.err.startsWith("quessa-cli: ") && o.err.count(u'\n') == 1 &&
                     o.err.endsWith(u'\n') && o.err.contains(error),
                 qPrintable(o.err));
        QCOMPARE(board->connectionCount(), 0);
    }

    void helpAndVersion()
    {
        Outcome o = run({"--version"});
        QCOMPARE(o.status, 0);
        // Fixes the major version alone, so a new minor version doesn't break the test.
        QVERIFY(o.out.startsWith("quessa-cli 1."));
        o = run({"--help"});
        QCOMPARE(o.status, 0);
        for (const char *c : {"search", "status", "relay", "all", "bypass", "watch", "io search",
                              "io status", "io out", "io all"})
            QVERIFY2(o.out.contains(QStringLiteral("quessa-cli %1 ").arg(c)), c);
        // Each command has its own help, the search its endpoints.
        o = run({"relay", "--help"});
        QCOMPARE(o.status, 0);
        QVERIFY(o.out.startsWith("Usage: quessa-cli relay HOST[:PORT] N on|off|toggle|pulse"));
        QVERIFY(!o.out.contains("--target"));
        o = run({"io", "search", "--help"});
        QVERIFY(o.out.contains("--target") && o.out.contains("--local-port"));
    }

    void pulseInterruptedStillSwitchesOff()
    {
        QProcess p;
        QByteArray seen;
        // This handler takes standard error as it arrives, so the message is checked in seen and
        // not in the outcome of run().
        connect(&p, &QProcess::readyReadStandardError, [&] { seen += p.readAllStandardError(); });
        bool terminated = false;
        // Once the relay is on, the program gets SIGTERM in the middle of its 10 s pulse.
        connect(board.get(), &sim::RelayBoard::stateChanged, this, [&] {
            // stateChanged comes again when the relay goes off, hence the flag: the signal must be
            // sent once.
            if (board->relay(3) && !terminated) {
                terminated = true;
                // The delay gives the tool time to get the board's reply and enter its wait. With
                // &p as context, the timer is dropped if the process object is gone.
                QTimer::singleShot(100, &p, [&p] { p.terminate(); });
            }
        });
        const Outcome o = run({"relay", "%B", "3", "pulse", "10000", "--json"}, &p);
        QVERIFY(terminated);
        // The relay ends up off as planned, yet the status is 1 because the pulse was cut short.
        // Finishing in under 3 s shows that the 10 s were not waited out.
        QCOMPARE(o.status, 1);
        QVERIFY2(o.ms < 3000, qPrintable(QString::number(o.ms)));
        QVERIFY(!board->relay(3));
        // The same frames as a complete pulse: even when interrupted, the tool reads the state
        // again before the closing flip.
        QCOMPARE(hexList(board->received()), (QStringList{"7e", "0a", "0303", "0a", "0303"}));
        QCOMPARE(parseJson(o.out)["relays"].toArray().at(2).toBool(), false);
        QVERIFY2(QString::fromUtf8(seen).contains("pulse interrupted; relay 3 is off"),
                 seen.constData());
    }

    void watchPrintsEveryChange()
    {
        // Set before the watch starts, so that the 231 pushed later is a change.
        board->setVoltage(230);
        QProcess p;
        QStringList lines;
        connect(&p, &QProcess::readyReadStandardOutput, [&] {
            // A read may end in the middle of a line. canReadLine() leaves such a piece in the
            // buffer until the rest has come.
            while (p.canReadLine())
                lines.append(QString::fromUtf8(p.readLine()).trimmed());
        });
        bool changed = false;
        // Slots of one signal run in the order they were connected, so lines already holds the new
        // text when this second handler looks at it.
        connect(&p, &QProcess::readyReadStandardOutput, this, [&] {
            // Waits for the first two lines, the link and the starting relay states. A change made
            // earlier could be part of the starting state and never show as an event.
            if (changed || lines.size() < 2) return;
            changed = true;
            // A change made on the board shows at the next poll; a pushed voltage at once.
            board->setRelay(2, true);
            board->sendVoltage(231);
            // Relay changes are found by polling, so this time must be longer than the poll
            // interval, or the watch ends before relay 2 is reported.
            QTimer::singleShot(1600, &p, [&p] { p.terminate(); });
        });
        const Outcome o = run({"watch", "--json", "%B"}, &p);
        QCOMPARE(o.status, 1); // a watch ends only when interrupted
        // ISO 8601 with milliseconds and a zone, either Z or an offset such as +02:00. Without the
        // zone a log couldn't be placed in time.
        const QRegularExpression time(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)$"));
        QStringList events;
        for (const QString &line : std::as_const(lines)) {
            const QJsonObject e = parseJson(line).toObject();
            QVERIFY2(time.match(e["time"].toString()).hasMatch(), qPrintable(line));
            QCOMPARE(e["address"].toString(), QStringLiteral("127.0.0.2"));
            const QString name = e["event"].toString();
            // The event's name is also the key of its value, as in
            // {"event":"voltage","voltage":231,...}.
            QVERIFY2(e.contains(name), qPrintable(line));
            // compact() takes arrays and objects, not bare values, so the value is wrapped in an
            // array and the brackets are cut off again: [231] becomes voltage=231.
            events.append(name + u'=' + compact(QJsonArray{e[name]}).mid(1).chopped(1));
        }
        // Only the first two events have a fixed place. The later ones are searched for anywhere,
        // because a pushed voltage and a polled relay change may come in either order.
        QCOMPARE(events.mid(0, 2),
                 (QStringList{"link=\"up\"", "relays=[false,false,false,false,false,false,false,"
                                             "false,false,false,false,false]"}));
        QVERIFY2(events.contains("voltage=231"), qPrintable(events.join(u'\n')));
        QVERIFY2(events.contains("relays=[false,true,false,false,false,false,false,false,false,"
                                 "false,false,false]"),
                 qPrintable(events.join(u'\n')));
    }

    void watchTellsLinkDownAndUp()
    {
        QProcess p;
        QString all;
        connect(&p, &QProcess::readyReadStandardOutput, [&] {
            // Text is gathered across reads, so "link up" is found even when it arrives in two
            // pieces.
            all += QString::fromUtf8(p.readAllStandardOutput());
            if (all.contains("link up") && !all.contains("link down")) board->dropConnections();
            // The second "link up" can come only if the tool reconnects by itself after the drop;
            // that ends the watch.
            if (all.count("link up") >= 2) p.terminate();
        });
        const Outcome o = run({"watch", "%B"}, &p);
        QCOMPARE(o.status, 1);
        QVERIFY2(all.contains(QStringLiteral("  %1  link down").arg(b())), qPrintable(all));
        QCOMPARE(all.count("link up"), 2);
    }

    void repeatedSignalsWhileEndingChangeNothing()
    {
        // A second Ctrl+C or SIGTERM may come while the tool is already ending: its exit status
        // must still be its own, not "killed by a signal".
        for (int round = 0; round < 5; ++round) {
            QProcess p;
            QTimer burst;
            burst.setInterval(1);
            connect(&burst, &QTimer::timeout, &p, [&p] {
                // The state check matters: processId() is 0 once the process has ended, and
                // kill(0, SIGTERM) would signal the whole process group of this test.
                if (p.state() == QProcess::Running) ::kill(pid_t(p.processId()), SIGTERM);
            });
            // The burst starts with the first output, when the watch is known to be running, and
            // then goes on every millisecond until the process has ended.
            connect(&p, &QProcess::readyReadStandardOutput, &burst, [&burst] { burst.start(); });
            const Outcome o = run({"watch", "%B"}, &p);
            // Death by SIGTERM would be reported as CrashExit, so this is the check that the
            // repeated signals didn't kill the tool.
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            QCOMPARE(o.status, 1);
        }
    }

    // `watch ... | head -2`: a reader that has what it wanted goes away. The command ends with
    // status 1 at once, whether the board changes afterwards or not: the closed pipe is seen on
    // standard output itself, not at the next write (nor is the command killed by SIGPIPE).
    void closedPipeEndsTheCommand_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<bool>("change"); // the board changes once the reader has its lines
        QTest::newRow("head -1, then a change") << "head -1" << true;
        QTest::newRow("head -2") << "head -2" << false;
        QTest::newRow("grep -m1") << "grep -m1 relays" << false;
    }
    void closedPipeEndsTheCommand()
    {
        QFETCH(QString, reader);
        QFETCH(bool, change);
        QProcess p;
        if (change)
            connect(&p, &QProcess::readyReadStandardOutput, this,
                    [&] { board->setRelay(2, true); });
        // bash is needed for PIPESTATUS, whose first entry is the status of the pipe's left side;
        // timeout passes on the status of the command it runs. The status goes to standard error
        // to keep it apart from the reader's lines. Path and endpoint arrive as $0 and $1, so they
        // need no quoting in the script.
        p.start(QStringLiteral("bash"), {"-c",
                                         // timeout(1) ends a command that never notices (status
                                         // 124), so that no process outlives the test.
                                         "timeout 20 \"$0\" watch \"$1\" | " + reader +
                                             "; echo \"status ${PIPESTATUS[0]}\" >&2",
                                         CliPath, b()});
        QVERIFY(p.waitForStarted(5000));
        // Longer than the 20 s of timeout, so a command that hangs still gets its status 124
        // printed and shows up in the comparison below.
        QVERIFY(sim::waitUntil([&p] { return p.state() == QProcess::NotRunning; }, 30000));
        QVERIFY(!p.readAllStandardOutput().isEmpty());
        // A reader that went away is no error worth a line.
        QCOMPARE(QString::fromUtf8(p.readAllStandardError()), QStringLiteral("status 1\n"));
    }

    // With several boards, --json lists each in command-line order, a failure as an object
    // with its error, so that a script sees which one failed.
    void statusOfTwoWithOneFailing()
    {
        board2->setConnectMode(sim::ConnectMode::Refuse);
        const QString b2 = board2->address().toString() + u':' + QString::number(board2->tcpPort());
        // The failing board comes second, so the first one's result must still be printed, and one
        // failure among several is enough for status 1.
        const Outcome o = run({"status", "%B", "%B2", "--json", "--timeout", "1000"});
        QCOMPARE(o.status, 1);
        // The failure is told twice, as a line on standard error and as an object in the array.
        QCOMPARE(o.err, b2 + QStringLiteral(": connection refused\n"));
        const QJsonArray boards = parseJson(o.out).toArray();
        QCOMPARE(boards.size(), 2);
        QCOMPARE(boards[0].toObject().value("relay_count").toInt(), 12);
        QCOMPARE(compact(boards[1]),
                 QStringLiteral("{\"address\":\"127.0.0.3\",\"error\":\"connection refused\","
                                "\"port\":%1}")
                     .arg(board2->tcpPort()));
    }

    // What devices send (names, replies) reaches the terminal escaped: no line of its own, no
    // control sequence.
    void deviceTextIsEscaped()
    {
        // A clear-screen sequence and a line break inside a name: printed raw, they would wipe the
        // terminal and split the table row.
        board->setName("Lab\x1b[2J\x1b[0m\nX");
        Outcome o = run({"search", "--target", "127.255.255.255", "--search-port", "%SP",
                         "--local-port", "0", "--timeout", "500"});
        QCOMPARE(o.status, 0);
        QVERIFY2(o.out.contains(QStringLiteral("127.0.0.2        Lab\\x1B[2J\\x1B[0m\\nX ")),
                 qPrintable(o.out));
        QCOMPARE(o.out.count(u'\n'), 3); // the header and a row for each board
        // The escaped name is longer than the column: the versions stay under their heading.
        const QStringList lines = o.out.split(u'\n', Qt::SkipEmptyParts);
        // Escaped, the name takes 20 characters, while the column is 18 wide in the plain table of
        // the search row. The table has to widen it for all rows; the version, the last word of a
        // line, must start right under its heading.
        const qsizetype column = lines[0].indexOf(QStringLiteral("VERSION"));
        for (const QString &line : lines.mid(1))
            QCOMPARE(line.lastIndexOf(u' ') + 1, column);
        QVERIFY(!o.out.contains(QChar(0x1b)));

        // The same for a module's reply quoted in an error message, where the line break would
        // break the rule of one line per error.
        module->overrideReply("GPIO 6 OUT 1", "GPIO 6 OUT 1 \x1b[2J\nERR");
        o = run({"io", "out", "%M", "2", "on", "--timeout", "1000"});
        QCOMPARE(o.status, 1);
        QVERIFY2(
            o.err.endsWith(QStringLiteral("the module answered \"GPIO 6 OUT 1 \\x1B[2J\\nERR\"\n")),
            qPrintable(o.err));
        QCOMPARE(o.err.count(u'\n'), 1);
    }

    void linksNoGuiOrWidgets()
    {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {CliPath});
        // ldd is an outside program, so its absence skips the test instead of failing it.
        if (!ldd.waitForStarted(5000)) QSKIP("ldd is not installed");
        QVERIFY(ldd.waitForFinished(10000));
        const QString libs = QString::fromUtf8(ldd.readAllStandardOutput());
        // Shows that ldd really listed the libraries. On empty output the check below would pass
        // without proving anything.
        QVERIFY(libs.contains("libQt6Core"));
        QVERIFY2(!libs.contains("libQt6Gui") && !libs.contains("libQt6Widgets"), qPrintable(libs));
    }

    // --to: a range searched by unicast, one datagram per address; each device in it answers
    // and is listed, devices outside hear nothing, and an empty answer names the range.
    void searchTo()
    {
        board2->setAddress(QHostAddress(QStringLiteral("127.0.0.9"))); // outside the range
        board2->stop();
        QVERIFY(board2->start());
        Outcome o = run({"search", "--to", "127.0.0.0/29", "--search-port", "%SP", "--local-port",
                         "0", "--timeout", "500", "--json"});
        QCOMPARE(o.status, 0);
        QCOMPARE(compact(parseJson(o.out)),
                 QStringLiteral("[{\"address\":\"127.0.0.2\",\"name\":\"Lab1\",\"version\":258}]"));
        // One datagram, not several: the range must not be searched twice, nor by a broadcast on
        // top.
        QCOMPARE(board->receivedDatagrams(), QList<QByteArray>{hex("ff010102")});
        // A broadcast on the shared discovery port would have been heard here as well.
        QVERIFY(board2->receivedDatagrams().isEmpty());

        // A single address without a prefix length is a valid range too.
        o = run({"io", "search", "--to", module->address().toString(), "--search-port", "%MP",
                 "--local-port", "0", "--timeout", "500"});
        QCOMPARE(o.status, 0);
        QVERIFY2(o.out.contains(module->address().toString() + "        02AABBCCDDEE      IO1"),
                 qPrintable(o.out));

        // The /30 spans .20 to .23. Without its network and broadcast addresses, .21 and .22
        // remain, hence the (2) in the message.
        o = run({"search", "--to", "127.0.0.20/30", "--search-port", "%SP", "--local-port", "0",
                 "--timeout", "300"});
        // Finding nothing is a result, not a failure: status 0 and a table with its heading alone,
        // while the note goes to standard error and leaves the output fit for a script.
        QCOMPARE(o.status, 0);
        QCOMPARE(o.out, QStringLiteral("ADDRESS          NAME              VERSION\n"));
        QCOMPARE(o.err, QStringLiteral("quessa-cli: search: nothing answered; sent to "
                                       "127.0.0.21–127.0.0.22:%1 (2)\n")
                            .arg(board->discoveryPort()));
    }
};

// Sockets, timers and processes need an event loop but no display, so a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(TstCli)
#include "tst_cli.moc"
