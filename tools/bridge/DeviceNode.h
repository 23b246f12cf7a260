// One device on MQTT: what boards and modules have in common. A node owns its device's link
// (through a session of the core), publishes the device's state only as the device reported it,
// keeps its availability (online while it answers), reconnects with backoff and publishes its
// Home Assistant discovery configs.
#pragma once

#include "BridgeConfig.h"
#include "HomeAssistant.h"
#include "Topics.h"

#include "platform/Outcome.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

namespace bridge
{

class MqttClient;

// What every node shares: the MQTT client and the bridge's settings.
struct NodeContext {
    MqttClient *client = nullptr;
    Topics topics{QStringLiteral("quessa")};
    QString discoveryPrefix;
    bool discovery = true;
    int pollIntervalMs = 1000;
    int commandTimeoutMs = 2000;
};

// A link that dropped or was refused is tried again after these delays, doubling.
inline constexpr int kReconnectFirstMs = 1000;
inline constexpr int kReconnectMaxMs = 30000;
// A device whose link is up but that has not answered this many polls is offline.
inline constexpr int kMissedPollsOffline = 3;
// Commands waiting for a device beyond this many are refused with a log line, so a flood on a
// command topic cannot pile up work for a device that answers slowly.
inline constexpr int kMaxQueuedCommands = 32;

class DeviceNode : public QObject
{
    Q_OBJECT

  public:
    DeviceNode(const NodeContext &context, const QString &id, const QString &address, quint16 port,
               QObject *parent = nullptr);

    QString id() const { return m_id; }
    QString address() const { return m_address; }
    quint16 port() const { return m_port; }
    // "ID (address:port)", how log lines name the device.
    QString label() const;
    bool isOnline() const { return m_online; }
    int reconnectDelayMs() const { return m_backoffMs; }

    // How a command ended: the core's result and whether a switching frame went out.
    using Done = std::function<void(const platform::OperationResult &result, bool switched)>;

    // Publishes the status (offline until the device answers) and opens the link.
    virtual void start() = 0;
    // A command for this device; the word is already one of ON, OFF, TOGGLE. `finished`, when
    // given, learns how it ended: also a command refused before it ran.
    virtual void command(const CommandTopic &topic, CommandWord word, Done finished = {}) = 0;
    // The device as the web API shows it: {"id", "kind", "address", "port", "name", "online",
    // "mac", ...} and the core's state JSON, the last reported values kept while offline.
    virtual QJsonObject deviceJson() const = 0;
    // Drops waiting commands and closes the link for good (the bridge stops).
    void close();
    // Publishes offline (the bridge stops; the link is closed afterwards).
    void publishOffline();

  signals:
    // Something deviceJson() shows may have changed.
    void changed();

  protected:
    // For subclasses: the link and availability rules.
    void linkOpened();                   // a link is up: the device is online once it answers
    void linkFailed(const QString &why); // dropped or refused: offline, try again later
    void pollSent();                     // a query went out
    void answered();                     // anything came from the device
    virtual void openLink() = 0;         // a connection attempt
    virtual void dropLink() = 0;         // closes the link (before a new attempt)
    virtual void onOnline() {}           // e.g. publish what waited for the first answer

    // One confirmed exchange of the core, run after those queued before it. start makes the
    // operation (a child of this node), connects its end to done, starts it and returns it.
    struct Command {
        QString what; // "relay 3 ON", for the log
        std::function<QObject *(Done done)> start;
        Done finished; // told after the log line
    };
    void enqueue(const Command &command);
    // A command refused before it ran: the log line, and `finished` told.
    void refuse(const Done &finished, platform::OperationError error, const QString &text);
    // The fields of deviceJson() every device has.
    QJsonObject identityJson(const QString &kind, const QString &mac) const;
    // Drops the waiting commands and ends the running one without a word (the bridge stops).
    void dropCommands();

    void publishState(const QString &topic, const QByteArray &payload);
    // Publishes the configs and removes those of an earlier publish that no longer apply
    // (relays beyond a smaller relay count).
    void publishDiscovery(const DeviceDescription &description);
    void log(const QString &text) const;
    // The name given in the config, else the one the search reported, else the ID.
    QString displayName() const;

    QString m_configuredName;
    QString m_searchName;

    const NodeContext &m_context;
    const Topics &topics() const { return m_context.topics; }
    bool m_closed = false;

  private:
    void setOnline(bool on, const QString &why);
    void scheduleReconnect();
    void runNext();

    QString m_id;
    QString m_address;
    quint16 m_port;
    bool m_online = false;
    bool m_linkUp = false;
    int m_unanswered = 0;
    int m_backoffMs = kReconnectFirstMs;
    QTimer m_reconnect;
    QSet<QString> m_discoveryTopics;
    QList<Command> m_queue;
    QPointer<QObject> m_running;
};

} // namespace bridge
