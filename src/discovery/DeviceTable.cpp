// DeviceTable: finding a device's record.
#include "DeviceTable.h"

namespace discovery
{

int DeviceTableData::findDevice(const QString &ip, const QString &name,
                                const QString &version) const
{
    // Starts at 1 to pass over the blank record; Discovery::recordFor likewise takes only an index
    // above 0 as a match.
    for (int i = 1; i < m_records.size(); ++i) {
        const DeviceRecord &r = m_records.at(i);
        if (r.Ip == ip && r.Name == name && r.Version == version) return i;
    }
    return -1;
}

} // namespace discovery
