// DeviceTable: the relay controllers found by discovery, one DeviceRecord per device.
// The panel opened for a record has the record's index as its panel index. The
// network-controller window owns the table and hands it to its search and its panels.
#pragma once

#include <QList>
#include <QString>

namespace discovery
{

struct DeviceRecord {
    QString Ip; // dotted IPv4 text
    QString Name;
    QString Version; // decimal text, empty when the reply carried none
    qint16 Port = 0;
    qint16 RelayCount = 0;
};

// Alive as long as the network-controller window; reset by the window's start to one blank
// record at index 0 and only appended to afterwards.
//
// How the table stays in step with the device list across repeated searches:
// - Records are never removed, moved or rewritten by discovery. An open panel reads its record
//   through its panel index (its port when connecting, its relay count when laying out and
//   when the board reports its count), so that index must keep meaning the same device for as
//   long as the panel is open, whatever later searches find.
// - The list is not indexed by record: each search keeps its own row -> record map
//   (Discovery::recordForRow), and the list's click opens the record its row maps to, so a row
//   always opens the device it shows even when the table holds records of earlier searches.
// - A reply whose address, name and version equal those of a record already in the table
//   reuses that record instead of appending one (findDevice). The same board therefore keeps
//   one record, and one panel, across searches: clicking its row again refreshes the panel
//   that is open rather than opening a second panel for the same board, and the record is left
//   as the panel has it (the relay count the board reported stays). A board that comes back
//   with another name or version is another device to the table and gets a new record; the
//   old one stays valid for a panel that still shows it.
// - The table thus grows only with devices never seen before, not with every search.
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
    // The index of the record (never the blank record 0) with this address, name and version,
    // or -1.
    int findDevice(const QString &ip, const QString &name, const QString &version) const;

  private:
    QList<DeviceRecord> m_records{DeviceRecord{}};
};

} // namespace discovery
