// One device of the core with its MQTT topics: what boards and modules have in common. A node
// owns its device's link (through a session of the core's sessions), keeps its availability
// (online while it answers) and reconnects with backoff; the core's Device gives it the queue,
// the confirmation and the capability check. It publishes the device's state only as the device
// reported it, and its Home Assistant discovery configs, once MQTT has joined.
#pragma once

#include "BridgeConfig.h"
#include "core/Device.h"

#include "HomeAssistant.h"
#include "Outage.h"
#include "Record.h"
#include "Topics.h"
#include "platform/Outcome.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

namespace bridge
{

class MqttClient;

// What every node shares: the MQTT client and the bridge's settings.
struct NodeContext {
    MqttClient *client = nullptr; // none while MQTT is off or has not joined yet
    Topics topics{QStringLiteral("quessa")};
    QString discoveryPrefix;
    bool discovery = true;
    int pollIntervalMs = 1000;
    int commandTimeoutMs = 2000;
    int offlineDelayMs = 5000; // how long a device stays down before its status says offline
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
    // Another device reports the same MAC: this one is known by its ID instead.
    void setMacShared(bool shared) { m_macShared = shared; }

    // Opens the link; MQTT topics go out once MQTT has joined (publishAll).
    virtual void start() = 0;
    // MQTT has joined (or joined again after the base topic was claimed): every retained topic
    // of the device as it is now, and the removal of leftovers.
    virtual void publishAll() = 0;
    // Closes the link for good (the service stops); waiting and running commands end.
    void close();
    void log(const QString &text) const override;

    // What the bridge's record keeps of the device.
    virtual RecordedDevice recordEntry() const;
    // Retained topics an earlier run published for this device; those it cannot have any more
    // (relays beyond a smaller relay count) are removed once it knows what it has.
    void setLeftovers(const QStringList &topics) { m_leftovers = topics; }
    // Publishes offline (the bridge stops; the link is closed afterwards).
    void publishOffline();

  signals:
    void recordChanged(); // what recordEntry() gives has changed

  protected:
    // For subclasses: the link and availability rules.
    void linkOpened();                   // a link is up: the device is online once it answers
    void linkFailed(const QString &why); // dropped or refused: offline, try again later
    void pollSent();                     // a query went out
    void answered();                     // anything came from the device
    virtual void openLink() = 0;         // a connection attempt
    virtual void dropLink() = 0;         // closes the link (before a new attempt)
    virtual void onOnline() {}           // e.g. publish what waited for the first answer

    void publishState(const QString &topic, const QByteArray &payload);
    // Publishes the configs and removes those of an earlier publish that no longer apply
    // (relays beyond a smaller relay count).
    void publishDiscovery(const DeviceDescription &description);
    // The name given in the config, else the one the search reported, else the ID.
    QString displayName() const;
    // A description with what names the device: ID, name, address, MAC and identity.
    DeviceDescription describe(DeviceKind kind) const;
    // Removes the leftovers that the device as it is now has no topic for.
    void clearLeftovers();
    // How a confirmed operation of a session ended, as the core's result.
    static core::Result resultOf(const platform::OperationResult &result, bool switched);
    // The fields of stateJson() every device has, with those of its state as the core writes it.
    QJsonObject identityJson(const QString &kind, const QJsonObject &state) const;

    QString m_mac; // as normalMac() writes it

    QString m_configuredName;
    QString m_searchName;

    const NodeContext &m_context;
    const Topics &topics() const { return m_context.topics; }

  private:
    void setOnline(bool on, const QString &why);
    void scheduleReconnect();
    QString m_address;
    quint16 m_port;
    bool m_found = false;
    bool m_macShared = false;
    bool m_online = false;
    qint64 m_offlineSinceMs = 0; // wall clock, when it went offline
    qint64 m_lastReplyMs = 0;    // wall clock, its last answer
    bool m_linkUp = false;
    int m_unanswered = 0;
    int m_backoffMs = kReconnectFirstMs;
    QTimer m_reconnect;
    QElapsedTimer m_clock;
    Outage m_outage;       // what the log says while the device stays unreachable
    Flaps m_flaps;         // ... and while it goes down and comes back again and again
    QTimer m_offlineDelay; // offline is published once the device has stayed down this long
    QSet<QString> m_discoveryTopics;
    QStringList m_leftovers;
};

} // namespace bridge
