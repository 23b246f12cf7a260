// The simulated relay board answers each command over loopback TCP as the firmware does.
#include "RelayBoard.h"
#include "SimClient.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using sim::RelayBoard;

// Drives one simulated relay board through a real TCP client and compares the reply bytes, the
// frames the board logged and the state it ends in. Qt Test calls init() and cleanup() around each
// test function and each data row, so every case gets a fresh board and no relay bits or logged
// frames carry over. The table test plays one command per row; the other two cover a stream cut at
// odd places and messages the board sends unasked.
class tst_sim_board : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void cleanup() { board.reset(); }
    void commands_data();
    void commands();
    void commandStreamIsSplitIntoFrames();
    void voltageIsPushed();

  private:
    std::unique_ptr<RelayBoard> board;
};

void tst_sim_board::init()
{
    board = std::make_unique<RelayBoard>();
    board->setDiscoveryEnabled(false);
    // A failed check in init() keeps Qt Test from running the test itself, so no test meets a
    // board that isn't listening.
    QVERIFY2(board->start(), qPrintable(board->errorString()));
    QVERIFY(board->tcpPort() != 0);
}

void tst_sim_board::commands_data()
{
    QTest::addColumn<int>("relayCount");
    QTest::addColumn<int>("relaysBefore"); // bit 0 = relay 1
    QTest::addColumn<bool>("normalBefore");
    QTest::addColumn<bool>("bypassBefore");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("relaysAfter");
    QTest::addColumn<bool>("normalAfter");
    QTest::addColumn<bool>("bypassAfter");

    const auto hex = [](const char *h) { return QByteArray::fromHex(h); };
    // clang-format off
    QTest::newRow("03 05 switches relay 5 on") << 12 << 0 << false << false << hex("0305") << hex("830501") << 0x010 << false << false;
    // 03 toggles: the same bytes as in the row above now clear bit 4 (0x010), and the last reply
    // byte reports the new state.
    QTest::newRow("03 05 switches relay 5 off") << 12 << 0x010 << false << false << hex("0305") << hex("830500") << 0 << false << false;
    QTest::newRow("03 0C reaches relay 12") << 12 << 0 << false << false << hex("030c") << hex("830c01") << 0x800 << false << false;
    // A relay number above the relay count is still answered, with state 00, and changes no bit.
    QTest::newRow("03 0A on an 8-relay board") << 8 << 0 << false << false << hex("030a") << hex("830a00") << 0 << false << false;
    QTest::newRow("03 00 is no relay") << 12 << 0 << false << false << hex("0300") << hex("830000") << 0 << false << false;
    QTest::newRow("04 all off") << 12 << 0xfff << true << false << hex("04") << hex("8400") << 0 << false << false;
    QTest::newRow("05 all on") << 12 << 0 << false << false << hex("05") << hex("8501") << 0xfff << true << false;
    QTest::newRow("05 on an 8-relay board") << 8 << 0 << false << false << hex("05") << hex("8501") << 0x0ff << true << false;
    QTest::newRow("7C bypass on") << 12 << 0 << false << false << hex("7c") << hex("fc") << 0 << false << true;
    // The bypass reply has no state byte; its single byte differs instead, fc for on and fb for
    // off.
    QTest::newRow("7C bypass off") << 12 << 0 << false << true << hex("7c") << hex("fb") << 0 << false << false;
    QTest::newRow("7E twelve") << 12 << 0 << false << false << hex("7e") << hex("fe0c") << 0 << false << false;
    QTest::newRow("7E none") << 0 << 0 << false << false << hex("7e") << hex("fe00") << 0 << false << false;
    QTest::newRow("7E 255") << 255 << 0 << false << false << hex("7e") << hex("feff") << 0 << false << false;
    // Relays 1, 3 and 12 are bits 0, 2 and 11, giving 0x805. The reply sends the low byte first:
    // 05, then 08.
    QTest::newRow("0A relays 1 3 12") << 12 << 0x805 << false << false << hex("0a") << hex("8a0508") << 0x805 << false << false;
    QTest::newRow("0A all") << 12 << 0xfff << false << false << hex("0a") << hex("8aff0f") << 0xfff << false << false;
    // clang-format on
}

void tst_sim_board::commands()
{
    QFETCH(int, relayCount);
    QFETCH(int, relaysBefore);
    QFETCH(bool, normalBefore);
    QFETCH(bool, bypassBefore);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    QFETCH(int, relaysAfter);
    QFETCH(bool, normalAfter);
    QFETCH(bool, bypassAfter);

    board->setRelayCount(relayCount);
    // The loop covers 12 relays whatever the count is; rows with another count start from 0, so
    // there it only switches relays off.
    for (int n = 1; n <= 12; ++n)
        board->setRelay(n, relaysBefore & (1 << (n - 1)));
    board->setNormal(normalBefore);
    board->setBypass(bypassBefore);

    SimClient client;
    QVERIFY(client.connectTo(*board));
    client.send(command);
    // The frame log and the reply are awaited separately, because the comparisons below need both
    // to be complete.
    QVERIFY(board->waitForFrame(command));
    QVERIFY(client.waitForBytes(reply.size()));
    QCOMPARE(client.all().toHex(), reply.toHex());
    // Exact list equality also catches a command that was split or logged twice.
    QCOMPARE(board->received(), QList<QByteArray>{command});
    QCOMPARE(int(board->relayBits()), relaysAfter);
    QCOMPARE(board->normal(), normalAfter);
    QCOMPARE(board->bypass(), bypassAfter);
}

void tst_sim_board::commandStreamIsSplitIntoFrames()
{
    // Several commands in one write, an unknown code among them, and a 03 whose relay number
    // comes in a later write: each is its own frame, in order, and only known ones are answered.
    SimClient client;
    QVERIFY(client.connectTo(*board));
    client.send(QByteArray::fromHex("0301990a03"));
    // 0301990a03 holds the complete frames 0301, 99 and 0a, plus the first byte of a fourth.
    QVERIFY(board->waitForReceived(3));
    QCOMPARE(board->received().size(), 3); // the lone 03 waits for its relay number
    client.send(QByteArray::fromHex("02"));
    QVERIFY(board->waitForReceived(4));
    const QList<QByteArray> expected{QByteArray::fromHex("0301"), QByteArray::fromHex("99"),
                                     QByteArray::fromHex("0a"), QByteArray::fromHex("0302")};
    QCOMPARE(board->received(), expected);
    // Three answered commands give three bytes each; 99 adds none. The middle reply, 8a0100,
    // already shows relay 1 on, so the commands took effect in order.
    QVERIFY(client.waitForBytes(9));
    QCOMPARE(client.all().toHex(), QByteArray("8301018a0100830201"));
}

void tst_sim_board::voltageIsPushed()
{
    SimClient client;
    QVERIFY(client.connectTo(*board));
    // A client's connect can finish before the board has accepted it, and a pushed message has no
    // request that would prove the board knows the client.
    QVERIFY(board->waitForConnection());
    // 220 is 0x00dc and goes out high byte first, unlike the relay mask in the 0a reply.
    board->sendVoltage(220);
    QVERIFY(client.waitForBytes(3));
    QCOMPARE(client.all().toHex(), QByteArray("fd00dc"));

    // Reporting on its own: the set voltage comes again and again.
    board->setVoltage(0x8000);
    board->setVoltageReportInterval(20);
    // all() keeps the first message, so nine bytes mean that one plus two reports. Cutting out six
    // bytes ignores any further report that has already come in.
    QVERIFY(client.waitForBytes(9));
    QCOMPARE(client.all().mid(3, 6).toHex(), QByteArray("fd8000fd8000"));
    board->setVoltageReportInterval(0);
}

QTEST_GUILESS_MAIN(tst_sim_board)
#include "tst_sim_board.moc"
