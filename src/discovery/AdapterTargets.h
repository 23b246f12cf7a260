// The datagrams a search sends out of this computer's adapters: the board search's limited
// broadcast once per adapter, the Wi-Fi IO search's subnet broadcast once per adapter subnet.
#pragma once

#include "SearchTargets.h"
#include "platform/NetworkAdapters.h"

namespace discovery
{

// host (the limited broadcast) out of each adapter, one datagram per interface.
QList<SearchTarget> adapterBroadcastTargets(const QList<platform::NetworkAdapter> &adapters,
                                            const QString &host, int port);
// Each adapter's own subnet broadcast (a.b.c.255 on a /24), one datagram per distinct subnet.
QList<SearchTarget> moduleBroadcastTargets(const QList<platform::NetworkAdapter> &adapters,
                                           int port);

} // namespace discovery
