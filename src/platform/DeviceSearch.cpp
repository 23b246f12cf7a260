// The shared part of the device searches: everything passed through to the one UdpSearch.
#include "DeviceSearch.h"

#include "UdpSearch.h"

namespace platform
{

// Forwards to one search object made in the constructor and keeps no copy of any setting, so a
// getter reads back whatever that object holds. Calls go down to it directly, and its signals come
// back up as this object's own.
DeviceSearch::DeviceSearch(SocketControl *socket, QObject *parent)
    : QObject(parent), m_search(new UdpSearch(socket, this))
{
    // Signal connected to signal: the end of the search reaches this object's listeners with no
    // slot in between.
    connect(m_search, &UdpSearch::finished, this, &DeviceSearch::finished);
    connect(m_search, &UdpSearch::sendingFinished, this, &DeviceSearch::sendingFinished);
    connect(m_search, &UdpSearch::note, this, &DeviceSearch::note);
}

DeviceSearch::~DeviceSearch() = default;

void DeviceSearch::setTargetPort(int port)
{
    m_search->setTargetPort(port);
}
int DeviceSearch::targetPort() const
{
    return m_search->targetPort();
}
void DeviceSearch::setLocalPort(int port)
{
    m_search->setLocalPort(port);
}
int DeviceSearch::localPort() const
{
    return m_search->localPort();
}
void DeviceSearch::setLocalPortFallback(bool on)
{
    m_search->setLocalPortFallback(on);
}
void DeviceSearch::setTimeout(int ms)
{
    m_search->setTimeout(ms);
}
int DeviceSearch::timeout() const
{
    return m_search->timeout();
}
void DeviceSearch::setPace(int ms)
{
    m_search->setPace(ms);
}
bool DeviceSearch::isSending() const
{
    return m_search->isSending();
}
// Returned by value, so a list the caller keeps does not change when another search runs.
QList<DatagramTarget> DeviceSearch::sentTo() const
{
    return m_search->sentTo();
}
void DeviceSearch::stop()
{
    m_search->stop();
}
bool DeviceSearch::isRunning() const
{
    return m_search->isRunning();
}
int DeviceSearch::boundPort() const
{
    return m_search->boundPort();
}

} // namespace platform
