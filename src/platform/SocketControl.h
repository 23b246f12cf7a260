// The socket control every network exchange goes through: one TCP client link or one UDP
// endpoint, set up by properties, driven by calls and reporting through events on the window
// thread. Errors carry Windows Sockets numbers (10061 refused, 10048 address in use, ...), as
// SocketError names them.
#pragma once

#include "SocketError.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QTcpSocket;
class QUdpSocket;

namespace platform
{

class SocketControl : public QObject
{
    Q_OBJECT
  public:
    enum Protocol { ProtocolTcp = 0, ProtocolUdp = 1 };
    enum StateValue {
        StateClosed = 0,
        StateOpen = 1,
        StateConnecting = 6,
        StateConnected = 7,
        StateClosing = 8,
        StateError = 9
    };

    explicit SocketControl(QObject *parent = nullptr);
    ~SocketControl() override;

    int index() const { return property("Index").toInt(); }

    int Protocol() const { return m_protocol; }
    void setProtocol(int p) { m_protocol = p == ProtocolUdp ? ProtocolUdp : ProtocolTcp; }
    QString RemoteHost() const { return m_remoteHost; }
    void setRemoteHost(const QString &host) { m_remoteHost = host; }
    int RemotePort() const { return m_remotePort; }
    void setRemotePort(int port) { m_remotePort = port; }
    int LocalPort() const { return m_localPort; }
    void setLocalPort(int port) { m_localPort = port; }
    // UDP: the local port the socket is bound to (the one the system chose for LocalPort 0);
    // 0 while unbound.
    int BoundPort() const;

    // This computer's own IPv4 address as dotted text: the first address of an interface that
    // is up and not loopback, else 127.0.0.1.
    QString LocalIP() const;
    // The sender of the datagram being read (UDP) or the peer (TCP).
    QString RemoteHostIP() const { return m_remoteHostIp; }
    int RemoteHostPort() const { return m_remoteHostPort; }
    // UDP: where the datagram being read came in, as "interface index/local address" (empty
    // when the system did not say). Tells apart the copies of one reply heard on two adapters.
    QString ArrivalPoint() const { return m_arrival; }
    int State() const;

    // TCP: starts a connection attempt to RemoteHost:RemotePort and returns at once; success
    // shows as State 7 and the Connected event, failure as the Error event. Allowed in every
    // state but connected: after a refused or failed attempt or a close by the peer it starts
    // a new attempt; an attempt still under way is left running. Returns 0 or an error number.
    int Connect();
    // Allowed in every state.
    void Close();
    // TCP: one write; UDP: one datagram to RemoteHost:RemotePort, binding LocalPort first
    // (exclusively, so a port in use gives 10048). Returns 0 or an error number.
    int SendData(const QByteArray &data);
    int SendData(const QString &text); // text in the system's 8-bit code page
    // UDP: one datagram to host:port (RemoteHost and RemotePort stay as they are), binding
    // LocalPort first as SendData does. A non-zero interfaceIndex sends it out of that
    // interface alone, from its address: so a limited broadcast reaches that adapter's link.
    int SendDataTo(const QByteArray &data, const QString &host, int port, int interfaceIndex = 0);
    // TCP: all bytes received so far, emptying the buffer. UDP: the datagram being read.
    QByteArray GetData();
    QString GetText(); // the same as text in the system's 8-bit code page

    // Bytes written on this socket since it was made (TCP and UDP); tests read it.
    qint64 bytesSent() const { return m_bytesSent; }

    SocketControl *clone(QObject *parent) const;

    // Which addresses count as this computer's own (all interface IPv4 addresses).
    static bool isOwnAddress(const QString &ip);
    // Tests pin LocalIP to a known address; an empty text restores the lookup.
    static void setLocalIpOverride(const QString &ip);

  signals:
    void DataArrival(qint64 bytes);
    void Connected();
    void Error(int number, const QString &description);
    // The peer closed the link.
    void PeerClosed();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void makeTcp();
    void dropTcp();
    void watchForReset(QTcpSocket *s);
    void onTcpError(QAbstractSocket::SocketError e, int systemError);
    void onUdpReadyRead();
    int ensureUdpBound();
    qint64 broadcastOnEachInterface(const QByteArray &data);

    int m_protocol = ProtocolTcp;
    QString m_remoteHost;
    int m_remotePort = 0;
    int m_localPort = 0;
    QString m_remoteHostIp;
    int m_remoteHostPort = 0;
    QPointer<QTcpSocket> m_tcp;
    QPointer<QUdpSocket> m_udp;
    QByteArray m_datagram;
    QString m_arrival;
    bool m_failed = false;     // last attempt ended in an error
    bool m_peerClosed = false; // the peer closed the link
    int m_systemError = 0;     // the link's pending system error, read before Qt reads it
    quint64 m_closeCount = 0;  // events queued before a Close() are not delivered
    qint64 m_bytesSent = 0;
};

} // namespace platform
