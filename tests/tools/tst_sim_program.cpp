// The quessa-sim program: options, a config file, one line per exchange, clean stop on SIGTERM.
#include "Device.h"
#include "RelayBoard.h"
#include "SimOptions.h"
#include "WifiIoModule.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QUdpSocket>

// Settings are first applied directly to device objects, then the built program is run as a child
// process and judged by its exit code, its output and its network traffic. The long run starts one
// device from a config file and one from the command line, learns their ports from the printed
// lines, talks to both and ends the program. The output member gathers everything printed during
// that run, so it is cleared before the process starts.
class tst_sim_program : public QObject
{
    Q_OBJECT

  private slots:
    void boardSettings();
    void settingErrors_data();
    void settingErrors();
    void help();
    void badSettingIsRejected();
    void runsDevicesAndPrintsTraffic();

  private:
    // Waits until the program printed a line matching pattern; returns the match.
    QRegularExpressionMatch waitForLine(QProcess &p, const QString &pattern);
    QByteArray output;
};

// Reading empties the process's buffer, so each piece is appended to output and the whole text is
// searched again. A line printed before the call, or read while waiting for another, is therefore
// still found. On a timeout the returned match is empty, and callers must check hasMatch().
QRegularExpressionMatch tst_sim_program::waitForLine(QProcess &p, const QString &pattern)
{
    // Multiline mode lets ^ and $ match at every line, not just at the ends of the gathered text.
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    QRegularExpressionMatch m;
    sim::waitUntil(
        [&] {
            output += p.readAllStandardOutput();
            m = re.match(QString::fromLatin1(output));
            return m.hasMatch();
        },
        10000);
    return m;
}

void tst_sim_program::boardSettings()
{
    sim::RelayBoard board;
    QString error;
    QVERIFY(sim::applyBoardOptions(
        board,
        "name=Lab1, relays=8,version=0x102,address=127.0.0.7,tcp-port=2300,on=1:12,bypass,"
        "silent,discovery-replies=2",
        &error));
    QCOMPARE(board.name(), QByteArray("Lab1"));
    QCOMPARE(board.relayCount(), 8);
    // Hexadecimal is accepted: 0x102 is 258.
    QCOMPARE(board.version(), 258);
    QCOMPARE(board.address(), QHostAddress("127.0.0.7"));
    // The board has not been started, so this is the configured port, not one in use.
    QCOMPARE(board.tcpPort(), 2300);
    // Relay n is bit n - 1, so relays 1 and 12 give 0x001 + 0x800 = 0x801. The relay count of 8
    // does not keep relay 12 from being set.
    QCOMPARE(board.relayBits(), 0x801);
    QVERIFY(board.bypass() && !board.normal());
    QCOMPARE(board.connectMode(), sim::ConnectMode::Silent);
}

void tst_sim_program::settingErrors_data()
{
    QTest::addColumn<bool>("module");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("error");
    // clang-format off
    QTest::newRow("unknown key") << false << "name=A,colour=red" << "colour";
    QTest::newRow("relays beyond 255") << false << "relays=256" << "relays";
    QTest::newRow("port not a number") << false << "tcp-port=x" << "tcp-port";
    // One past the highest relay, 12, which boardSettings() switches on.
    QTest::newRow("relay 13 on") << false << "on=13" << "on";
    QTest::newRow("bad address") << true << "address=127.0.0.300" << "address";
    QTest::newRow("board key on a module") << true << "relays=8" << "relays";
    // clang-format on
}

void tst_sim_program::settingErrors()
{
    QFETCH(bool, module);
    QFETCH(QString, settings);
    QFETCH(QString, error);
    sim::RelayBoard board;
    sim::WifiIoModule io;
    QString message;
    // Both devices exist in each row, but the module flag decides which parser and which device
    // are used.
    QVERIFY(!(module ? sim::applyModuleOptions(io, settings, &message)
                     : sim::applyBoardOptions(board, settings, &message)));
    QVERIFY2(message.contains(error), qPrintable(message));
}

void tst_sim_program::help()
{
    QProcess p;
    p.start(QStringLiteral(QUESSA_SIM_PATH), {QStringLiteral("--help")});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    const QByteArray text = p.readAllStandardOutput();
    QVERIFY(text.contains("--board"));
    QVERIFY(text.contains("--module"));
    QVERIFY(text.contains("refuse"));
}

void tst_sim_program::badSettingIsRejected()
{
    QProcess p;
    p.start(QStringLiteral(QUESSA_SIM_PATH),
            {QStringLiteral("--board"), QStringLiteral("relays=300")});
    // A rejected setting must end the program by itself; if it went on to run devices, this wait
    // would time out.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().contains("relays"));
}

void tst_sim_program::runsDevicesAndPrintsTraffic()
{
    QTemporaryFile config;
    // QTemporaryFile has a file name only after open(), and the command line below needs it.
    QVERIFY(config.open());
    config.write("# one module from the file\n"
                 "module name=CfgIO,address=127.0.0.6,tcp-port=0,discovery-port=0\n");
    // Closing writes the buffered text to disk before the program reads it. The file itself stays
    // until config is destroyed.
    config.close();

    output.clear();
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QStringLiteral(QUESSA_SIM_PATH),
            {QStringLiteral("--config"), config.fileName(), QStringLiteral("--board"),
             QStringLiteral("name=Lab1,address=127.0.0.2,tcp-port=0,discovery-port=0,relays=8")});
    QVERIFY(p.waitForStarted());

    // The first capture is the TCP port, the second the search port; both are used below.
    const auto board = waitForLine(p, QStringLiteral("^board Lab1 127.0.0.2  tcp 127.0.0.2:(\\d+)  "
                                                     "search 127.255.255.255:(\\d+)$"));
    QVERIFY2(board.hasMatch(), output.constData());
    const auto module =
        waitForLine(p, QStringLiteral("^module CfgIO 127.0.0.6  tcp 127.0.0.6:(\\d+)"));
    QVERIFY2(module.hasMatch(), output.constData());

    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), board.captured(1).toUShort());
    // The socket may still be connecting; Qt buffers the bytes and sends them once the link is up.
    tcp.write(QByteArray::fromHex("7e"));
    QVERIFY(sim::waitUntil([&] { return tcp.bytesAvailable() >= 2; }, 10000));
    // 08 is the relays=8 setting from the command line.
    QCOMPARE(tcp.readAll().toHex(), QByteArray("fe08"));
    // Arrows are seen from the device: "<-" marks what it received and "->" what it sent.
    QVERIFY2(waitForLine(p, QStringLiteral("^board Lab1 127.0.0.2  tcp <- 7E$")).hasMatch(),
             output.constData());
    QVERIFY2(waitForLine(p, QStringLiteral("^board Lab1 127.0.0.2  tcp -> FE 08$")).hasMatch(),
             output.constData());

    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress::LocalHost, 0));
    udp.writeDatagram(QByteArray::fromHex("ff010102"),
                      QHostAddress(QStringLiteral("127.255.255.255")),
                      board.captured(2).toUShort());
    QVERIFY(sim::waitUntil([&] { return udp.hasPendingDatagrams(); }, 10000));
    // The request went to the broadcast address, but the answer must come from the board's own.
    QCOMPARE(udp.receiveDatagram().senderAddress(), QHostAddress(QStringLiteral("127.0.0.2")));
    // The line names the sender, so the socket's own port is filled into the pattern.
    QVERIFY2(
        waitForLine(p, QStringLiteral("^board Lab1 127.0.0.2  udp <- 127.0.0.1:%1  FF 01 01 02$")
                           .arg(udp.localPort()))
            .hasMatch(),
        output.constData());

    QTcpSocket io;
    io.connectToHost(QHostAddress(QStringLiteral("127.0.0.6")), module.captured(1).toUShort());
    io.write("GPIO 3 OUT 1");
    QVERIFY(sim::waitUntil([&] { return io.bytesAvailable() >= 15; }, 10000));
    QCOMPARE(io.readAll(), QByteArray("GPIO 3 OUT 1 OK"));
    // Module traffic is printed as quoted text, board traffic as hex bytes.
    QVERIFY2(waitForLine(p, QStringLiteral("^module CfgIO 127.0.0.6  tcp -> \"GPIO 3 OUT 1 OK\"$"))
                 .hasMatch(),
             output.constData());

    QSignalSpy finished(&p, &QProcess::finished);
    p.terminate(); // SIGTERM
    QVERIFY(finished.wait(10000));
    // A process killed by the signal itself would report CrashExit, so NormalExit with code 0
    // shows that the program handled SIGTERM and shut down in order.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_sim_program)
#include "tst_sim_program.moc"
