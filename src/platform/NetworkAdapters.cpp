// The adapter list from the system's interface table.
#include "NetworkAdapters.h"

#include <QNetworkInterface>

#include <algorithm>

namespace platform
{

// Reads the interface table afresh on each call and yields one entry per IPv4 address, so an
// interface with two addresses appears twice. Sending needs one datagram per interface, so the
// target list is built from entries reduced by interface index. The set of own addresses is
// gathered separately, without the adapter filter.
QList<NetworkAdapter> broadcastAdapters()
{
    QList<NetworkAdapter> adapters;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &nif : interfaces) {
        const auto f = nif.flags();
        // Up alone is not enough: an interface can be up with its cable unplugged, and then it is
        // not running.
        if (!(f & QNetworkInterface::IsUp) || !(f & QNetworkInterface::IsRunning) ||
            !(f & QNetworkInterface::CanBroadcast) || (f & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &e : nif.addressEntries()) {
            // IPv6 has no broadcast.
            if (e.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
            NetworkAdapter a;
            a.name = nif.name();
            a.index = nif.index();
            a.address = e.ip();
            a.netmask = e.netmask();
            a.broadcast = e.broadcast();
            a.prefixLength = e.prefixLength();
            adapters.append(a);
        }
    }
    return adapters;
}

// Keeps the first entry of each index in the given order: indexes 2, 2, 3 become 2, 3, with the
// first address of 2.
QList<NetworkAdapter> onePerInterface(const QList<NetworkAdapter> &adapters)
{
    QList<NetworkAdapter> out;
    for (const NetworkAdapter &a : adapters) {
        const bool seen = std::any_of(out.cbegin(), out.cend(),
                                      [&](const NetworkAdapter &o) { return o.index == a.index; });
        if (!seen) out.append(a);
    }
    return out;
}

// Host and port are the same in every target; only the interface and its address differ. No
// adapters give an empty list.
QList<DatagramTarget> broadcastTargets(const QList<NetworkAdapter> &adapters, const QString &host,
                                       int port)
{
    QList<DatagramTarget> out;
    for (const NetworkAdapter &a : onePerInterface(adapters))
        out.append(DatagramTarget{host, port, a.index, a.name, a.address.toString()});
    return out;
}

QSet<QString> ownIpv4Addresses()
{
    QSet<QString> own;
    const auto all = QNetworkInterface::allAddresses();
    for (const QHostAddress &a : all)
        if (a.protocol() == QAbstractSocket::IPv4Protocol) own.insert(a.toString());
    return own;
}

} // namespace platform
