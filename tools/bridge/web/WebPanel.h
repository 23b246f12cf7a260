// The web face: it gives the web front every device's JSON as it changes (the core's state and
// the web's own fields: locked, confirm), and turns the web's requests into the core's Commands
// on the Qt thread, so that they take the same confirmed operations and the same per-device
// queue as every other face. Its own rules live here: a locked relay is never switched from the
// web, and All leaves it as it is. Each Result becomes an HTTP status and a "code" through one
// table (answerFor). It owns the front.
#pragma once

#include "WebServer.h"

#include "core/Devices.h"
#include "panel/History.h"
#include "panel/PanelStore.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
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
struct FixedDevice;
struct WebSettings;
} // namespace bridge

namespace web
{

// The HTTP answer to a core reason: its status and the "code" of the error body.
struct ReasonAnswer {
    unsigned status;
    const char *code;
};
ReasonAnswer answerFor(core::Reason reason);

// The web's own rules for a board's relays, from its config section.
struct RelayRules {
    QList<int> locked;  // shown, never switched from the web; All leaves them as they are
    QList<int> confirm; // the page asks before switching
};

class WebPanel : public QObject, public Backend
{
    Q_OBJECT

  public:
    WebPanel(core::Devices &devices, const QList<bridge::FixedDevice> &config,
             const bridge::WebSettings &settings, QObject *parent = nullptr);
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
    // The same for a page of the audit, read from the state database when there is one.
    void audit(AuditQuery query, Reply reply) override;
    void automation(AutomationRequest request, Reply reply) override;
    // Who answers the schedules' routes, on the Qt thread; none: 404.
    using AutomationHandler = std::function<void(const AutomationRequest &request, Reply reply)>;
    void setAutomationHandler(AutomationHandler handler) { m_automation = std::move(handler); }

    // The device as the web shows it: the core's JSON with the web's own fields.
    QJsonObject deviceJson(const core::Device &device) const;
    // More fields a device's JSON takes from the other faces (what the schedules do next).
    using Annotator = std::function<void(const core::Device &device, QJsonObject &json)>;
    void setAnnotator(Annotator annotator) { m_annotator = std::move(annotator); }
    // The state database once start() opened it (null: none, or it could not be opened).
    state::StateDb *stateDb() const;
    // The audit trail, for the other faces that act on the devices (the schedules).
    std::shared_ptr<auth::AuditLog> audit() const { return m_audit; }
    void panel(PanelRequest request, Reply reply) override;
    // The config's devices, again on a reload: their relay rules (locked, confirm) and names,
    // with what the page set laid over them.
    void setRules(const QList<bridge::FixedDevice> &config);
    // Where names in effect go (the nodes, and so MQTT): called for each device whose names the
    // page set, at the start, when they change, and after a reload applied the config's.
    using NamesHook = std::function<void(const QString &id, const panel::Effective &names)>;
    void setNamesHook(NamesHook hook) { m_namesHook = std::move(hook); }
    // A device's settings in effect: the config file's with the page's laid over them.
    panel::Effective effectiveSettings(const QString &id) const;
    panel::History &history() { return *m_history; }

  private:
    void watch(core::Device *device);
    void markChanged(core::Device *device);
    void flush();
    QJsonObject deviceJson(const core::Device &device, QJsonObject state) const;
    // The rules and names in effect for one device, after the config or the page changed.
    void applySettings(const QString &id, bool namesAnyway);
    void runPanel(const PanelRequest &request, const Reply &reply);
    Answer settingsAnswer(const PanelRequest &request);
    Answer layoutAnswer(const PanelRequest &request);
    Answer historyAnswer(const PanelRequest &request) const;
    Answer sessionsAnswer() const;
    // A found device named by an operator, and its relays or outputs put in a group.
    Answer adoptAnswer(const PanelRequest &request);
    // The device's section of the config file; none for a device the search found.
    const bridge::FixedDevice *configOf(const QString &id) const;
    // Reads or changes the users file; a change (a password hashed) runs off the Qt thread.
    void users(const PanelRequest &request, const Reply &reply);
    void audit(const PanelRequest &request, const QString &device, const QString &what,
               const QString &result);
    void run(const CommandRequest &request, const Reply &reply);
    // All on a board with locked relays: every other relay, one by one, as one answer.
    void allButLocked(const core::Command &all, const QList<int> &locked,
                      const core::Device::Done &done);
    // Every command ends here: its audit line, then its answer.
    void finish(const CommandRequest &request, const Reply &reply, const core::Result &result,
                const core::Device *device);

    core::Devices &m_devices;
    QList<bridge::FixedDevice> m_config;
    QHash<QString, RelayRules> m_rules; // by device ID
    panel::PanelStore m_store;
    QHash<QString, panel::Effective> m_effective; // by device ID, as last applied
    NamesHook m_namesHook;
    const bridge::WebSettings &m_settings;
    std::shared_ptr<auth::Gate> m_gate;
    std::shared_ptr<auth::AuditLog> m_audit;
    Annotator m_annotator;
    AutomationHandler m_automation;
    std::unique_ptr<panel::History> m_history;
    QTimer m_voltageTimer; // once a minute
    std::unique_ptr<state::StateDb> m_state;
    QString m_fingerprint;
    QSet<core::Device *> m_changed;
    bool m_flushQueued = false;
    QHash<QString, QByteArray> m_sent; // the JSON each device was last given to the front as
    std::unique_ptr<Server> m_server;
};

} // namespace web
