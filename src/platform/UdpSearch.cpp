// A UDP search on the platform's socket control: bind with a fallback port, send, listen, time.
#include "UdpSearch.h"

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
}

UdpSearch::~UdpSearch() = default;

int UdpSearch::start(const QByteArray &request)
{
    stop();
    SocketControl *s = m_socket;
    if (!s) return kErrWrongState;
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
        return error;
    }
    m_boundPort = s->BoundPort();
    m_running = true;
    m_listening = true;
    if (m_timeoutMs > 0) m_timer.start(m_timeoutMs);
    return 0;
}

int UdpSearch::sendRequest(const QByteArray &request)
{
    // Every target gets the same request from the one bound socket, so all replies come back
    // to it. The search fails only when no target could be sent to.
    SocketControl *s = m_socket;
    int firstError = 0;
    int sent = 0;
    for (const QString &host : std::as_const(m_targets)) {
        s->setRemoteHost(host);
        s->setRemotePort(m_targetPort);
        const int error = s->SendData(request);
        if (error == 0) {
            ++sent;
            continue;
        }
        if (error == kErrAddressInUse) return error; // the bind itself failed
        if (firstError == 0) firstError = error;
        emit note(QStringLiteral("%1:%2: %3")
                      .arg(host)
                      .arg(m_targetPort)
                      .arg(winsockErrorDescription(error).toLower()));
    }
    if (sent > 0) return 0;
    return firstError != 0 ? firstError : kErrAddressNotAvailable;
}

void UdpSearch::stop()
{
    m_timer.stop();
    m_running = false;
    m_listening = false;
    if (m_socket) m_socket->Close();
}

void UdpSearch::onArrival()
{
    // Replies after the time limit are still read, as the windows list them; stop() ends that.
    if (!m_listening || !m_socket) return;
    emit datagram(m_socket->GetData(), m_socket->RemoteHostIP());
}

} // namespace platform
