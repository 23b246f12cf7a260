// The Wi-Fi IO module search with no widgets: "HF-A11ASSISTHREAD" to the own subnet's .255 on
// port 48899, every module that answers reported once per search, and the end when the time
// is up.
#pragma once

#include "WifiIoProtocol.h"
#include "platform/DeviceSearch.h"
#include "platform/SearchDatagrams.h"
#include "platform/SocketError.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace platform
{
class SocketControl;
} // namespace platform

namespace wifiio
{

struct FoundModule {
    QString row;     // the reply as it came, the window's list row
    QString address; // field 0 of the row
    QString mac;     // field 1, empty when absent
    QString name;    // field 2, empty when absent
    friend bool operator==(const FoundModule &, const FoundModule &) = default;
};

// "ip,mac,name" as its fields; a row without commas is all address.
FoundModule moduleFromRow(const QString &row);

// The endpoints, time limit, pace and signals finished(), sendingFinished() and note() are
// DeviceSearch's; the local port fallback off, a taken port sends nothing, as the window's search.
// By default replies are taken until stop() or the next start() (timeout 0, the window's way);
// a paced run (address ranges) sends one datagram per kDefaultPaceMs.
class ModuleSearch : public platform::DeviceSearch
{
    Q_OBJECT
  public:
    // Works on `socket` when given (the window's own search socket), else on one of its own.
    explicit ModuleSearch(platform::SocketControl *socket = nullptr, QObject *parent = nullptr);
    ~ModuleSearch() override;

    // Where the request goes. Unset (empty), with an own address set, the target is that
    // address with its last part 255 (discoveryTarget); with none, each adapter of this computer
    // at its own subnet's broadcast address (a.b.c.255 on a /24), as the window does it.
    void setTargets(const QStringList &hosts);
    QStringList targets() const;
    // The own address the default target is made from; empty: every adapter's.
    void setLocalIp(const QString &ip) { m_localIp = ip; }
    QString localIp() const;

    // Sends the request; returns no error or the one that kept it from going out (no own
    // address or adapter known gives AddressNotAvailable).
    platform::SocketError start();

    // Each module once (by address), in the order of their first replies.
    const QList<FoundModule> &found() const { return m_found; }

  signals:
    // Every reply that is not the request's own echo, a repeated one too (the window lists each).
    void replyReceived(const wifiio::FoundModule &module);
    // A module heard for the first time in this search.
    void moduleFound(const wifiio::FoundModule &module);

  private:
    void onDatagram(const QByteArray &data, const QString &sender);
    // Each adapter's subnet broadcast, with the adapter it leaves by.
    QList<platform::DatagramTarget> adapterTargets() const;

    QStringList m_targets;
    QString m_localIp;
    QList<FoundModule> m_found;
    QSet<QString> m_seen;
};

} // namespace wifiio
