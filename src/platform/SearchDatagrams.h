// What a search sends and hears, socket-free: one datagram's target, and the rule that takes a
// device's replies on the adapter it was first heard on only.
#pragma once

#include <QHash>
#include <QString>

namespace platform
{

// One datagram of a search: where it goes, and out of which adapter (index 0: as routed).
struct DatagramTarget {
    QString host;
    int port = 0;
    int interfaceIndex = 0;
    QString adapterName; // empty when not sent out of a named adapter
    QString adapterAddress;
    friend bool operator==(const DatagramTarget &, const DatagramTarget &) = default;
};

// A paced search sends at most one datagram per millisecond unless told otherwise.
inline constexpr int kDefaultPaceMs = 1;

// Within one search a device's replies count on the adapter it was first heard on; the same
// replies heard again through another adapter of this computer are dropped. A device that
// answers twice on one adapter is still heard twice.
class ReplyFilter
{
  public:
    void reset() { m_firstHeard.clear(); }
    // `arrival` names where the datagram came in (SocketControl::ArrivalPoint); empty when the
    // system did not say, and then the datagram is always taken.
    bool accept(const QString &sender, const QString &arrival)
    {
        if (arrival.isEmpty()) return true;
        const auto it = m_firstHeard.constFind(sender);
        if (it == m_firstHeard.cend()) {
            m_firstHeard.insert(sender, arrival);
            return true;
        }
        return *it == arrival;
    }

  private:
    QHash<QString, QString> m_firstHeard; // sender -> arrival
};

} // namespace platform
