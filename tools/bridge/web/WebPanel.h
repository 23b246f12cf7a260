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

namespace auth
{
class AuditLog;
class Gate;
} // namespace auth

namespace state
{
class StateDb;
} // namespace state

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

    // Loads the users file, takes the TLS identity (made at the first start with tls = auto)
    // and refuses a listen address off loopback without TLS or without an account; then listens
    // and serves. False with *error one line saying why not.
    bool start(QString *error);
    quint16 port() const;
    // "https://127.0.0.1:8443/" once started.
    QString url() const;
    // The certificate's SHA-256 fingerprint, empty without TLS.
    QString fingerprint() const { return m_fingerprint; }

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
    const bridge::WebSettings &m_settings;
    std::shared_ptr<auth::Gate> m_gate;
    std::shared_ptr<auth::AuditLog> m_audit;
    std::unique_ptr<state::StateDb> m_state;
    QString m_fingerprint;
    QSet<bridge::DeviceNode *> m_changed;
    bool m_flushQueued = false;
    QHash<QString, QByteArray> m_sent; // the JSON each device was last given to the front as
    std::unique_ptr<Server> m_server;
};

} // namespace web
