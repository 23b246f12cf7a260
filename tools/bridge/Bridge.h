// The bridge service: one MQTT connection, the devices from the configuration and from the
// searches, one node per device, commands from the broker to the nodes, and the orderly stop.
#pragma once

#include "BridgeConfig.h"
#include "DeviceNode.h"
#include "MqttClient.h"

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

class Bridge : public QObject
{
    Q_OBJECT

  public:
    explicit Bridge(const Config &config, QObject *parent = nullptr);
    ~Bridge() override;

    // Connects to the broker (unless MQTT is off), starts the fixed devices and the first
    // search. False, with *error set, when the MQTT client cannot be set up.
    bool start(QString *error);
    // Every device offline, the bridge offline, the links closed; then finished(0).
    void stop();

    DeviceNode *node(const QString &id) const { return m_nodes.value(id); }
    int nodeCount() const { return int(m_nodes.size()); }
    // Every device, in the order they came.
    const QList<DeviceNode *> &nodes() const { return m_order; }
    MqttClient *client() const { return m_client; } // none when MQTT is off

  signals:
    void finished(int exitCode);
    void nodeAdded(bridge::DeviceNode *node);

  private:
    void searchNow();
    void onBoardFound(const discovery::FoundBoard &board);
    void onModuleFound(const wifiio::FoundModule &module);
    void addNode(DeviceNode *node);
    QString freeId(const QString &wanted) const;
    DeviceNode *nodeAt(const QString &address, quint16 port) const;
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);

    Config m_config;
    NodeContext m_context;
    MqttClient *m_client = nullptr;
    QHash<QString, DeviceNode *> m_nodes; // by ID
    QList<DeviceNode *> m_order;          // in the order they came
    discovery::BoardSearch *m_boardSearch = nullptr;
    wifiio::ModuleSearch *m_moduleSearch = nullptr;
    QTimer m_searchTimer;
    bool m_stopping = false;
};

} // namespace bridge
