// The module search: request to the own subnet, every reply but the own echo, once per module.
#include "ModuleSearch.h"

#include "discovery/AdapterTargets.h"
#include "platform/NetworkAdapters.h"
#include "platform/SocketControl.h"
#include "platform/UdpSearch.h"

namespace wifiio
{

FoundModule moduleFromRow(const QString &row)
{
    const QStringList fields = row.split(u',');
    FoundModule m;
    m.row = row;
    m.address = fields.value(0);
    m.mac = fields.value(1);
    m.name = fields.value(2);
    return m;
}

ModuleSearch::ModuleSearch(platform::SocketControl *socket, QObject *parent)
    : DeviceSearch(socket, parent)
{
    setTargetPort(kDiscoveryPort);
    setLocalPort(kDiscoveryPort);
    connect(udpSearch(), &platform::UdpSearch::datagram, this, &ModuleSearch::onDatagram);
}

ModuleSearch::~ModuleSearch() = default;

void ModuleSearch::setTargets(const QStringList &hosts)
{
    m_targets = hosts;
}

QStringList ModuleSearch::targets() const
{
    if (!m_targets.isEmpty()) return m_targets;
    if (!m_localIp.isEmpty()) {
        const QString target = discoveryTarget(m_localIp);
        return target.isEmpty() ? QStringList() : QStringList{target};
    }
    QStringList hosts;
    for (const platform::DatagramTarget &t : adapterTargets())
        if (!hosts.contains(t.host)) hosts.append(t.host);
    return hosts;
}

QList<platform::DatagramTarget> ModuleSearch::adapterTargets() const
{
    return discovery::moduleBroadcastTargets(platform::broadcastAdapters(), targetPort());
}

QString ModuleSearch::localIp() const
{
    return m_localIp;
}

platform::SocketError ModuleSearch::start()
{
    m_found.clear();
    m_seen.clear();
    // Without targets or an own address, each adapter's subnet broadcast goes out of that
    // adapter, also where two adapters share a subnet.
    const QList<platform::DatagramTarget> each = m_targets.isEmpty() && m_localIp.isEmpty()
                                                     ? adapterTargets()
                                                     : QList<platform::DatagramTarget>();
    const QStringList to = each.isEmpty() ? targets() : QStringList();
    if (each.isEmpty() && to.isEmpty()) {
        udpSearch()->stop();
        return platform::SocketError::AddressNotAvailable; // no own address: nothing to send to
    }
    udpSearch()->setDatagramTargets(each);
    udpSearch()->setTargets(to);
    return udpSearch()->start(discoveryRequest());
}

void ModuleSearch::onDatagram(const QByteArray &data, const QString &)
{
    // The socket listens on the port it sends to, so it hears its own request; the sender's
    // address plays no part, the row names the module.
    if (isOwnDiscoveryEcho(data)) return;
    // Read as the window reads its rows: text in the system's 8-bit code page.
    const FoundModule module = moduleFromRow(QString::fromLocal8Bit(data));
    emit replyReceived(module);
    if (m_seen.contains(module.address)) return;
    m_seen.insert(module.address);
    m_found.append(module);
    emit moduleFound(module);
}

} // namespace wifiio
