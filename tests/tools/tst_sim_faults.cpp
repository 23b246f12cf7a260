// Every fault of the simulated devices, seen from a plain client over loopback.
#include "RelayBoard.h"
#include "SimClient.h"
#include "WifiIoModule.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

using namespace sim;

namespace
{
// Each test starts a simulated device on loopback, switches on a fault, and compares what a plain
// client received with what the device recorded. The tests share no state: each one, and each data
// row, builds its own devices and clients. They wait for bytes, frames and signals, not for a
// fixed time. The relay board's 7E command often serves as an end marker. Its answer FE 0C comes
// after the answers to earlier commands, so a stray reply would show in front of it.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}
} // namespace

class tst_sim_faults : public QObject
{
    Q_OBJECT

  private slots:
    void refuseThenAcceptOnTheSamePort();
    void acceptThenClose();
    void silentAnswersNothing();
    void splitReplyArrivesInTwoReads();
    void coalescedRepliesShareOneRead();
    void delayedReplies();
    void replyOverrides_data();
    void replyOverrides();
    void moduleDropsMidRun();
    void dropConnections_data();
    void dropConnections();
};

void tst_sim_faults::refuseThenAcceptOnTheSamePort()
{
    RelayBoard board;
    board.setConnectMode(ConnectMode::Refuse);
    QVERIFY(board.start());
    // A refusing board already has its port number. It is kept here to prove below that switching
    // to Accept does not move the board to another port.
    const quint16 port = board.tcpPort();
    QVERIFY(port != 0);

    SimClient refused;
    // The spy is attached before the connect starts, because the refusal must be recorded whenever
    // it comes. wait() then succeeds only for a signal that arrives while it runs.
    QSignalSpy errors(&refused.socket, &QTcpSocket::errorOccurred);
    refused.socket.connectToHost(board.address(), port);
    QVERIFY(errors.wait());
    QCOMPARE(refused.socket.error(), QAbstractSocket::ConnectionRefusedError);
    // A refused attempt does not count as a connection, so the accepted client below is number 1.
    QCOMPARE(board.connectionCount(), 0);

    board.setConnectMode(ConnectMode::Accept);
    QCOMPARE(board.tcpPort(), port);
    SimClient accepted;
    QVERIFY(accepted.connectTo(board));
    QVERIFY(board.waitForConnection(1));

    // Refusing again leaves the open connection working.
    board.setConnectMode(ConnectMode::Refuse);
    accepted.send(hex("7e"));
    QVERIFY(accepted.waitForBytes(2));
    // 0C is 12, the board's relay count when none is set; a board set to 8 relays answers FE 08.
    QCOMPARE(accepted.all().toHex(), QByteArray("fe0c"));
    SimClient refusedAgain;
    QSignalSpy errorsAgain(&refusedAgain.socket, &QTcpSocket::errorOccurred);
    refusedAgain.socket.connectToHost(board.address(), port);
    QVERIFY(errorsAgain.wait());
    QCOMPARE(refusedAgain.socket.error(), QAbstractSocket::ConnectionRefusedError);
}

void tst_sim_faults::acceptThenClose()
{
    RelayBoard board;
    board.setConnectMode(ConnectMode::AcceptThenClose);
    QVERIFY(board.start());
    SimClient client;
    client.socket.connectToHost(board.address(), board.tcpPort());
    // The test waits on the board's count, not on the client being connected, since that state may
    // be over almost at once.
    QVERIFY(board.waitForConnection(1));
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.socket.error(), QAbstractSocket::RemoteHostClosedError);
    QVERIFY(board.waitForDisconnected());
    // The count covers connections taken since the start, so it stays 1 after the link has closed.
    QCOMPARE(board.connectionCount(), 1);
}

void tst_sim_faults::silentAnswersNothing()
{
    RelayBoard board;
    board.setConnectMode(ConnectMode::Silent);
    QVERIFY(board.start());
    SimClient client;
    QVERIFY(client.connectTo(board));
    client.send(hex("0a"));
    // The board must have taken 0A while still silent. Without this wait the mode could change
    // first, and 0A would be answered normally.
    QVERIFY(board.waitForFrame(hex("0a")));
    // Anything answered to 0A would come before the answer to 7E.
    board.setConnectMode(ConnectMode::Accept);
    client.send(hex("7e"));
    QVERIFY(client.waitForBytes(2));
    QCOMPARE(client.all().toHex(), QByteArray("fe0c"));
}

void tst_sim_faults::splitReplyArrivesInTwoReads()
{
    RelayBoard board;
    // Relay 1 is the lowest bit of the first state byte, so the whole reply is 8A 01 00.
    board.setRelay(1, true);
    board.setSplitReplies(true);
    QVERIFY(board.start());
    SimClient client;
    QVERIFY(client.connectTo(board));
    client.send(hex("0a"));
    QVERIFY(client.waitForBytes(3));
    // blocks keeps each read apart, while all() joins them and would hide the split after the
    // first byte.
    QCOMPARE(client.blocks, (QList<QByteArray>{hex("8a"), hex("0100")}));
}

void tst_sim_faults::coalescedRepliesShareOneRead()
{
    RelayBoard board;
    board.setCoalesceReplies(true);
    QVERIFY(board.start());
    QSignalSpy sent(&board, &Device::replySent);
    SimClient client;
    QVERIFY(client.connectTo(board));
    client.send(hex("7e"));
    QVERIFY(board.waitForFrame(hex("7e")));
    QCOMPARE(sent.count(), 0); // held for its partner
    client.send(hex("0a"));
    QVERIFY(client.waitForBytes(5));
    // Two bytes for 7E and three for 0A, with all relays off, arrive as a single block of five.
    QCOMPARE(client.blocks, QList<QByteArray>{hex("fe0c8a0000")});
}

void tst_sim_faults::delayedReplies()
{
    RelayBoard board;
    board.setReplyDelay(200);
    QVERIFY(board.start());
    QSignalSpy sent(&board, &Device::replySent);
    QSignalSpy datagrams(&board, &Device::datagramSent);

    SimClient client;
    QVERIFY(client.connectTo(board));
    client.send(hex("7e"));
    QVERIFY(board.waitForFrame(hex("7e")));
    // The frame is reported as soon as it is taken, so at this moment the delayed reply must still
    // be unsent.
    QCOMPARE(sent.count(), 0);
    QVERIFY(client.waitForBytes(2));
    QCOMPARE(client.all().toHex(), QByteArray("fe0c"));

    QUdpSocket searcher;
    // Port 0 lets the system pick a free port; the search reply comes back to it.
    QVERIFY(searcher.bind(QHostAddress::LocalHost, 0));
    searcher.writeDatagram(board::searchRequest(), QHostAddress(QStringLiteral("127.255.255.255")),
                           board.discoveryPort());
    QVERIFY(board.waitForDatagrams(1));
    // The delay holds for search replies too: the request is recorded, but no answer has left yet.
    QCOMPARE(datagrams.count(), 0);
    QVERIFY(waitUntil([&] { return searcher.hasPendingDatagrams(); }, 5000));
    QCOMPARE(searcher.receiveDatagram().data().left(4), board::searchReplyHeader());
}

void tst_sim_faults::replyOverrides_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("overridden"); // the command whose reply changes; empty: all
    QTest::addColumn<QByteArray>("replacement");
    QTest::addColumn<QByteArray>("expected"); // answers to the command and to a 7E behind it

    QTest::newRow("short 83") << hex("0301") << hex("0301") << hex("83") << hex("83fe0c");
    // An empty replacement means silence, so only the answer to 7E is left.
    QTest::newRow("no answer") << hex("0a") << hex("0a") << QByteArray() << hex("fe0c");
    QTest::newRow("two replies at once")
        << hex("0a") << hex("0a") << hex("8a0100fd000c") << hex("8a0100fd000cfe0c");
    // With every reply overridden, the trailing 7E gets 99 as well, which gives 99 99.
    QTest::newRow("unknown code for all") << hex("0a") << QByteArray() << hex("99") << hex("9999");
}

void tst_sim_faults::replyOverrides()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, overridden);
    QFETCH(QByteArray, replacement);
    QFETCH(QByteArray, expected);

    RelayBoard board;
    if (overridden.isEmpty())
        board.overrideAllReplies(replacement);
    else
        board.overrideReply(overridden, replacement);
    QVERIFY(board.start());
    SimClient client;
    QVERIFY(client.connectTo(board));
    // Both commands go out in one write, so the board also has to separate them before it picks
    // the replies.
    client.send(command + hex("7e"));
    QVERIFY(board.waitForReceived(2));
    QVERIFY(client.waitForBytes(expected.size()));
    QCOMPARE(client.all().toHex(), expected.toHex());
    // The command still acted on the board.
    QCOMPARE(board.relay(1), command == hex("0301"));

    board.clearReplyOverrides();
    // all() is built from blocks, so emptying them leaves just the answer to the next command in
    // the comparison.
    client.blocks.clear();
    client.send(hex("7e"));
    QVERIFY(client.waitForBytes(2));
    QCOMPARE(client.all().toHex(), QByteArray("fe0c"));
}

void tst_sim_faults::moduleDropsMidRun()
{
    // The link goes down after the second command of a run: the third is never served.
    WifiIoModule module;
    module.setCloseAfterCommands(2);
    QVERIFY(module.start());
    SimClient client;
    QVERIFY(client.connectTo(module));
    client.send("GPIO 3 OUT 1GPIO 5 OUT 1GPIO 6 OUT 1");
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.all(), QByteArray("GPIO 3 OUT 1 OKGPIO 5 OUT 1 OK"));
    QCOMPARE(module.received(), (QList<QByteArray>{"GPIO 3 OUT 1", "GPIO 5 OUT 1"}));
    // Pins 3 and 5 drive outputs 1 and 3. Pin 6 drives output 2, which stays off because its
    // command came after the limit of two.
    QVERIFY(module.output(1) && module.output(3) && !module.output(2));

    // The next connection is served again until its own second command.
    SimClient again;
    QVERIFY(again.connectTo(module));
    again.send("GPIO READ");
    QVERIFY(again.waitForBytes(14));
    // The dropped connection still counts, so the second client makes it 2.
    QCOMPARE(module.connectionCount(), 2);
}

void tst_sim_faults::dropConnections_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("close") << false;
    QTest::newRow("reset") << true;
}

void tst_sim_faults::dropConnections()
{
    QFETCH(bool, reset);
    WifiIoModule module;
    QVERIFY(module.start());
    SimClient first, second;
    QVERIFY(first.connectTo(module));
    QVERIFY(second.connectTo(module));
    // A client can see itself connected before the module has taken the connection, so the open
    // count is read only after this wait.
    QVERIFY(module.waitForConnection(2));
    QCOMPARE(module.openConnections(), 2);

    module.dropConnections(reset);
    QCOMPARE(module.openConnections(), 0);
    QVERIFY(first.waitForClosed());
    QVERIFY(second.waitForClosed());
    // The same error is expected for both rows: Qt reports a reset by the peer as a closed remote
    // host, just like an orderly close.
    QCOMPARE(first.socket.error(), QAbstractSocket::RemoteHostClosedError);
}

QTEST_GUILESS_MAIN(tst_sim_faults)
#include "tst_sim_faults.moc"
