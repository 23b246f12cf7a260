// The socket control on loopback: refused, address in use, reconnect, arrivals and errors.
#include "platform/SocketControl.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using platform::SocketControl;

namespace
{
// A loopback port nobody listens on: bound once and released again.
int freeTcpPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}
// A link from s to a server on loopback, open on both sides; the server's end in *peer.
bool openLoopbackLink(QTcpServer &server, SocketControl &s, QTcpSocket **peer)
{
    if (!server.listen(QHostAddress::LocalHost, 0)) return false;
    s.setRemoteHost("127.0.0.1");
    s.setRemotePort(server.serverPort());
    QSignalSpy conn(&s, &SocketControl::Connected);
    s.Connect();
    if (!server.waitForNewConnection(5000)) return false;
    *peer = server.nextPendingConnection();
    return conn.wait(5000) || conn.count() == 1;
}
} // namespace

class TestSocketControl : public QObject
{
    Q_OBJECT
  private slots:
    void refusedGives10061AndStateNot7();
    void connectAfterRefusalOpensNewLink();
    void dataBothWaysAndPeerClose();
    void udpAddressInUseGives10048();
    void udpDatagramsEachWithSender();
    void sendOnClosedLinkFails();
    void closeInEveryState();
    void resetByPeerIsError10054();
    void refusalInTheGapBeforeItsEventIsKept();
    void noDelayOnConnectedLink();
    void errorNumbers_data();
    void errorNumbers();
    void errorTexts_data();
    void errorTexts();
    void everyReasonHasItsOwnNumber();
};

void TestSocketControl::refusedGives10061AndStateNot7()
{
    SocketControl s;
    s.setProtocol(SocketControl::ProtocolTcp);
    s.setRemoteHost("127.0.0.1");
    s.setRemotePort(freeTcpPort());
    QSignalSpy err(&s, &SocketControl::Error);
    QCOMPARE(s.Connect(), 0);
    QVERIFY(err.isEmpty()); // never inside the call
    QVERIFY(err.wait(5000));
    QCOMPARE(err.first().at(0).toInt(), 10061);
    QVERIFY(s.State() != SocketControl::StateConnected);
}

void TestSocketControl::connectAfterRefusalOpensNewLink()
{
    const int port = freeTcpPort();
    SocketControl s;
    s.setRemoteHost("127.0.0.1");
    s.setRemotePort(port);
    QSignalSpy err(&s, &SocketControl::Error);
    QSignalSpy conn(&s, &SocketControl::Connected);
    s.Connect();
    QVERIFY(err.wait(5000));

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, quint16(port)));
    // No Close first: Connect after a refused attempt starts a new one.
    QCOMPARE(s.Connect(), 0);
    QVERIFY(conn.wait(5000));
    QCOMPARE(s.State(), int(SocketControl::StateConnected));
    QCOMPARE(err.count(), 1);
}

void TestSocketControl::dataBothWaysAndPeerClose()
{
    QTcpServer server;
    SocketControl s;
    QTcpSocket *peer = nullptr;
    QVERIFY(openLoopbackLink(server, s, &peer));
    QCOMPARE(s.State(), int(SocketControl::StateConnected));

    QCOMPARE(s.SendData(QByteArray::fromHex("030a")), 0);
    QTRY_COMPARE(peer->bytesAvailable(), qint64(2));
    QCOMPARE(peer->readAll(), QByteArray::fromHex("030a"));

    QSignalSpy arrival(&s, &SocketControl::DataArrival);
    peer->write(QByteArray::fromHex("8a0500"));
    QVERIFY(arrival.wait(5000));
    QCOMPARE(s.GetData(), QByteArray::fromHex("8a0500"));
    QCOMPARE(s.GetData(), QByteArray()); // emptied

    QSignalSpy closed(&s, &SocketControl::PeerClosed);
    peer->close();
    QVERIFY(closed.wait(5000));
    QVERIFY(s.State() != SocketControl::StateConnected);
    // After the peer closed, Connect starts a new link without Close.
    QSignalSpy conn2(&s, &SocketControl::Connected);
    QCOMPARE(s.Connect(), 0);
    QVERIFY(conn2.wait(5000));
}

void TestSocketControl::udpAddressInUseGives10048()
{
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
    SocketControl s;
    s.setProtocol(SocketControl::ProtocolUdp);
    s.setRemoteHost("127.0.0.1");
    s.setRemotePort(holder.localPort());
    s.setLocalPort(holder.localPort());
    QCOMPARE(s.SendData(QByteArray::fromHex("ff010102")), platform::kErrAddressInUse);
}

void TestSocketControl::udpDatagramsEachWithSender()
{
    QUdpSocket peerA, peerB;
    QVERIFY(peerA.bind(QHostAddress("127.0.0.2"), 0));
    QVERIFY(peerB.bind(QHostAddress("127.0.0.3"), 0));
    SocketControl s;
    s.setProtocol(SocketControl::ProtocolUdp);
    s.setRemoteHost("127.0.0.2");
    s.setRemotePort(peerA.localPort());
    s.setLocalPort(0);
    QCOMPARE(s.SendData(QByteArray("hi")), 0);
    QTRY_VERIFY(peerA.hasPendingDatagrams());
    const auto d = peerA.receiveDatagram();
    QCOMPARE(d.data(), QByteArray("hi"));

    QStringList senders;
    QList<QByteArray> data;
    connect(&s, &SocketControl::DataArrival, this, [&] {
        senders << s.RemoteHostIP();
        data << s.GetData();
    });
    peerA.writeDatagram("one", d.senderAddress(), quint16(d.senderPort()));
    peerB.writeDatagram("two", d.senderAddress(), quint16(d.senderPort()));
    QTRY_COMPARE(senders.size(), 2);
    QVERIFY(senders.contains("127.0.0.2"));
    QVERIFY(senders.contains("127.0.0.3"));
    QCOMPARE(data.at(senders.indexOf("127.0.0.2")), QByteArray("one"));
}

void TestSocketControl::sendOnClosedLinkFails()
{
    SocketControl s;
    QCOMPARE(s.SendData(QByteArray("x")), platform::kErrWrongState);
}

void TestSocketControl::closeInEveryState()
{
    SocketControl s;
    s.Close(); // never opened
    s.setRemoteHost("127.0.0.1");
    s.setRemotePort(freeTcpPort());
    QSignalSpy err(&s, &SocketControl::Error);
    s.Connect();
    s.Close(); // while connecting
    QCOMPARE(s.State(), int(SocketControl::StateClosed));
    // A closed attempt reports nothing later: only the second attempt's refusal arrives.
    s.Connect();
    QVERIFY(err.wait(5000));
    QTRY_COMPARE(s.State(), int(SocketControl::StateError));
    QCOMPARE(err.count(), 1);
    s.Close();
    QCOMPARE(s.State(), int(SocketControl::StateClosed));
}

void TestSocketControl::resetByPeerIsError10054()
{
    // A peer that resets the link (RST) is an error, not a close; a close stays a close
    // (dataBothWaysAndPeerClose).
    QTcpServer server;
    SocketControl s;
    QTcpSocket *peer = nullptr;
    QVERIFY(openLoopbackLink(server, s, &peer));
    QSignalSpy err(&s, &SocketControl::Error);
    QSignalSpy closed(&s, &SocketControl::PeerClosed);
    const linger abortive{1, 0};
    QCOMPARE(::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                          sizeof abortive),
             0);
    peer->close();
    QVERIFY(err.wait(5000));
    QCOMPARE(err.first().at(0).toInt(), platform::kErrConnectionReset);
    QCOMPARE(s.State(), int(SocketControl::StateError));
    QVERIFY(closed.isEmpty());
}

void TestSocketControl::refusalInTheGapBeforeItsEventIsKept()
{
    // Qt has failed the attempt, its Error event is still queued, and a Connect() comes in
    // between: the refusal still arrives, and State showed the failure at once.
    SocketControl s;
    s.setRemoteHost("127.0.0.1");
    s.setRemotePort(freeTcpPort());
    QSignalSpy err(&s, &SocketControl::Error);
    s.Connect();
    auto *inner = s.findChild<QTcpSocket *>();
    QVERIFY(inner);
    int stateInGap = -1;
    connect(inner, &QTcpSocket::errorOccurred, this, [&] {
        stateInGap = s.State();
        s.Connect();
    });
    QVERIFY(err.wait(5000));
    QCOMPARE(stateInGap, int(SocketControl::StateError));
    QCOMPARE(err.first().at(0).toInt(), platform::kErrConnectionRefused);
    QTRY_COMPARE(err.count(), 2); // and the second attempt's own refusal
}

void TestSocketControl::noDelayOnConnectedLink()
{
    QTcpServer server;
    SocketControl s;
    QTcpSocket *peer = nullptr;
    QVERIFY(openLoopbackLink(server, s, &peer));
    auto *inner = s.findChild<QTcpSocket *>();
    QVERIFY(inner);
    int on = 0;
    socklen_t len = sizeof on;
    QCOMPARE(::getsockopt(int(inner->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    QVERIFY(on != 0);
}

void TestSocketControl::errorNumbers_data()
{
    // System error codes decide; a Qt error alone is the fallback. Qt's texts play no part:
    // they follow the user's language.
    QTest::addColumn<int>("qtError");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("number");
    QTest::newRow("refused") << int(QAbstractSocket::ConnectionRefusedError) << 0 << 10061;
    QTest::newRow("in use") << int(QAbstractSocket::AddressInUseError) << 0 << 10048;
    QTest::newRow("not found") << int(QAbstractSocket::HostNotFoundError) << 0 << 11001;
    QTest::newRow("timeout") << int(QAbstractSocket::SocketTimeoutError) << 0 << 10060;
    QTest::newRow("net: timed out") << int(QAbstractSocket::NetworkError) << ETIMEDOUT << 10060;
    QTest::newRow("net: host unreachable")
        << int(QAbstractSocket::NetworkError) << EHOSTUNREACH << 10065;
    QTest::newRow("net: network unreachable")
        << int(QAbstractSocket::NetworkError) << ENETUNREACH << 10051;
    QTest::newRow("net: unknown cause") << int(QAbstractSocket::NetworkError) << 0 << 10050;
    QTest::newRow("close with reset")
        << int(QAbstractSocket::RemoteHostClosedError) << ECONNRESET << 10054;
    QTest::newRow("bind: in use") << int(QAbstractSocket::UnknownSocketError) << EADDRINUSE
                                  << 10048;
}

void TestSocketControl::errorNumbers()
{
    QFETCH(int, qtError);
    QFETCH(int, systemError);
    QFETCH(int, number);
    QCOMPARE(platform::SocketError::fromSocket(QAbstractSocket::SocketError(qtError), systemError)
                 .number(),
             number);
}

void TestSocketControl::errorTexts_data()
{
    // The number the windows log, the description the Wi-Fi IO window puts after it, and the
    // words of the command line and the service: all from one row.
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("words");
    using E = platform::SocketError;
    QTest::newRow("refused") << 10061 << int(E::ConnectionRefused)
                             << "Connection is forcefully rejected"
                             << "connection refused";
    QTest::newRow("timed out") << 10060 << int(E::TimedOut)
                               << "Attempt to connect timed out without establishing a connection"
                               << "connection timed out";
    QTest::newRow("reset") << 10054 << int(E::ConnectionReset)
                           << "Connection is reset by remote side"
                           << "connection reset";
    QTest::newRow("host not found")
        << 11001 << int(E::HostNotFound) << "Authoritative answer: Host not found"
        << "host not found";
    // Without words of its own: the description in lower case, with the number.
    QTest::newRow("in use") << 10048 << int(E::AddressInUse) << "Address in use"
                            << "address in use (10048)";
    QTest::newRow("wrong state")
        << 40006 << int(E::WrongState)
        << "Wrong protocol or connection state for the requested transaction or request"
        << "wrong protocol or connection state for the requested transaction or request (40006)";
    // A number of no row keeps its value.
    QTest::newRow("unknown") << 12345 << int(E::UnknownError) << "Unexpected error"
                             << "unexpected error (12345)";
    QTest::newRow("none") << 0 << int(E::NoError) << ""
                          << "";
}

void TestSocketControl::errorTexts()
{
    QFETCH(int, number);
    QFETCH(int, reason);
    QFETCH(QString, description);
    QFETCH(QString, words);
    const platform::SocketError error = platform::SocketError::fromNumber(number);
    QCOMPARE(int(error.reason()), reason);
    QCOMPARE(error.number(), number);
    QCOMPARE(error.description(), description);
    QCOMPARE(error.errorString(), words);
    QCOMPARE(error.isError(), number != 0);
}

void TestSocketControl::everyReasonHasItsOwnNumber()
{
    // A reason made by name reads back as itself from its number: no two rows share a number.
    for (int r = platform::SocketError::NoError; r <= platform::SocketError::UnknownError; ++r) {
        const platform::SocketError byReason{platform::SocketError::Reason(r)};
        QVERIFY2(byReason == platform::SocketError::fromNumber(byReason.number()),
                 qPrintable(byReason.errorString()));
        QVERIFY(r == platform::SocketError::NoError || !byReason.description().isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestSocketControl)
#include "tst_socketcontrol.moc"
