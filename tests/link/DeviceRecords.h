// Test fixture: a DeviceTable record for a simulated board, as discovery would make it.
#pragma once

#include "discovery/DeviceTable.h"

#include <QString>

namespace testfixtures
{

// Appends to the window's table a record with the board's address and TCP port and twelve relays;
// returns its index.
inline int addRelayDevice(discovery::DeviceTableData &table, const QString &ip, quint16 port,
                          const QString &name)
{
    discovery::DeviceRecord r;
    r.Ip = ip;
    r.Name = name;
    r.Port = qint16(port);
    r.RelayCount = 12;
    return table.append(r);
}

} // namespace testfixtures
