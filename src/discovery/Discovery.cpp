// Search, replies and the device list commands.
#include "Discovery.h"
#include "DeviceTable.h"

#include "platform/Controls.h"
#include "platform/SocketControl.h"

namespace discovery {

Discovery::Discovery(const DeviceListControls &controls, SearchEndpoints endpoints,
                     std::function<void(const QString &, int)> appendLog, QObject *parent)
    : QObject(parent), m_c(controls), m_endpoints(std::move(endpoints)),
      m_appendLog(std::move(appendLog))
{
}

void Discovery::Command_search_Click() {}

int Discovery::recordForRow(int row) const
{
    return row >= 0 && row < m_rowRecords.size() ? m_rowRecords[row] : -1;
}

void Discovery::Winsock_DataArrival() {}
void Discovery::Timer1_Timer() {}
void Discovery::openPage() {}
void Discovery::Label2_Click() {}

} // namespace discovery
