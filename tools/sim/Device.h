// Common base of the simulated devices: TCP server, UDP discovery responder, faults, traffic
// record.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QTcpServer;
class QUdpSocket;

namespace sim
{

class Connection;

// What the device does with an incoming TCP connection.
enum class ConnectMode {
    Accept,          // serve the protocol
    Refuse,          // nothing listens on the port: the client's connect is reset (refused)
    AcceptThenClose, // accept, then close at once without reading
    Silent,          // accept and record every command, never answer
};

// Spins the event loop until cond() holds or timeoutMs has passed; returns cond().
bool waitUntil(const std::function<bool()> &cond, int timeoutMs);

// A device on the network as the program sees it. Subclasses give the command framing, the
// answers and the discovery exchange; everything about sockets, faults and observation is here.
// Every endpoint is a setting so that tests run on 127.0.0.x with ephemeral ports.
class Device : public QObject
{
    Q_OBJECT

  public:
    ~Device() override;

    // --- Endpoints (set before start(); a running device keeps its sockets) ---
    // Own address: the TCP server listens on it and discovery replies leave from it.
    void setAddress(const QHostAddress &address) { m_address = address; }
    QHostAddress address() const { return m_address; }
    void setTcpPort(quint16 port) { m_tcpPort = port; }             // 0 = ephemeral
    quint16 tcpPort() const { return m_tcpPort; }                   // the actual port once started
    void setDiscoveryPort(quint16 port) { m_discoveryPort = port; } // 0 = ephemeral
    quint16 discoveryPort() const { return m_discoveryPort; }       // actual once started
    // Where discovery requests are received (shared with other devices on the same port). Unset,
    // it is the loopback broadcast 127.255.255.255 for a device on a 127.x.x.x address and every
    // address (0.0.0.0) otherwise: on loopback, a searcher bound to the same port on every address
    // then gets the replies to it instead of a device that listens there too.
    void setDiscoveryListenAddress(const QHostAddress &a) { m_listenAddress = a; }
    QHostAddress discoveryListenAddress() const;
    void setDiscoveryEnabled(bool on) { m_discoveryEnabled = on; }

    bool start(); // false on a bind/listen failure, see errorString()
    void stop();
    bool isRunning() const { return m_running; }
    QString errorString() const { return m_error; }

    // Short name used in log lines of the program.
    virtual QString label() const = 0;
    // How the program prints a command or reply of this device (hex for boards, text for modules).
    virtual QString format(const QByteArray &bytes) const = 0;

    // --- Faults: each one is a setting and can change while running ---
    void setConnectMode(ConnectMode mode);
    ConnectMode connectMode() const { return m_connectMode; }
    void setReplyDelay(int ms) { m_replyDelayMs = ms; } // TCP replies and discovery replies
    // Each reply of two or more bytes goes out in two writes, the second splitGapMs (default 100)
    // after the first, so that the client reads two blocks.
    void setSplitReplies(bool on) { m_splitReplies = on; }
    void setSplitGap(int ms) { m_splitGapMs = ms; }
    // Replies are held back and written in pairs: the answer to one command goes out in the same
    // write as the answer to the next command.
    void setCoalesceReplies(bool on) { m_coalesceReplies = on; }
    // The command still acts on the device; only the bytes sent back change. An empty reply
    // means "no answer". A per-command override wins over overrideAllReplies().
    void overrideReply(const QByteArray &command, const QByteArray &reply);
    void overrideAllReplies(const QByteArray &reply) { m_allOverride = reply; }
    void clearReplyOverrides();
    // After answering the n-th command of a connection, close that connection (0 = never).
    void setCloseAfterCommands(int n) { m_closeAfter = n; }
    // Discovery: how many replies per request (0 = silent, 2 = twice), a replacement datagram
    // (garbage), and a length the normal reply is cut or zero-padded to (-1 = its own length).
    void setDiscoveryReplyCount(int n) { m_discoveryReplyCount = n; }
    void setDiscoveryReplyOverride(const QByteArray &datagram) { m_discoveryOverride = datagram; }
    void clearDiscoveryReplyOverride() { m_discoveryOverride.reset(); }
    void setDiscoveryReplyLength(int length) { m_discoveryLength = length; }
    // Bytes that end in the middle of a command are taken as they are after this long without
    // more input (modules only; a board waits for the rest of a frame for ever).
    void setIncompleteCommandTimeout(int ms) { m_flushAfterMs = ms; }
    // Closes every open connection now (FIN; with reset = true the peer gets RST).
    void dropConnections(bool reset = false);
    // Writes bytes to every open connection now, outside any command/answer exchange.
    void sendRaw(const QByteArray &bytes);

    // --- Observation ---
    QList<QByteArray> received() const { return m_received; } // commands, in arrival order
    QList<QByteArray> receivedDatagrams() const { return m_datagrams; }
    qint64 receivedBytes() const { return m_receivedBytes; } // TCP bytes read, all connections
    int connectionCount() const { return m_accepted; }       // connections accepted since start()
    int openConnections() const;
    void clearReceived();

    // Each returns true as soon as its condition holds (also if it already held), false after
    // timeoutMs. They spin the event loop, so the program under test keeps running meanwhile.
    bool waitForFrame(const QByteArray &frame, int timeoutMs = 5000); // any received() equal
    bool waitForReceived(int count, int timeoutMs = 5000);            // received().size() >= count
    bool waitForDatagrams(int count, int timeoutMs = 5000);
    bool waitForConnection(int count = 1, int timeoutMs = 5000); // connectionCount() >= count
    bool waitForDisconnected(int timeoutMs = 5000);              // openConnections() == 0

  signals:
    void frameReceived(const QByteArray &frame);
    void replySent(const QByteArray &bytes); // one per socket write
    void datagramReceived(const QByteArray &data, const QHostAddress &from, quint16 port);
    void datagramSent(const QByteArray &data, const QHostAddress &to, quint16 port);
    void clientConnected(const QHostAddress &peer, quint16 port);
    void clientDisconnected();
    void note(const QString &text); // a fault acting, a socket error: for people reading the log

  protected:
    explicit Device(QObject *parent);

    // Takes the complete commands off the front of a connection's input buffer. flush is set
    // when no more bytes came for a while: a subclass may then take an incomplete tail as is.
    virtual QList<QByteArray> takeCommands(QByteArray &buffer, bool flush) = 0;
    // Acts on one command and returns the device's own answer (empty: none).
    virtual QByteArray answer(const QByteArray &command) = 0;
    virtual bool isDiscoveryRequest(const QByteArray &datagram) const = 0;
    virtual QByteArray discoveryReply() const = 0;
    // The address the device tells others it has (its own one, or a guess when bound to any).
    QHostAddress advertisedAddress() const;

  private:
    friend class Connection;

    bool listenTcp();
    bool bindDiscovery();
    void acceptPending();
    void readDiscovery(QUdpSocket *socket);
    void handleCommands(Connection *c, bool flush);
    void connectionGone(Connection *c);
    bool waitFor(const std::function<bool()> &cond, int timeoutMs);

    QHostAddress m_address{QStringLiteral("127.0.0.2")};
    QHostAddress m_listenAddress; // null: chosen from m_address
    quint16 m_tcpPort = 0;
    quint16 m_discoveryPort = 0;
    bool m_discoveryEnabled = true;
    bool m_running = false;
    QString m_error;

    QTcpServer *m_server = nullptr;
    QUdpSocket *m_listenSocket = nullptr; // receives requests sent to the shared port
    QUdpSocket *m_replySocket = nullptr;  // bound to the own address: replies leave from it
    QList<QPointer<Connection>> m_connections;

    ConnectMode m_connectMode = ConnectMode::Accept;
    int m_replyDelayMs = 0;
    bool m_splitReplies = false;
    int m_splitGapMs = 100;
    bool m_coalesceReplies = false;
    QHash<QByteArray, QByteArray> m_overrides;
    std::optional<QByteArray> m_allOverride;
    int m_closeAfter = 0;
    int m_discoveryReplyCount = 1;
    std::optional<QByteArray> m_discoveryOverride;
    int m_discoveryLength = -1;
    int m_flushAfterMs = 100;

    QList<QByteArray> m_received;
    QList<QByteArray> m_datagrams;
    qint64 m_receivedBytes = 0;
    int m_accepted = 0;
};

} // namespace sim
