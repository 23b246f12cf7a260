// SocketControl on QTcpSocket / QUdpSocket, with Windows Sockets error numbers.
#include "SocketControl.h"
#include "NetworkAdapters.h"

#include <QEvent>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cerrno>
#include <sys/socket.h>

namespace platform
{
namespace
{
QString &localIpOverride()
{
    static QString ip;
    return ip;
}

QString ipv4Text(const QHostAddress &a)
{
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : a.toString();
}
} // namespace

SocketControl::SocketControl(QObject *parent) : QObject(parent) {}

SocketControl::~SocketControl()
{
    dropTcp();
    if (m_udp) delete m_udp.data();
}

QString SocketControl::LocalIP() const
{
    if (!localIpOverride().isEmpty()) return localIpOverride();
    const auto ifaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &nif : ifaces) {
        const auto f = nif.flags();
        if (!(f & QNetworkInterface::IsUp) || !(f & QNetworkInterface::IsRunning) ||
            (f & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &e : nif.addressEntries()) {
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol) return e.ip().toString();
        }
    }
    return QStringLiteral("127.0.0.1");
}

bool SocketControl::isOwnAddress(const QString &ip)
{
    if (!localIpOverride().isEmpty() && ip == localIpOverride()) return true;
    return ownIpv4Addresses().contains(ip);
}

void SocketControl::setLocalIpOverride(const QString &ip)
{
    localIpOverride() = ip;
}

int SocketControl::BoundPort() const
{
    return m_udp ? int(m_udp->localPort()) : 0;
}

int SocketControl::State() const
{
    if (m_protocol == ProtocolUdp)
        return m_udp && m_udp->state() == QAbstractSocket::BoundState ? StateOpen : StateClosed;
    if (!m_tcp) return StateClosed;
    if (m_failed) return StateError;
    if (m_peerClosed) return StateClosing;
    switch (m_tcp->state()) {
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return StateConnecting;
    case QAbstractSocket::ConnectedState:
        return StateConnected;
    case QAbstractSocket::ClosingState:
        return StateClosing;
    case QAbstractSocket::BoundState:
        return StateOpen;
    default:
        return StateClosed;
    }
}

void SocketControl::makeTcp()
{
    auto *s = new QTcpSocket(this);
    m_tcp = s;
    m_failed = false;
    m_peerClosed = false;
    m_systemError = 0;
    // Errors and the connect event come as events of their own, never inside Connect().
    // The peer is known as soon as State reads 7; the event itself comes after the current one.
    connect(s, &QTcpSocket::connected, this, [this, s] {
        if (s != m_tcp) return;
        m_remoteHostIp = ipv4Text(s->peerAddress());
        m_remoteHostPort = s->peerPort();
        // Only a socket that exists takes the option: each frame goes out as it is written.
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        watchForReset(s);
    });
    connect(
        s, &QTcpSocket::connected, this,
        [this, s] {
            if (s == m_tcp) emit Connected();
        },
        Qt::QueuedConnection);
    // The failure is recorded when it happens, so State reads 9 at once; its event follows
    // and is not lost when a Connect() in between starts a new attempt. Only Close() drops it.
    connect(s, &QTcpSocket::errorOccurred, this, [this, s](QAbstractSocket::SocketError e) {
        const int systemError = errno;
        if (s == m_tcp) onTcpError(e, m_systemError ? m_systemError : systemError);
    });
    connect(s, &QTcpSocket::readyRead, this, [this, s] {
        if (s == m_tcp && s->bytesAvailable() > 0) emit DataArrival(s->bytesAvailable());
    });
}

void SocketControl::watchForReset(QTcpSocket *s)
{
    // Qt reads a reset by the peer as an end of stream; the socket's pending error, read just
    // before Qt reads the socket, tells the two apart.
    const auto notifiers = s->findChildren<QSocketNotifier *>();
    for (QSocketNotifier *n : notifiers)
        if (n->type() == QSocketNotifier::Read) n->installEventFilter(this);
}

bool SocketControl::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::SockAct && m_tcp && watched->parent() &&
        (watched->parent() == m_tcp || watched->parent()->parent() == m_tcp)) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(int(m_tcp->socketDescriptor()), SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err != 0)
            m_systemError = err;
    }
    return QObject::eventFilter(watched, event);
}

void SocketControl::dropTcp()
{
    if (!m_tcp) return;
    QTcpSocket *s = m_tcp.data();
    m_tcp = nullptr;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
}

void SocketControl::onTcpError(QAbstractSocket::SocketError e, int systemError)
{
    const quint64 attempt = m_closeCount;
    if (e == QAbstractSocket::RemoteHostClosedError && systemError != ECONNRESET) {
        m_peerClosed = true;
        QMetaObject::invokeMethod(
            this,
            [this, attempt] {
                if (attempt == m_closeCount) emit PeerClosed();
            },
            Qt::QueuedConnection);
        return;
    }
    m_failed = true;
    const int n = SocketError::fromSocket(e, systemError).number();
    QMetaObject::invokeMethod(
        this,
        [this, attempt, n] {
            if (attempt == m_closeCount) emit Error(n, SocketError::fromNumber(n).description());
        },
        Qt::QueuedConnection);
}

int SocketControl::Connect()
{
    if (m_protocol != ProtocolTcp) return kErrWrongState;
    const int st = State();
    if (st == StateConnected) return kErrWrongState;
    if (st == StateConnecting) return 0; // the attempt under way goes on
    dropTcp();
    makeTcp();
    if (m_remotePort <= 0 || m_remotePort > 65535) {
        // Reported like any failed attempt: as an event after the current one.
        QMetaObject::invokeMethod(
            this,
            [this, s = m_tcp.data()] {
                if (s == m_tcp) {
                    m_failed = true;
                    const SocketError error(SocketError::AddressNotAvailable);
                    emit Error(error.number(), error.description());
                }
            },
            Qt::QueuedConnection);
        return 0;
    }
    m_tcp->connectToHost(m_remoteHost, quint16(m_remotePort));
    return 0;
}

void SocketControl::Close()
{
    ++m_closeCount; // events of the closed link are not delivered
    dropTcp();
    m_failed = false;
    m_peerClosed = false;
    if (m_udp) {
        QUdpSocket *u = m_udp.data();
        m_udp = nullptr;
        u->disconnect(this);
        u->close();
        u->deleteLater();
    }
}

int SocketControl::ensureUdpBound()
{
    if (m_udp) return 0;
    auto *u = new QUdpSocket(this);
    // Exclusive: a port another program holds must fail with "address in use".
    if (!u->bind(QHostAddress::AnyIPv4, quint16(m_localPort), QAbstractSocket::DontShareAddress)) {
        const int n = SocketError::fromSocket(u->error(), errno).number();
        delete u;
        return n;
    }
    m_udp = u;
    connect(u, &QUdpSocket::readyRead, this, &SocketControl::onUdpReadyRead);
    return 0;
}

void SocketControl::onUdpReadyRead()
{
    // One DataArrival per datagram, each with its own sender.
    while (m_udp && m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram d = m_udp->receiveDatagram();
        if (!d.isValid() && d.data().isEmpty() && d.senderAddress().isNull()) continue;
        m_datagram = d.data();
        m_remoteHostIp = ipv4Text(d.senderAddress());
        m_remoteHostPort = d.senderPort();
        m_arrival =
            d.interfaceIndex() == 0 && d.destinationAddress().isNull()
                ? QString()
                : QString::number(d.interfaceIndex()) + u'/' + ipv4Text(d.destinationAddress());
        emit DataArrival(m_datagram.size());
    }
}

int SocketControl::SendData(const QByteArray &data)
{
    if (m_protocol == ProtocolUdp) {
        if (const int n = ensureUdpBound()) return n;
        const QHostAddress to(m_remoteHost);
        if (to.isNull() || m_remotePort <= 0 || m_remotePort > 65535)
            return kErrAddressNotAvailable;
        qint64 w = m_udp->writeDatagram(data, to, quint16(m_remotePort));
        int systemError = errno;
        if (w < 0 && to == QHostAddress(QHostAddress::Broadcast)) {
            w = broadcastOnEachInterface(data);
            systemError = errno;
        }
        if (w < 0) return SocketError::fromSocket(m_udp->error(), systemError).number();
        m_bytesSent += w;
        return 0;
    }
    if (State() != StateConnected) return kErrWrongState;
    const qint64 w = m_tcp->write(data);
    if (w < 0) return SocketError::fromSocket(m_tcp->error(), errno).number();
    m_tcp->flush();
    m_bytesSent += w;
    return 0;
}

int SocketControl::SendDataTo(const QByteArray &data, const QString &host, int port,
                              int interfaceIndex)
{
    if (m_protocol != ProtocolUdp) return kErrWrongState;
    if (const int n = ensureUdpBound()) return n;
    const QHostAddress to(host);
    if (to.isNull() || port <= 0 || port > 65535) return kErrAddressNotAvailable;
    QNetworkDatagram d(data, to, quint16(port));
    if (interfaceIndex > 0) d.setInterfaceIndex(uint(interfaceIndex));
    const qint64 w = m_udp->writeDatagram(d);
    const int systemError = errno;
    if (w < 0) return SocketError::fromSocket(m_udp->error(), systemError).number();
    m_bytesSent += w;
    return 0;
}

qint64 SocketControl::broadcastOnEachInterface(const QByteArray &data)
{
    // A PC on a LAN without a default route has no route for 255.255.255.255, so the system
    // refuses the plain send; naming the interface sends the same datagram out of each one.
    qint64 sent = -1;
    for (const NetworkAdapter &a : onePerInterface(broadcastAdapters())) {
        QNetworkDatagram d(data, QHostAddress(QHostAddress::Broadcast), quint16(m_remotePort));
        d.setInterfaceIndex(uint(a.index));
        const qint64 w = m_udp->writeDatagram(d);
        if (w >= 0) sent = w;
    }
    return sent;
}

int SocketControl::SendData(const QString &text)
{
    return SendData(text.toLocal8Bit());
}

QByteArray SocketControl::GetData()
{
    if (m_protocol == ProtocolUdp) return m_datagram;
    return m_tcp ? m_tcp->readAll() : QByteArray();
}

QString SocketControl::GetText()
{
    return QString::fromLocal8Bit(GetData());
}

SocketControl *SocketControl::clone(QObject *parent) const
{
    auto *c = new SocketControl(parent);
    c->setObjectName(objectName());
    c->m_protocol = m_protocol;
    c->m_remoteHost = m_remoteHost;
    c->m_remotePort = m_remotePort;
    c->m_localPort = m_localPort;
    for (const QByteArray &name : dynamicPropertyNames())
        c->setProperty(name.constData(), property(name.constData()));
    return c;
}

} // namespace platform
