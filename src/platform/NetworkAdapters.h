// This computer's IPv4 network adapters as the searches see them: every interface that is up,
// running and broadcast-capable, with its address, netmask and broadcast address.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QString>

#include "SearchDatagrams.h"

namespace platform
{

struct NetworkAdapter {
    QString name;         // the system's interface name, "eth0"
    int index = 0;        // the system's interface index, for sending out of this adapter
    QHostAddress address; // IPv4
    QHostAddress netmask;
    QHostAddress broadcast; // as the system has it; null when it has none
    int prefixLength = 0;
};

// One row per IPv4 address of every interface that is up, running, can broadcast and is not
// loopback, in the system's order. Read afresh at each call: adapters come and go.
QList<NetworkAdapter> broadcastAdapters();

// The same rows, one per interface: the first address of each.
QList<NetworkAdapter> onePerInterface(const QList<NetworkAdapter> &adapters);

// `host` (the limited broadcast) out of each adapter: one datagram per interface.
QList<DatagramTarget> broadcastTargets(const QList<NetworkAdapter> &adapters, const QString &host,
                                       int port);

// Every IPv4 address of this computer, loopback included, as dotted text.
QSet<QString> ownIpv4Addresses();

} // namespace platform
