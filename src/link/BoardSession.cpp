// One board's link: connect, poll, never-blocking send, errors, framing and the board's state.
#include "BoardSession.h"

#include "platform/SocketControl.h"

namespace boardlink
{

using platform::SocketControl;

QList<bool> BoardState::relayList() const
{
    QList<bool> list;
    const int count = std::min(relayCount.value_or(kRelayCount), kRelayCount);
    for (int n = 0; n < count; ++n)
        list.append(relays[std::size_t(n)].value_or(false));
    return list;
}

BoardSession::BoardSession(SocketControl *socket, QObject *parent)
    : QObject(parent), m_socket(socket ? socket : new SocketControl(this))
{
    m_wait.setSingleShot(true);
    m_wait.setTimerType(Qt::PreciseTimer);
    connect(&m_wait, &QTimer::timeout, this, [this] {
        dropExpired();
        armWait();
    });
    m_tail.setSingleShot(true);
    m_tail.setInterval(kStreamTailMs);
    connect(&m_tail, &QTimer::timeout, this, [this] {
        const QByteArray rest = m_stream.flush();
        if (!rest.isEmpty()) applyReply(decodeReply(rest), rest);
    });
    m_poll.setInterval(m_pollMs);
    connect(&m_poll, &QTimer::timeout, this, &BoardSession::pollTick);

    SocketControl *s = m_socket;
    connect(s, &SocketControl::DataArrival, this, &BoardSession::onDataArrival);
    connect(s, &SocketControl::Error, this, &BoardSession::onError);
    connect(s, &SocketControl::Connected, this, &BoardSession::onConnected);
    connect(s, &SocketControl::PeerClosed, this, &BoardSession::onPeerClosed);
}

BoardSession::~BoardSession() = default;

void BoardSession::setEndpoint(const QString &host, quint16 port)
{
    m_host = host;
    m_port = port;
}

QString BoardSession::endpointText() const
{
    return m_host + u':' + QString::number(m_port);
}

void BoardSession::setPollInterval(int ms)
{
    m_pollMs = ms;
    if (ms <= 0)
        m_poll.stop();
    else
        m_poll.setInterval(ms);
}

void BoardSession::startPolling()
{
    m_countAsked = false;
    if (m_pollMs > 0) m_poll.start(m_pollMs);
}

void BoardSession::stopPolling()
{
    m_poll.stop();
}

void BoardSession::pollTick()
{
    // The relay count once, then the relays on every later tick.
    if (!m_countAsked) {
        m_countAsked = true;
        send(countQueryFrame());
    } else {
        send(statusQueryFrame());
    }
}

bool BoardSession::isLinkUp() const
{
    return m_socket && m_socket->State() == SocketControl::StateConnected;
}

void BoardSession::connectToBoard()
{
    SocketControl *s = m_socket;
    if (!s || s->State() == SocketControl::StateConnected) return;
    s->setProtocol(SocketControl::ProtocolTcp);
    // Without an endpoint of its own the session uses the one the socket was given.
    if (!m_host.isEmpty()) {
        s->setRemoteHost(m_host);
        s->setRemotePort(m_port);
    }
    // An attempt under way goes on; after a refusal, an error or a close a new one starts.
    s->Connect();
}

void BoardSession::disconnectFromBoard()
{
    m_wait.stop();
    for (const Pending &p : std::exchange(m_pending, {})) {
        ++m_dropped;
        emit frameDropped(p.frame);
    }
    m_tail.stop();
    m_stream.clear();
    if (m_socket) m_socket->Close();
    setLinkUp(false);
}

void BoardSession::reconnect()
{
    disconnectFromBoard();
    connectToBoard();
}

void BoardSession::send(const QByteArray &frame)
{
    SocketControl *s = m_socket;
    if (!s) return;
    dropExpired();
    if (s->State() == SocketControl::StateConnected) {
        // Frames that waited for this link go first, so the board sees them in order.
        sendPending();
        sendNow(frame);
        return;
    }
    if (m_host.isEmpty() && s->RemoteHost().isEmpty()) {
        // No board to connect to: the frame is lost at once, without a connection error.
        ++m_dropped;
        emit frameDropped(frame);
        return;
    }
    connectToBoard();
    m_pending.append({frame, QDeadlineTimer(m_connectWaitMs, Qt::PreciseTimer)});
    armWait();
}

void BoardSession::sendNow(const QByteArray &frame)
{
    // A send the socket refuses loses the frame.
    if (m_socket && m_socket->SendData(frame) == 0) {
        ++m_sent;
        emit frameSent(frame);
    } else {
        ++m_dropped;
        emit frameDropped(frame);
    }
}

void BoardSession::sendPending()
{
    dropExpired();
    m_wait.stop();
    for (const Pending &p : std::exchange(m_pending, {}))
        sendNow(p.frame);
}

void BoardSession::dropExpired()
{
    // Deadlines grow along the queue, so the expired frames are at its front.
    while (!m_pending.isEmpty() && m_pending.first().deadline.hasExpired()) {
        const QByteArray frame = m_pending.takeFirst().frame;
        ++m_dropped;
        emit frameDropped(frame);
    }
}

void BoardSession::armWait()
{
    if (m_pending.isEmpty()) {
        m_wait.stop();
        return;
    }
    m_wait.start(int(std::max<qint64>(0, m_pending.first().deadline.remainingTime())));
}

void BoardSession::onConnected()
{
    if (!isLinkUp()) return;
    m_lastError = {};
    m_stream.clear();
    setLinkUp(true);
    sendPending();
}

void BoardSession::onError(int number)
{
    m_lastError = platform::SocketError::fromNumber(number);
    setLinkUp(false);
    emit errorOccurred(m_lastError);
}

void BoardSession::onPeerClosed()
{
    setLinkUp(false);
}

void BoardSession::setLinkUp(bool up)
{
    if (up == m_linkUp) return;
    m_linkUp = up;
    emit linkChanged(up);
}

void BoardSession::onDataArrival()
{
    if (m_socket) handleArrival(m_socket->GetData());
}

void BoardSession::handleArrival(const QByteArray &block)
{
    emit rawArrival(block);
    if (m_framing == Framing::PerArrival) {
        applyReply(decodeReply(block), block);
        return;
    }
    m_tail.stop();
    const QList<QByteArray> replies = m_stream.feed(block);
    for (const QByteArray &bytes : replies)
        applyReply(decodeReply(bytes), bytes);
    if (!m_stream.pending().isEmpty()) m_tail.start();
}

void BoardSession::resetState()
{
    m_state = BoardState{};
}

void BoardSession::applyReply(const Reply &reply, const QByteArray &bytes)
{
    const ReplyEffect e = effectOf(reply);
    bool relaysMoved = false;
    for (const auto &[relay, on] : e.relays) {
        std::optional<bool> &known = m_state.relays[std::size_t(relay - kFirstRelay)];
        if (known == on) continue;
        known = on;
        relaysMoved = true;
        emit relayChanged(relay, on);
    }
    if (relaysMoved) emit relaysChanged();
    if (e.normal && m_state.normal != e.normal) {
        m_state.normal = e.normal;
        emit normalChanged(*e.normal);
    }
    if (e.bypass && m_state.bypass != e.bypass) {
        m_state.bypass = e.bypass;
        emit bypassChanged(*e.bypass);
    }
    if (e.volts && m_state.volts != int(*e.volts)) {
        m_state.volts = int(*e.volts);
        emit voltageChanged(int(*e.volts));
    }
    if (e.relayCount && (*e.relayCount < kFirstRelay || *e.relayCount > kRelayCount)) {
        // No board has more relays than a panel shows, nor none: such a count is noise on the
        // line, not a new model. The panels still show what FE says (up to twelve images).
        emit badReply(
            bytes,
            QStringLiteral("relay count %1 is not 1 to %2").arg(*e.relayCount).arg(kRelayCount));
    } else if (e.relayCount && m_state.relayCount != int(*e.relayCount)) {
        m_state.relayCount = int(*e.relayCount);
        emit relayCountChanged(int(*e.relayCount));
    }
    emit replyReceived(reply, bytes);
}

} // namespace boardlink
