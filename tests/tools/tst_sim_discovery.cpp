// One search datagram on the loopback broadcast reaches every simulated device, and each answers
// from its own address.
#include "RelayBoard.h"
#include "WifiIoModule.h"

#include <QNetworkDatagram>
#include <QSet>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <vector>

using namespace sim;

namespace
{
const QHostAddress LoopbackBroadcast(QStringLiteral("127.255.255.255"));

// The searching side: bound on 127.0.0.1 like the program, keeps every datagram it receives.
struct Searcher {
    Searcher()
    {
        // Port 0 lets the system pick a free port, and the devices' answers come back to it.
        QVERIFY(socket.bind(QHostAddress::LocalHost, 0));
        // The loop must empty the socket: readyRead is not emitted again for later datagrams while
        // an earlier one is left unread. The handler captures this, so a Searcher has to stay
        // where it was built.
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams())
                replies.append(socket.receiveDatagram());
        });
    }
    void send(const QByteArray &data, const QHostAddress &to, quint16 port)
    {
        // writeDatagram() returns -1 on failure, so comparing with the full size catches both an
        // error and a short write.
        QCOMPARE(socket.writeDatagram(data, to, port), qint64(data.size()));
    }
    // Returns as soon as count is reached, so more replies may still follow, and a count of 0 is
    // met from the start. Tests that need an exact number have to check it themselves.
    bool waitFor(int count)
    {
        return waitUntil([this, count] { return replies.size() >= count; }, 5000);
    }
    QUdpSocket socket;
    QList<QNetworkDatagram> replies;
};
} // namespace

class tst_sim_discovery : public QObject
{
    Q_OBJECT

  private slots:
    void severalBoardsAnswerOneBroadcast();
    void searcherOnTheSharedPort();
    void moduleAnswersWithItsAddress();
    void replyFaults_data();
    void replyFaults();
};

void tst_sim_discovery::severalBoardsAnswerOneBroadcast()
{
    std::vector<std::unique_ptr<RelayBoard>> boards;
    for (int i = 0; i < 3; ++i) {
        auto b = std::make_unique<RelayBoard>();
        b->setAddress(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)));
        b->setName(QByteArray("Lab") + QByteArray::number(i + 1));
        b->setVersion(quint16(0x0102 + i));
        // The first board takes a port chosen by the system and the others reuse it. This works
        // because each board is started before the next one is configured.
        b->setDiscoveryPort(i == 0 ? 0 : boards.front()->discoveryPort());
        // As in a network namespace of its own: the broadcast reaches every address too.
        if (i == 2) b->setDiscoveryListenAddress(QHostAddress(QHostAddress::AnyIPv4));
        QVERIFY2(b->start(), qPrintable(b->errorString()));
        boards.push_back(std::move(b));
    }
    const quint16 port = boards.front()->discoveryPort();

    Searcher searcher;
    searcher.send(board::searchRequest(), LoopbackBroadcast, port);
    QVERIFY(searcher.waitFor(3));
    for (const QNetworkDatagram &d : std::as_const(searcher.replies)) {
        const int i = int(d.senderAddress().toIPv4Address() & 0xFF) - 2;
        QVERIFY2(i >= 0 && i < 3, qPrintable(d.senderAddress().toString()));
        const QByteArray r = d.data();
        QCOMPARE(r.size(), board::ReplyLength);
        QCOMPARE(r.left(4).toHex(), QByteArray("ff240100"));
        // The version is sent low byte first: 0x0103 arrives as 03 01, and 3 + 256 * 1 is 259.
        QCOMPARE(quint8(r.at(15)) + 256 * quint8(r.at(16)), 0x0102 + i);
        // The name field is 16 bytes wide, here four characters such as Lab1 padded with 12 zero
        // bytes.
        QCOMPARE(r.mid(19, 16),
                 QByteArray("Lab") + QByteArray::number(i + 1) + QByteArray(12, '\0'));
        QCOMPARE(boards.at(i)->receivedDatagrams(), QList<QByteArray>{board::searchRequest()});
    }
    // Three replies alone could include one board answering twice; three distinct senders rule
    // that out.
    QSet<quint32> senders;
    for (const QNetworkDatagram &d : std::as_const(searcher.replies))
        senders.insert(d.senderAddress().toIPv4Address());
    QCOMPARE(senders.size(), 3);

    // A request sent straight to one board's address reaches that board only.
    searcher.replies.clear();
    // The boards' logs still hold the broadcast, so the addressed board must now show two
    // datagrams and the others still one.
    searcher.send(board::searchRequest(), boards.at(1)->address(), port);
    QVERIFY(searcher.waitFor(1));
    QCOMPARE(searcher.replies.at(0).senderAddress(), boards.at(1)->address());
    QCOMPARE(boards.at(0)->receivedDatagrams().size(), 1);
    QCOMPARE(boards.at(1)->receivedDatagrams().size(), 2);
    QCOMPARE(boards.at(2)->receivedDatagrams().size(), 1);
}

void tst_sim_discovery::searcherOnTheSharedPort()
{
    // A searcher that sends from the discovery port itself and binds it on every address would
    // see the replies to it swallowed by devices that listen on every address and bound the port
    // after it. Devices on loopback listen on the loopback broadcast address and leave them to it.
    QUdpSocket searcher;
    // The sharing flags let the devices bind this port later. The searcher binds first, so the
    // system picks the port and the devices are given it.
    QVERIFY(searcher.bind(QHostAddress::AnyIPv4, 0,
                          QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    const quint16 port = searcher.localPort();
    RelayBoard first, second;
    second.setAddress(QHostAddress(QStringLiteral("127.0.0.3")));
    for (RelayBoard *b : {&first, &second}) {
        b->setDiscoveryPort(port);
        QVERIFY2(b->start(), qPrintable(b->errorString()));
    }

    searcher.writeDatagram(board::searchRequest(), LoopbackBroadcast, port);
    QSet<QString> senders;
    // No readyRead handler is connected here, so the condition reads the socket itself. A set
    // ignores repeats from one address, so size 3 needs three different senders.
    QVERIFY(waitUntil(
        [&] {
            while (searcher.hasPendingDatagrams())
                senders.insert(searcher.receiveDatagram().senderAddress().toString());
            return senders.size() == 3;
        },
        5000));
    QCOMPARE(senders, (QSet<QString>{"127.0.0.1", "127.0.0.2", "127.0.0.3"})); // echo + replies
}

void tst_sim_discovery::moduleAnswersWithItsAddress()
{
    WifiIoModule module;
    module.setAddress(QHostAddress(QStringLiteral("127.0.0.9")));
    module.setMac("ACCF00000009");
    module.setName("IO9");
    QVERIFY2(module.start(), qPrintable(module.errorString()));

    Searcher searcher;
    searcher.send(module::searchRequest(), LoopbackBroadcast, module.discoveryPort());
    QVERIFY(searcher.waitFor(1));
    // The module answers in plain text, its address, MAC and name joined by commas, with nothing
    // after the name.
    QCOMPARE(searcher.replies.at(0).data(), QByteArray("127.0.0.9,ACCF00000009,IO9"));
    QCOMPARE(searcher.replies.at(0).senderAddress(), module.address());
}

void tst_sim_discovery::replyFaults_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("replyCount");
    // A length of -1 leaves the reply at its normal 64 bytes; other values cut it or, like 4000,
    // lengthen it.
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("replacement"); // empty: none
    QTest::addColumn<int>("expectedReplies");
    QTest::addColumn<QByteArray>("expectedStart");
    QTest::addColumn<int>("expectedSize");

    const QByteArray request = board::searchRequest();
    const QByteArray header = board::searchReplyHeader();
    QTest::newRow("normal") << request << 1 << -1 << QByteArray() << 1 << header << 64;
    QTest::newRow("twice") << request << 2 << -1 << QByteArray() << 2 << header << 64;
    QTest::newRow("silent") << request << 0 << -1 << QByteArray() << 0 << QByteArray() << 0;
    QTest::newRow("cut to 4 bytes") << request << 1 << 4 << QByteArray() << 1 << header << 4;
    QTest::newRow("cut to 34 bytes") << request << 1 << 34 << QByteArray() << 1 << header << 34;
    QTest::newRow("oversized") << request << 1 << 4000 << QByteArray() << 1 << header << 4000;
    // The replacement stands for the whole reply, so the expected size is its own five bytes.
    QTest::newRow("garbage") << request << 1 << -1 << QByteArray::fromHex("deadbeef00") << 1
                             << QByteArray::fromHex("deadbeef00") << 5;
    QTest::newRow("other datagram unanswered")
        << QByteArray::fromHex("ff010103") << 1 << -1 << QByteArray() << 0 << QByteArray() << 0;
}

void tst_sim_discovery::replyFaults()
{
    QFETCH(QByteArray, request);
    QFETCH(int, replyCount);
    QFETCH(int, length);
    QFETCH(QByteArray, replacement);
    QFETCH(int, expectedReplies);
    QFETCH(QByteArray, expectedStart);
    QFETCH(int, expectedSize);

    RelayBoard board;
    board.setDiscoveryReplyCount(replyCount);
    board.setDiscoveryReplyLength(length);
    // An empty replacement means the row has none, so the override is left unset instead of being
    // set to an empty reply.
    if (!replacement.isEmpty()) board.setDiscoveryReplyOverride(replacement);
    QVERIFY2(board.start(), qPrintable(board.errorString()));

    Searcher searcher;
    searcher.send(request, LoopbackBroadcast, board.discoveryPort());
    // For rows that expect no reply, the wait below is met at once; waiting for the board's log
    // first makes sure the request has arrived and silence is a real result.
    QVERIFY(board.waitForDatagrams(1));
    // Loopback delivers during the send, so every reply is already waiting for the searcher.
    QVERIFY(searcher.waitFor(expectedReplies));
    // The wait stops at the expected count, so this check and the exact size below are what catch
    // a surplus reply.
    QCOMPARE(searcher.socket.hasPendingDatagrams(), false);
    QCOMPARE(searcher.replies.size(), expectedReplies);
    for (const QNetworkDatagram &d : std::as_const(searcher.replies)) {
        QVERIFY(d.data().startsWith(expectedStart));
        QCOMPARE(d.data().size(), expectedSize);
    }
    // The board logs each request it receives, including one it leaves unanswered.
    QCOMPARE(board.receivedDatagrams(), QList<QByteArray>{request});
}

QTEST_GUILESS_MAIN(tst_sim_discovery)
#include "tst_sim_discovery.moc"
