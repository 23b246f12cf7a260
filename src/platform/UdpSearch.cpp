// A UDP search on the platform's socket control: bind with a fallback port, send, listen, time.
#include "UdpSearch.h"

#include "NetworkAdapters.h"
#include "PacedSender.h"
#include "SocketControl.h"

namespace platform
{

UdpSearch::UdpSearch(SocketControl *socket, QObject *parent)
    : QObject(parent), m_socket(socket ? socket : new SocketControl(this))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_running = false;
        emit finished();
    });
    connect(m_socket, &SocketControl::DataArrival, this, &UdpSearch::onArrival);
    m_pacer = new PacedSender(this);
    connect(m_pacer, &PacedSender::finished, this, [this] {
        startTimeLimit();
        emit sendingFinished();
    });
}

bool UdpSearch::isSending() const
{
    return m_pacer->isRunning();
}

void UdpSearch::startTimeLimit()
{
    if (m_running && m_timeoutMs > 0) m_timer.start(m_timeoutMs);
}

UdpSearch::~UdpSearch() = default;

SocketError UdpSearch::start(const QByteArray &request)
{
    stop();
    SocketControl *s = m_socket;
    if (!s) return SocketError::WrongState;
    s->setProtocol(SocketControl::ProtocolUdp);
    s->setLocalPort(m_localPort);
    int error = sendRequest(request);
    if (error == kErrAddressInUse && m_fallback && m_localPort != 0) {
        // A window holds the port: send from any free one. A board that answers to the search
        // port whatever the request's source is then not heard, so people are told.
        s->Close();
        s->setLocalPort(0);
        error = sendRequest(request);
        if (error == 0)
            emit note(QStringLiteral("local port %1 is in use; searching from port %2 instead, so "
                                     "devices that answer only to port %1 are not heard")
                          .arg(m_localPort)
                          .arg(s->BoundPort()));
        s->setLocalPort(m_localPort);
    }
    if (error != 0) {
        s->Close();
        return SocketError::fromNumber(error);
    }
    m_boundPort = s->BoundPort();
    m_running = true;
    m_listening = true;
    m_filter.reset();
    if (!m_pacer->isRunning()) startTimeLimit();
    return {};
}

int UdpSearch::sendRequest(const QByteArray &request)
{
    // Every target gets the same request from the one bound socket, so all replies come back
    // to it. The limited broadcast leaves by the default route's adapter only, so it is sent
    // out of each adapter by name. The search fails only when no target could be sent to.
    m_sentTo = m_datagramTargets;
    QList<NetworkAdapter> adapters;
    bool adaptersRead = false;
    for (const QString &host : m_datagramTargets.isEmpty() ? m_targets : QStringList()) {
        if (QHostAddress(host) == QHostAddress(QHostAddress::Broadcast)) {
            if (!adaptersRead) adapters = broadcastAdapters();
            adaptersRead = true;
            const QList<DatagramTarget> each = broadcastTargets(adapters, host, m_targetPort);
            if (!each.isEmpty()) {
                m_sentTo += each;
                continue;
            }
        }
        m_sentTo.append(DatagramTarget{host, m_targetPort, 0, {}, {}});
    }
    if (m_paceMs > 0)
        return m_pacer->start(
            m_sentTo, [this, request](const DatagramTarget &t) { return sendOne(request, t); },
            m_paceMs);

    int firstError = 0;
    int sent = 0;
    for (const DatagramTarget &t : std::as_const(m_sentTo)) {
        const int error = sendOne(request, t);
        if (error == 0) {
            ++sent;
            continue;
        }
        if (error == kErrAddressInUse) return error; // the bind itself failed
        if (firstError == 0) firstError = error;
    }
    if (sent > 0) return 0;
    return firstError != 0 ? firstError : kErrAddressNotAvailable;
}

int UdpSearch::sendOne(const QByteArray &request, const DatagramTarget &t)
{
    SocketControl *s = m_socket;
    s->setRemoteHost(t.host);
    s->setRemotePort(t.port);
    const int error = t.interfaceIndex > 0
                          ? s->SendDataTo(request, t.host, t.port, t.interfaceIndex)
                          : s->SendData(request);
    if (error != 0 && error != kErrAddressInUse)
        emit note(QStringLiteral("%1:%2%3: %4")
                      .arg(t.host)
                      .arg(t.port)
                      .arg(t.adapterName.isEmpty() ? QString() : u' ' + t.adapterName)
                      .arg(SocketError::fromNumber(error).errorString()));
    return error;
}

void UdpSearch::stop()
{
    m_pacer->stop();
    m_timer.stop();
    m_running = false;
    m_listening = false;
    if (m_socket) m_socket->Close();
}

void UdpSearch::onArrival()
{
    // Replies after the time limit are still read, as the windows list them; stop() ends that.
    if (!m_listening || !m_socket) return;
    // A device heard through two adapters of this computer counts once.
    if (!m_filter.accept(m_socket->RemoteHostIP(), m_socket->ArrivalPoint())) return;
    emit datagram(m_socket->GetData(), m_socket->RemoteHostIP());
}

} // namespace platform
