// The web panel's Qt side: it gives the web front every device's JSON as it changes, and runs
// the web's commands on the Qt thread through the nodes, so that they take the same confirmed
// operations and the same per-device queue as the MQTT /set topics. It owns the front.
#pragma once

#include "WebServer.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

namespace bridge
{
class Bridge;
class DeviceNode;
struct WebSettings;
} // namespace bridge

namespace web
{

class WebPanel : public QObject, public Backend
{
    Q_OBJECT

  public:
    WebPanel(bridge::Bridge &bridge, const bridge::WebSettings &settings,
             QObject *parent = nullptr);
    ~WebPanel() override;

    // Listens and starts serving; false with *error set when the address cannot be had.
    bool start(QString *error);
    quint16 port() const;

    // Called on the web thread: the work goes over to the Qt thread.
    void command(CommandRequest request, Reply reply) override;

  private:
    void watch(bridge::DeviceNode *node);
    void markChanged(bridge::DeviceNode *node);
    void flush();
    void run(const CommandRequest &request, const Reply &reply);
    // Every command ends here: its audit line, then its answer.
    void finish(const CommandRequest &request, const Reply &reply, unsigned status,
                const QString &result, bridge::DeviceNode *node);

    bridge::Bridge &m_bridge;
    QSet<bridge::DeviceNode *> m_changed;
    bool m_flushQueued = false;
    QHash<QString, QByteArray> m_sent; // the JSON each device was last given to the front as
    std::unique_ptr<Server> m_server;
};

} // namespace web
