// The bridge service's wiring: the core's devices from the configuration and from the searches,
// one node per device, the MQTT face (commands from the broker become the core's Commands, each
// device's face publishes its topics once the base topic is this bridge's), and the orderly stop.
// The devices run from the start, whether the broker answers or not.
#pragma once

#include "BridgeConfig.h"
#include "Claim.h"
#include "DeviceFace.h"
#include "DeviceNode.h"
#include "MqttClient.h"
#include "Record.h"
#include "core/Devices.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace discovery
{
class BoardSearch;
struct FoundBoard;
} // namespace discovery
namespace wifiio
{
class ModuleSearch;
struct FoundModule;
} // namespace wifiio

namespace bridge
{

class BoardNode;
class ModuleNode;
class SceneFace;

// The exit status of a bridge that found its base topic held by another on the broker.
inline constexpr int kExitBaseTopicHeld = 3;
// How long the record of published devices waits for more changes before it goes out.
inline constexpr int kRecordDelayMs = 500;

class Bridge : public QObject
{
    Q_OBJECT

  public:
    explicit Bridge(const Config &config, QObject *parent = nullptr);
    ~Bridge() override;

    // Asks the broker whether another bridge holds the base topic; when none does, MQTT joins
    // and the fixed devices and the first search start, else finished(kExitBaseTopicHeld). A
    // broker that does not answer holds nothing up: the devices start at its first failed
    // attempt and MQTT joins once it answers. With MQTT off, the devices start at once. False,
    // with *error set, when the MQTT client cannot be set up.
    bool start(QString *error);
    // Every device offline, the bridge offline, the links closed; then finished(0).
    void stop();
    // The config read again (SIGHUP): the names and relay rules of fixed devices are applied;
    // what else changed is logged as taking a restart.
    void reload(const Config &next);
    // Names set elsewhere (the panel's page) for a device, fixed or found: published at once.
    void setNames(const QString &id, const QString &name, const QStringList &relayNames,
                  const QStringList &outputNames, const QStringList &inputNames);
    // Relays that only pulse (Home Assistant offers a button for each), as the page set them.
    void setPulseRelays(const QString &id, const QList<int> &relays);
    // The scenes the service has now, each a Home Assistant scene entity; a name published on
    // <base>/bridge/scene/set is handed back through sceneRequested.
    void setScenes(const QStringList &names);

    DeviceNode *node(const QString &id) const { return m_nodes.value(id); }
    // The core every face submits to.
    core::Devices &devices() { return m_devices; }
    int nodeCount() const { return int(m_nodes.size()); }
    // Every device, in the order they came.
    const QList<DeviceNode *> &nodes() const { return m_order; }
    MqttClient *client() const { return m_client; } // none when MQTT is off

  signals:
    void finished(int exitCode);
    void nodeAdded(bridge::DeviceNode *node);
    // A scene of setScenes() asked for on MQTT.
    void sceneRequested(const QString &name);

  private:
    void logStarted(); // the "started:" line, once
    void takeOver(const QByteArray &record);
    // Another bridge took the base topic first: this one ends without a word on the broker.
    void giveWay(const QString &by);
    void startDevices(); // the fixed devices and the searches
    void readPreviousRecord(const QByteArray &payload);
    void removeFromBroker(const QStringList &topics);
    void scheduleRecord();
    void publishRecord();
    void searchNow();
    void onBoardFound(const discovery::FoundBoard &board);
    void onModuleFound(const wifiio::FoundModule &module);
    void addNode(DeviceNode *node);
    // What the last run's record says of the face's node: leftovers to clear, an ID it had
    // before.
    void adopt(DeviceFace *face);
    QString freeId(const QString &wanted) const;
    DeviceNode *nodeAt(const QString &address, quint16 port) const;
    // A found device already here with the MAC that node reports, if any.
    const DeviceNode *sharedMacNode(const DeviceNode *node) const;
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);
    void finishStop(); // once the running commands have ended, or were given long enough
    void endWithoutMqtt();

    Config m_config;
    NodeContext m_context;
    FaceContext m_faceContext;
    MqttClient *m_client = nullptr; // none when MQTT is off
    QElapsedTimer m_mqttClock;      // for the lines of its outages
    QString m_clientId;
    QString m_token;             // this run's, in the questions and answers about the base topic
    Claim *m_claim = nullptr;    // until the base topic is this bridge's
    ClaimHold *m_hold = nullptr; // from then on
    int m_exitCode = 0;
    // Devices of the last run's record that have no node yet, by ID, with their topics then.
    struct PreviousDevice {
        RecordedDevice entry;
        QStringList topics;
    };
    QHash<QString, PreviousDevice> m_previous;
    QTimer m_recordTimer; // the record goes out once for a burst of changes
    core::Devices m_devices;
    bool m_joined = false;         // the base topic is this bridge's: MQTT publishes
    bool m_devicesStarted = false; // at the claim, or once the broker was found not to answer
    bool m_startLogged = false;    // the "started:" line is written once
    bool m_claimEnded = false;     // the claim was abandoned and has closed its connection
    QHash<QString, DeviceNode *> m_nodes; // by ID
    QList<DeviceNode *> m_order;          // in the order they came
    QList<DeviceFace *> m_faces;          // MQTT's, one per node in the same order; none when off
    SceneFace *m_sceneFace = nullptr;     // none when MQTT is off
    discovery::BoardSearch *m_boardSearch = nullptr;
    wifiio::ModuleSearch *m_moduleSearch = nullptr;
    QTimer m_searchTimer;
    bool m_stopping = false;
    bool m_finishing = false; // finishStop() ran
    QTimer m_settleTimer;     // how long a stop waits for running commands
};

} // namespace bridge
