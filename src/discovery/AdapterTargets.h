// The datagrams the Wi-Fi IO search sends out of this computer's adapters: each adapter's
// subnet broadcast once (the board search's limited broadcast is platform::broadcastTargets).
#pragma once

#include "SearchTargets.h"
#include "platform/NetworkAdapters.h"

namespace discovery
{

// Each adapter's own subnet broadcast (a.b.c.255 on a /24), one datagram per distinct subnet.
QList<SearchTarget> moduleBroadcastTargets(const QList<platform::NetworkAdapter> &adapters,
                                           int port);

} // namespace discovery
