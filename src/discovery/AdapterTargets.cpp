// Search targets from the adapter list.
#include "AdapterTargets.h"

#include <algorithm>

namespace discovery
{

QList<SearchTarget> moduleBroadcastTargets(const QList<platform::NetworkAdapter> &adapters,
                                           int port)
{
    QList<SearchTarget> out;
    for (const platform::NetworkAdapter &a : adapters) {
        std::optional<quint32> broadcast;
        if (!a.broadcast.isNull()) broadcast = a.broadcast.toIPv4Address();
        const QString host =
            moduleSearchBroadcast(a.address.toIPv4Address(), a.prefixLength, broadcast);
        const bool seen = std::any_of(out.cbegin(), out.cend(), [&](const SearchTarget &t) {
            return t.host == host && t.interfaceIndex == a.index;
        });
        if (!seen) out.append(SearchTarget{host, port, a.index, a.name, a.address.toString()});
    }
    return out;
}

} // namespace discovery
