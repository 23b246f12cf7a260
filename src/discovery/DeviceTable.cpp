// The global DeviceTable.
#include "DeviceTable.h"

namespace discovery {

DeviceTableData &DeviceTable()
{
    static DeviceTableData table;
    return table;
}

} // namespace discovery
