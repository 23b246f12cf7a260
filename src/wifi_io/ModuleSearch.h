// The Wi-Fi IO module search with no widgets: "HF-A11ASSISTHREAD" to the own subnet's .255 on
// port 48899, every module that answers reported once per search, and the end when the time
// is up.
#pragma once

#include "WifiIoProtocol.h"
#include "platform/SearchDatagrams.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace platform
{
class SocketControl;
class UdpSearch;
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

class ModuleSearch : public QObject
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
    void setTargetPort(int port);
    int targetPort() const;
    void setLocalPort(int port);
    int localPort() const;
    // When the local port is taken, send from a free port and say so through note(); off, the
    // search sends nothing, as the window's does.
    void setLocalPortFallback(bool on);
    // 0 (the window's way): replies are taken until stop() or the next start().
    void setTimeout(int ms);
    int timeout() const;
    // 0: every datagram at once; otherwise one per `ms` (address ranges, kDefaultPaceMs), the
    // time limit counting from the last.
    void setPace(int ms);
    // Still sending a paced run; sendingFinished() comes after its last datagram.
    bool isSending() const;
    // The datagrams the last start() sent: what a search that heard nothing tried.
    QList<platform::DatagramTarget> sentTo() const;

    // Sends the request; returns 0 or the error number that kept it from going out (no own
    // address or adapter known gives 10049).
    int start();
    void stop();
    bool isRunning() const;
    int boundPort() const;

    // Each module once (by address), in the order of their first replies.
    const QList<FoundModule> &found() const { return m_found; }

  signals:
    // Every reply that is not the request's own echo, a repeated one too (the window lists each).
    void replyReceived(const wifiio::FoundModule &module);
    // A module heard for the first time in this search.
    void moduleFound(const wifiio::FoundModule &module);
    void finished();
    void sendingFinished();
    void note(const QString &text);

  private:
    void onDatagram(const QByteArray &data, const QString &sender);
    // Each adapter's subnet broadcast, with the adapter it leaves by.
    QList<platform::DatagramTarget> adapterTargets() const;

    platform::UdpSearch *m_search;
    QStringList m_targets;
    QString m_localIp;
    QList<FoundModule> m_found;
    QSet<QString> m_seen;
};

} // namespace wifiio
