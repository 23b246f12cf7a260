// Sockets, faults and traffic record shared by the simulated relay board and Wi-Fi IO module.
#include "Device.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace sim
{

// One accepted TCP connection with its input buffer and its queue of timed writes.
class Connection : public QObject
{
  public:
    struct Chunk {
        QByteArray bytes;
        qint64 due; // on Connection::clock
    };

    Connection(Device *owner, QTcpSocket *link) : QObject(owner), device(owner), socket(link)
    {
        socket->setParent(this);
        // Small replies must leave at once, not wait for the peer's ACK of the previous one.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        clock.start();
        pumpTimer.setSingleShot(true);
        flushTimer.setSingleShot(true);
        connect(&pumpTimer, &QTimer::timeout, this, [this] { pump(); });
        connect(&flushTimer, &QTimer::timeout, this,
                [this] { this->device->handleCommands(this, true); });
    }

    // Appends a reply to the write queue, applying the delay and split faults.
    void queueReply(const QByteArray &bytes, int delayMs, bool split, int gapMs)
    {
        qint64 due = clock.elapsed() + delayMs;
        if (split && bytes.size() >= 2) {
            const qsizetype half = bytes.size() / 2;
            out.append({bytes.left(half), due});
            out.append({bytes.mid(half), due + gapMs});
        } else {
            out.append({bytes, due});
        }
        pump();
    }

    void closeWhenSent()
    {
        closePending = true;
        pump();
    }

    void pump()
    {
        while (!out.isEmpty() && out.first().due <= clock.elapsed()) {
            const QByteArray bytes = out.takeFirst().bytes;
            if (socket->state() != QAbstractSocket::ConnectedState) continue;
            socket->write(bytes);
            socket->flush();
            emit device->replySent(bytes);
        }
        if (!out.isEmpty()) {
            pumpTimer.start(int(std::max<qint64>(0, out.first().due - clock.elapsed())));
        } else if (closePending) {
            closePending = false;
            socket->disconnectFromHost();
        }
    }

    Device *device;
    QTcpSocket *socket;
    QByteArray input;
    QByteArray held; // a reply waiting for its partner (coalesce fault)
    QList<Chunk> out;
    QTimer pumpTimer;
    QTimer flushTimer;
    QElapsedTimer clock;
    int commands = 0;
    bool closePending = false;
    bool gone = false;
};

bool waitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired()) return false;
        // Wake up at least every few ms to test the condition again; any event wakes us earlier.
        QEventLoop loop;
        QTimer::singleShot(int(std::min<qint64>(5, deadline.remainingTime())), &loop,
                           &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

Device::Device(QObject *parent) : QObject(parent) {}

Device::~Device()
{
    stop();
}

bool Device::start()
{
    if (m_running) return true;
    m_error.clear();
    if (!listenTcp() || (m_discoveryEnabled && !bindDiscovery())) {
        const QString error = m_error;
        stop();
        m_error = error;
        return false;
    }
    m_running = true;
    return true;
}

void Device::stop()
{
    for (const QPointer<Connection> &c : std::as_const(m_connections)) {
        if (c) {
            c->gone = true; // no disconnect signal from a device that is going away
            c->socket->abort();
            delete c.data();
        }
    }
    m_connections.clear();
    delete m_server;
    m_server = nullptr;
    delete m_listenSocket;
    m_listenSocket = nullptr;
    delete m_replySocket;
    m_replySocket = nullptr;
    m_running = false;
}

bool Device::listenTcp()
{
    // Listen even when refusing: that fixes the port number the refusal will be seen on.
    m_server = new QTcpServer(this);
    if (!m_server->listen(m_address, m_tcpPort)) {
        m_error = QStringLiteral("TCP %1:%2: %3")
                      .arg(m_address.toString())
                      .arg(m_tcpPort)
                      .arg(m_server->errorString());
        return false;
    }
    m_tcpPort = m_server->serverPort();
    connect(m_server, &QTcpServer::newConnection, this, &Device::acceptPending);
    if (m_connectMode == ConnectMode::Refuse) m_server->close();
    return true;
}

bool Device::bindDiscovery()
{
    // Several devices share the discovery port: each binds it with address sharing on the listen
    // address, so one broadcast datagram reaches every one of them. Replies leave from a second
    // socket bound to the device's own address, so each device answers from its own source.
    const auto mode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;
    const QHostAddress listen = discoveryListenAddress();
    m_listenSocket = new QUdpSocket(this);
    if (!m_listenSocket->bind(listen, m_discoveryPort, mode)) {
        m_error = QStringLiteral("UDP %1:%2: %3")
                      .arg(listen.toString())
                      .arg(m_discoveryPort)
                      .arg(m_listenSocket->errorString());
        return false;
    }
    m_discoveryPort = m_listenSocket->localPort();
    connect(m_listenSocket, &QUdpSocket::readyRead, this,
            [this] { readDiscovery(m_listenSocket); });

    if (m_address == listen) return true; // the one socket serves both roles
    m_replySocket = new QUdpSocket(this);
    // On the discovery port when possible, as a real device answers from it; this socket then
    // also receives requests sent straight to the device's address.
    if (!m_replySocket->bind(m_address, m_discoveryPort, mode) &&
        !m_replySocket->bind(m_address, 0)) {
        m_error =
            QStringLiteral("UDP %1: %2").arg(m_address.toString(), m_replySocket->errorString());
        return false;
    }
    connect(m_replySocket, &QUdpSocket::readyRead, this, [this] { readDiscovery(m_replySocket); });
    return true;
}

void Device::readDiscovery(QUdpSocket *socket)
{
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket->receiveDatagram();
        if (!d.isValid()) continue;
        const QByteArray data = d.data();
        const QHostAddress from = d.senderAddress();
        const quint16 port = quint16(d.senderPort());
        m_datagrams.append(data);
        emit datagramReceived(data, from, port);
        if (!isDiscoveryRequest(data)) continue;

        QByteArray reply = m_discoveryOverride ? *m_discoveryOverride : discoveryReply();
        if (!m_discoveryOverride && m_discoveryLength >= 0) {
            reply = reply.left(m_discoveryLength);
            reply.append(QByteArray(m_discoveryLength - reply.size(), '\0'));
        }
        QUdpSocket *out = m_replySocket ? m_replySocket : m_listenSocket;
        auto send = [this, out, reply, from, port] {
            for (int i = 0; i < m_discoveryReplyCount; ++i) {
                if (out->writeDatagram(reply, from, port) < 0)
                    emit note(QStringLiteral("discovery reply failed: ") + out->errorString());
                else
                    emit datagramSent(reply, from, port);
            }
        };
        // The socket is the context: a device stopped meanwhile sends nothing.
        if (m_replyDelayMs > 0)
            QTimer::singleShot(m_replyDelayMs, out, send);
        else
            send();
    }
}

QHostAddress Device::discoveryListenAddress() const
{
    if (!m_listenAddress.isNull()) return m_listenAddress;
    return m_address.isLoopback() ? QHostAddress(QStringLiteral("127.255.255.255"))
                                  : QHostAddress(QHostAddress::AnyIPv4);
}

void Device::setConnectMode(ConnectMode mode)
{
    m_connectMode = mode;
    if (!m_server) return;
    if (mode == ConnectMode::Refuse && m_server->isListening()) {
        m_server->close(); // connections already open stay open
    } else if (mode != ConnectMode::Refuse && !m_server->isListening()) {
        if (!m_server->listen(m_address, m_tcpPort))
            emit note(QStringLiteral("cannot listen again: ") + m_server->errorString());
    }
}

void Device::acceptPending()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *c = new Connection(this, socket);
        m_connections.append(c);
        ++m_accepted;
        connect(socket, &QTcpSocket::disconnected, c, [this, c] { connectionGone(c); });
        emit clientConnected(socket->peerAddress(), socket->peerPort());
        if (m_connectMode == ConnectMode::AcceptThenClose) {
            emit note(QStringLiteral("closing the connection just accepted"));
            socket->disconnectFromHost();
            continue;
        }
        const auto read = [this, c] {
            const QByteArray bytes = c->socket->readAll();
            m_receivedBytes += bytes.size();
            c->input.append(bytes);
            handleCommands(c, false);
        };
        connect(socket, &QTcpSocket::readyRead, c, read);
        if (socket->bytesAvailable() > 0) read();
    }
}

void Device::handleCommands(Connection *c, bool flush)
{
    c->flushTimer.stop();
    const QList<QByteArray> commands = takeCommands(c->input, flush);
    for (const QByteArray &command : commands) {
        if (c->gone || c->closePending) break;
        m_received.append(command);
        emit frameReceived(command);
        QByteArray reply = answer(command);
        if (m_connectMode == ConnectMode::Silent) {
            reply.clear();
        } else if (auto it = m_overrides.constFind(command); it != m_overrides.constEnd()) {
            reply = *it;
        } else if (m_allOverride) {
            reply = *m_allOverride;
        }
        if (!reply.isEmpty() && m_coalesceReplies) {
            if (c->held.isEmpty()) {
                c->held = reply;
                reply.clear();
            } else {
                reply.prepend(c->held);
                c->held.clear();
            }
        }
        if (!reply.isEmpty()) c->queueReply(reply, m_replyDelayMs, m_splitReplies, m_splitGapMs);
        if (m_closeAfter > 0 && ++c->commands >= m_closeAfter) {
            emit note(QStringLiteral("closing after %1 command(s)").arg(c->commands));
            c->closeWhenSent();
        }
    }
    if (!c->input.isEmpty() && !flush) c->flushTimer.start(m_flushAfterMs);
}

void Device::connectionGone(Connection *c)
{
    if (c->gone) return;
    c->gone = true;
    m_connections.removeAll(c);
    emit clientDisconnected();
    c->deleteLater();
}

int Device::openConnections() const
{
    int n = 0;
    for (const QPointer<Connection> &c : m_connections)
        if (c && !c->gone) ++n;
    return n;
}

void Device::dropConnections(bool reset)
{
    const auto connections = m_connections;
    for (const QPointer<Connection> &c : connections) {
        if (!c || c->gone) continue;
        c->out.clear();
#ifdef Q_OS_UNIX
        if (reset) {
            // A zero linger time makes the close send RST instead of FIN.
            const linger l{1, 0};
            ::setsockopt(int(c->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
#endif
        emit note(reset ? QStringLiteral("resetting the connection")
                        : QStringLiteral("closing the connection"));
        c->socket->abort();
        connectionGone(c); // abort() of a connected socket may or may not signal; do it once here
    }
}

void Device::sendRaw(const QByteArray &bytes)
{
    for (const QPointer<Connection> &c : std::as_const(m_connections))
        if (c && !c->gone) c->queueReply(bytes, 0, false, 0);
}

void Device::overrideReply(const QByteArray &command, const QByteArray &reply)
{
    m_overrides.insert(command, reply);
}

void Device::clearReplyOverrides()
{
    m_overrides.clear();
    m_allOverride.reset();
}

void Device::clearReceived()
{
    m_receivedBytes = 0;
    m_received.clear();
    m_datagrams.clear();
}

QHostAddress Device::advertisedAddress() const
{
    if (m_address != QHostAddress::AnyIPv4 && m_address != QHostAddress::Any) return m_address;
    // Bound to every address (a device alone in its own network namespace): name the first one
    // that is not loopback.
    for (const QHostAddress &a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a;
    return QHostAddress(QHostAddress::LocalHost);
}

bool Device::waitFor(const std::function<bool()> &cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired()) return false;
        // Any traffic of this device may make the condition true: test again after each.
        QEventLoop loop;
        const auto quit = [&loop] { loop.quit(); };
        connect(this, &Device::frameReceived, &loop, quit);
        connect(this, &Device::datagramReceived, &loop, quit);
        connect(this, &Device::clientConnected, &loop, quit);
        connect(this, &Device::clientDisconnected, &loop, quit);
        QTimer::singleShot(int(std::max<qint64>(0, deadline.remainingTime())), &loop, quit);
        loop.exec();
    }
    return true;
}

bool Device::waitForFrame(const QByteArray &frame, int timeoutMs)
{
    return waitFor([this, &frame] { return m_received.contains(frame); }, timeoutMs);
}

bool Device::waitForReceived(int count, int timeoutMs)
{
    return waitFor([this, count] { return m_received.size() >= count; }, timeoutMs);
}

bool Device::waitForDatagrams(int count, int timeoutMs)
{
    return waitFor([this, count] { return m_datagrams.size() >= count; }, timeoutMs);
}

bool Device::waitForConnection(int count, int timeoutMs)
{
    return waitFor([this, count] { return m_accepted >= count; }, timeoutMs);
}

bool Device::waitForDisconnected(int timeoutMs)
{
    return waitFor([this] { return openConnections() == 0; }, timeoutMs);
}

} // namespace sim
