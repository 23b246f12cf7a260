// One device on MQTT: what boards and modules have in common. A node owns its device's link
// (through a session of the core), publishes the device's state only as the device reported it,
// keeps its availability (online while it answers), reconnects with backoff and publishes its
// Home Assistant discovery configs.
#pragma once

#include "BridgeConfig.h"
#include "CommandQueue.h"
#include "HomeAssistant.h"
#include "Outage.h"
#include "Record.h"
#include "Topics.h"

#include "platform/Outcome.h"

#include <QElapsedTimer>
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
    int offlineDelayMs = 5000; // how long a device stays down before its status says offline
};

// A link that dropped or was refused is tried again after these delays, doubling. The log
// says so once, then sums it up now and then (Outage) until the device answers again.
inline constexpr int kReconnectFirstMs = 1000;
inline constexpr int kReconnectMaxMs = 30000;
// A device whose link is up but that has not answered this many polls is offline.
inline constexpr int kMissedPollsOffline = 3;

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
    // A device the search found, not one of the config: once its MAC is known, that is what
    // Home Assistant knows it by, so that a new address does not make it a new device.
    void setFound(bool found) { m_found = found; }
    bool isFound() const { return m_found; }
    QString mac() const { return m_mac; } // "02:00:00:0a:0b:0c", empty when not known
    // Another device reports the same MAC: this one is known by its ID instead.
    void setMacShared(bool shared) { m_macShared = shared; }

    // Publishes the status (offline until the device answers) and opens the link.
    virtual void start() = 0;
    // How a command ended, for whoever sent it (the log has its line either way): confirmed or
    // already so, refused, failed, replaced by a newer command, or dropped as the bridge stops.
    using Reply = std::function<void(const platform::OperationResult &result)>;
    // A command for this device; the word is already one of ON, OFF, TOGGLE. Commands run one
    // at a time in arrival order; a waiting one that a newer one for the same target replaces
    // ends with OperationError::Replaced. reply may be empty.
    virtual void command(const CommandTopic &topic, CommandWord word, const Reply &reply) = 0;
    // The device as the web API shows it: {"id", "kind", "address", "port", "name", "online",
    // "mac", ...} and the core's state JSON, the last reported values kept while offline.
    virtual QJsonObject deviceJson() const = 0;
    // The bridge stops: waiting commands end as Interrupted and no new one is taken, while the
    // running one is let finish, so that what it reports is true; a pulse in its hold has its
    // relay switched off now rather than left on. settled() once nothing runs (also when
    // nothing did).
    void finishUp();
    bool isSettled() const { return !m_busy; }
    // Drops waiting commands and closes the link for good (the bridge stops); a command still
    // running is cut off.
    void close();

    // What the bridge's record keeps of the device.
    virtual RecordedDevice recordEntry() const;
    // Retained topics an earlier run published for this device; those it cannot have any more
    // (relays beyond a smaller relay count) are removed once it knows what it has.
    void setLeftovers(const QStringList &topics) { m_leftovers = topics; }
    // Publishes offline (the bridge stops; the link is closed afterwards).
    void publishOffline();

  signals:
    void recordChanged(); // what recordEntry() gives has changed
    void changed();       // something deviceJson() shows may have changed
    void settled();       // after finishUp(): no command runs any more

  protected:
    // For subclasses: the link and availability rules.
    void linkOpened();                   // a link is up: the device is online once it answers
    void linkFailed(const QString &why); // dropped or refused: offline, try again later
    void pollSent();                     // a query went out
    void answered();                     // anything came from the device
    virtual void openLink() = 0;         // a connection attempt
    virtual void dropLink() = 0;         // closes the link (before a new attempt)
    virtual void onOnline() {}           // e.g. publish what waited for the first answer
    // The bridge stops while this operation (from startWish) runs: end it soon, with a true
    // result (a pulse switches its relay off now).
    virtual void hurry(QObject *running) { Q_UNUSED(running); }

    // One confirmed exchange of the core, run after those queued before it; waiting ones are
    // merged by mergeWish(). startWish makes the operation (a child of this node), connects its
    // end to done, starts it and returns it; or calls done itself and returns nullptr when
    // there is nothing to send.
    using Done = std::function<void(const platform::OperationResult &result, bool switched)>;
    void enqueue(const Wish &wish, const Reply &reply);
    virtual QObject *startWish(const Wish &wish, const Done &done) = 0;
    // A command refused before it was queued: its log line, and its end for the sender.
    void refuse(const Reply &reply, platform::OperationError error, const QString &line);
    // Drops the waiting commands and ends the running one, each as Interrupted (the bridge
    // stops).
    void dropCommands();

    void publishState(const QString &topic, const QByteArray &payload);
    // Publishes the configs and removes those of an earlier publish that no longer apply
    // (relays beyond a smaller relay count).
    void publishDiscovery(const DeviceDescription &description);
    void log(const QString &text) const;
    // The name given in the config, else the one the search reported, else the ID.
    QString displayName() const;
    // A description with what names the device: ID, name, address, MAC and identity.
    DeviceDescription describe(DeviceKind kind) const;
    // Removes the leftovers that the device as it is now has no topic for.
    void clearLeftovers();
    // The fields of deviceJson() every device has, with those of its state as the core writes it.
    QJsonObject identityJson(const QString &kind, const QJsonObject &state) const;

    QString m_mac; // as normalMac() writes it

    QString m_configuredName;
    QString m_searchName;

    const NodeContext &m_context;
    const Topics &topics() const { return m_context.topics; }
    bool m_closed = false;
    bool m_finishing = false; // finishUp() was called: no new command starts

  private:
    void setOnline(bool on, const QString &why);
    void scheduleReconnect();
    void runNext();
    void logDropped();
    void dropWaiting(); // each waiting command ends as Interrupted

    QString m_id;
    QString m_address;
    quint16 m_port;
    bool m_found = false;
    bool m_macShared = false;
    bool m_online = false;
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
    struct Waiting {
        Wish wish;
        Reply reply;
    };
    QList<Waiting> m_queue;
    bool m_busy = false; // a command is running
    QPointer<QObject> m_running;
    Reply m_runningReply;
    int m_dropped = 0; // commands dropped for newer ones since the last line saying so
};

} // namespace bridge
