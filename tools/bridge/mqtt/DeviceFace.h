// The MQTT face of one device: it follows the node's signals and its session's and publishes the
// device's state topics (only as the device reported them), its availability and its Home
// Assistant discovery configs, once MQTT has joined. Commands come the other way through the
// core's submit; the node knows nothing of this.
#pragma once

#include "HomeAssistant.h"
#include "Record.h"
#include "Topics.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace bridge
{

class DeviceNode;
class MqttClient;

// What every device's face shares: the client and the MQTT settings.
struct FaceContext {
    MqttClient *client = nullptr; // none until MQTT has joined
    Topics topics{QStringLiteral("quessa")};
    QString discoveryPrefix;
    bool discovery = true;
    int offlineDelayMs = 5000; // how long a device stays down before its status says offline
};

class DeviceFace : public QObject
{
    Q_OBJECT

  public:
    // The face for a board or a module node.
    static DeviceFace *create(DeviceNode *node, const FaceContext &context,
                              QObject *parent = nullptr);

    DeviceNode *node() const { return m_node; }
    // MQTT has joined (or joined again after the base topic was claimed), or the device is new:
    // every retained topic of the device as it is now, and the removal of leftovers.
    virtual void publishAll() = 0;
    // What the bridge's record keeps of the device.
    virtual RecordedDevice recordEntry() const;
    // Retained topics an earlier run published for this device; those it cannot have any more
    // (relays beyond a smaller relay count) are removed once it knows what it has.
    void setLeftovers(const QStringList &topics) { m_leftovers = topics; }
    // The relay count its topics were published for in an earlier run (boards).
    virtual void setRecordedRelayCount(int count) { Q_UNUSED(count); }
    // Another device reports the same MAC: this one is known by its ID instead.
    void setMacShared(bool shared) { m_macShared = shared; }
    // The service stops: offline now (the link is closed afterwards).
    void publishOffline();

  signals:
    void recordChanged(); // what recordEntry() gives has changed

  protected:
    DeviceFace(DeviceNode *node, const FaceContext &context, QObject *parent);

    void publishState(const QString &topic, const QByteArray &payload);
    void publishStatus();
    // Publishes the configs and removes those of an earlier publish that no longer apply
    // (relays beyond a smaller relay count).
    void publishDiscovery(const DeviceDescription &description);
    // A description with what names the device: ID, name, address, MAC and identity.
    DeviceDescription describe(DeviceKind kind) const;
    // Removes the leftovers that the device as it is now has no topic for.
    void clearLeftovers();
    // The node's names or MAC changed: its info and configs again.
    virtual void identityChanged() = 0;
    const Topics &topics() const { return m_context.topics; }
    QString id() const;

    const FaceContext &m_context;

  private:
    void onlineChanged(bool online);

    DeviceNode *m_node;
    QString m_mac; // the one recorded
    bool m_macShared = false;
    QTimer m_offlineDelay; // offline is published once the device has stayed down this long
    QSet<QString> m_discoveryTopics;
    QStringList m_leftovers;
};

} // namespace bridge
