// DeviceTable: the relay controllers found by discovery, one DeviceRecord per accepted reply.
// The panel opened for a record has the record's index as its panel index.
#pragma once

#include <QList>
#include <QString>

namespace discovery {

struct DeviceRecord {
    QString Ip;      // dotted IPv4 text
    QString Name;
    QString Version; // decimal text, empty when the reply carried none
    qint16 Port = 0;
    qint16 RelayCount = 0;
};

// Global, alive as long as the program; created by the network-controller window's start with
// one blank record at index 0 and only appended to afterwards.
class DeviceTableData
{
public:
    void reset() { m_records = {DeviceRecord{}}; }
    int size() const { return int(m_records.size()); }
    bool contains(int i) const { return i >= 0 && i < m_records.size(); }
    DeviceRecord &operator[](int i) { return m_records[i]; }
    const DeviceRecord &at(int i) const { return m_records.at(i); }
    // Appends a record and returns its index.
    int append(const DeviceRecord &r)
    {
        m_records.append(r);
        return int(m_records.size()) - 1;
    }

private:
    QList<DeviceRecord> m_records{DeviceRecord{}};
};

DeviceTableData &DeviceTable();

} // namespace discovery
