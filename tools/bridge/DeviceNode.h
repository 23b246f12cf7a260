// One device of the core: what boards and modules have in common. A node owns its device's link
// (through a session of the core's sessions), keeps its availability (online while it answers)
// and reconnects with backoff; the core's Device gives it the queue, the confirmation and the
// capability check. It knows no face: each follows it through its signals and its session's.
#pragma once

#include "BridgeConfig.h"
#include "core/Device.h"

#include "Outage.h"
#include "platform/Outcome.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QTimer>

namespace bridge
{

// What every node shares: the bridge's settings for the links.
struct NodeContext {
    int pollIntervalMs = 1000;
    int commandTimeoutMs = 2000;
};

// A link that dropped or was refused is tried again after these delays, doubling. The log
// says so once, then sums it up now and then (Outage) until the device answers again.
inline constexpr int kReconnectFirstMs = 1000;
inline constexpr int kReconnectMaxMs = 30000;
// A device whose link is up but that has not answered this many polls is offline.
inline constexpr int kMissedPollsOffline = 3;

class DeviceNode : public core::Device
{
    Q_OBJECT

  public:
    DeviceNode(core::Kind kind, const NodeContext &context, const QString &id,
               const QString &address, quint16 port, QObject *parent = nullptr);

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }
    // "ID (address:port)", how log lines name the device.
    QString label() const;
    bool isOnline() const { return m_online; }
    int reconnectDelayMs() const { return m_backoffMs; }
    // A device the search found, not one of the config: once its MAC is known, that is what
    // Home Assistant knows it by, so that a new address does not make it a new device.
    void setFound(bool found) { m_found = found; }
    bool isFound() const { return m_found; }
    QString mac() const { return m_mac; } // "02:00:00:0a:0b:0c", empty when not known
    // The name given in the config, else the one the search reported, else the ID.
    QString displayName() const;

    // Opens the link.
    virtual void start() = 0;
    // Closes the link for good (the service stops); waiting and running commands end.
    void close();
    void log(const QString &text) const override;
    // The service stops: the device is shown offline from now on (the link closes afterwards).
    void markOffline();

  signals:
    // Online once it answers, offline when its link fails (not at markOffline()).
    void onlineChanged(bool online);
    // Its names, version or MAC changed (the config read again, or what a search told).
    void identityChanged();

  protected:
    // For subclasses: the link and availability rules.
    void linkOpened();                   // a link is up: the device is online once it answers
    void linkFailed(const QString &why); // dropped or refused: offline, try again later
    void pollSent();                     // a query went out
    void answered();                     // anything came from the device
    virtual void openLink() = 0;         // a connection attempt
    virtual void dropLink() = 0;         // closes the link (before a new attempt)
    virtual void onOnline() {}           // e.g. ask for what waited for the first answer

    // How a confirmed operation of a session ended, as the core's result.
    static core::Result resultOf(const platform::OperationResult &result, bool switched);
    // The fields of stateJson() every device has, with those of its state as the core writes it.
    QJsonObject identityJson(const QString &kind, const QJsonObject &state) const;

    QString m_mac; // as normalMac() writes it

    QString m_configuredName;
    QString m_searchName;

    const NodeContext &m_context;

  private:
    void setOnline(bool on, const QString &why);
    void scheduleReconnect();
    QString m_address;
    quint16 m_port;
    bool m_found = false;
    bool m_online = false;
    qint64 m_offlineSinceMs = 0; // wall clock, when it went offline
    qint64 m_lastReplyMs = 0;    // wall clock, its last answer
    bool m_linkUp = false;
    int m_unanswered = 0;
    int m_backoffMs = kReconnectFirstMs;
    QTimer m_reconnect;
    QElapsedTimer m_clock;
    Outage m_outage; // what the log says while the device stays unreachable
    Flaps m_flaps;   // ... and while it goes down and comes back again and again
};

} // namespace bridge
