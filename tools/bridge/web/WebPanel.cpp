// The web panel's devices and commands on the Qt thread.
#include "WebPanel.h"

#include "AuditLog.h"
#include "BoardNode.h"
#include "Bridge.h"
#include "BridgeConfig.h"
#include "Log.h"
#include "ModuleNode.h"
#include "TlsIdentity.h"
#include "auth/Authorize.h"

#include <QJsonDocument>

namespace web
{
namespace
{

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The HTTP answer to how a command ended.
unsigned statusFor(const platform::OperationResult &result)
{
    using platform::OperationError;
    switch (result.error) {
    case OperationError::None:
        return 200;
    case OperationError::NotConfirmed:
        return 409; // the device reports otherwise
    case OperationError::NoSuchRelay:
        return 404;
    case OperationError::Link:
    case OperationError::NoReply:
        return 504;
    case OperationError::Replaced:
        return 409; // a newer command for the same target took its place
    case OperationError::Interrupted:
        return 503; // the bridge stops
    }
    return 500;
}

bridge::CommandTarget topicTarget(Target target)
{
    switch (target) {
    case Target::Relay:
        return bridge::CommandTarget::Relay;
    case Target::All:
        return bridge::CommandTarget::All;
    case Target::Bypass:
        return bridge::CommandTarget::Bypass;
    case Target::Output:
        break;
    }
    return bridge::CommandTarget::Output;
}

bridge::CommandWord topicWord(Action action)
{
    return action == Action::On    ? bridge::CommandWord::On
           : action == Action::Off ? bridge::CommandWord::Off
                                   : bridge::CommandWord::Toggle;
}

} // namespace

WebPanel::WebPanel(bridge::Bridge &bridge, const bridge::WebSettings &settings, QObject *parent)
    : QObject(parent), m_bridge(bridge), m_settings(settings),
      m_gate(std::make_shared<auth::Gate>(
          settings.users, auth::steadyNow, bridge::logLine,
          auth::SessionLimits{std::chrono::seconds(settings.sessionIdleSeconds),
                              std::chrono::seconds(settings.sessionLifetimeSeconds)})),
      m_audit(std::make_shared<auth::AuditLog>(bridge::logLine))
{
    for (bridge::DeviceNode *node : bridge.nodes())
        watch(node);
    connect(&bridge, &bridge::Bridge::nodeAdded, this, &WebPanel::watch);
}

WebPanel::~WebPanel()
{
    m_server.reset(); // no call from the web thread after this
}

bool WebPanel::start(QString *error)
{
    ServerOptions options;
    options.address = m_settings.address.toString().toStdString();
    options.port = m_settings.port;
    options.security.gate = m_gate;
    options.security.audit = m_audit;
    QString why;
    if (!m_gate->loadUsers(&why)) {
        *error = QStringLiteral("users: %1").arg(why);
        return false;
    }
    const int accounts = m_gate->users().userCount() + m_gate->users().tokenCount();
    // The config has refused plain HTTP off loopback already; without an account nobody could
    // log in, and an open panel belongs to this machine only.
    if (!m_settings.address.isLoopback() && accounts == 0) {
        *error = QStringLiteral("listen: %1 is not a loopback address and %2 has no account; add "
                                "one with quessa-bridge --add-user NAME --role operator")
                     .arg(m_settings.listen, m_settings.users);
        return false;
    }
    if (m_settings.tls) {
        const QString stateDir = m_settings.stateDirectory.isEmpty() ? auth::defaultStateDirectory()
                                                                     : m_settings.stateDirectory;
        const std::optional<auth::TlsIdentity> identity =
            m_settings.certificate.isEmpty()
                ? auth::ensureSelfSigned(stateDir, auth::localSubjectNames(), &why)
                : auth::loadOwnIdentity(m_settings.certificate, m_settings.key, &why);
        if (!identity) {
            *error = QStringLiteral("tls: %1").arg(why);
            return false;
        }
        if (identity->generated) {
            bridge::logLine(
                QStringLiteral("web: made a certificate and key in %1%2")
                    .arg(stateDir,
                         identity->renewedBecause.isEmpty()
                             ? QString()
                             : QStringLiteral(" (") + identity->renewedBecause + QLatin1Char(')')));
        }
        m_fingerprint = identity->fingerprint;
        options.security.certificatePem = identity->certificatePem.toStdString();
        options.security.keyPem = identity->privateKeyPem.toStdString();
    }
    m_server = std::make_unique<Server>(options, *this);
    std::string failed;
    if (!m_server->start(&failed)) {
        *error = QString::fromStdString(failed);
        m_server.reset();
        return false;
    }
    if (!m_fingerprint.isEmpty())
        bridge::logLine(QStringLiteral("web: certificate SHA-256 %1").arg(m_fingerprint));
    bridge::logLine(accounts > 0 ? QStringLiteral("web: logins on, %1 users and %2 tokens in %3")
                                       .arg(m_gate->users().userCount())
                                       .arg(m_gate->users().tokenCount())
                                       .arg(m_settings.users)
                                 : QStringLiteral("web: no account in %1: open to this machine "
                                                  "only until one is added")
                                       .arg(m_settings.users));
    flush();
    return true;
}

quint16 WebPanel::port() const
{
    return m_server ? m_server->port() : 0;
}

QString WebPanel::url() const
{
    const QHostAddress &address = m_settings.address;
    return QStringLiteral("%1://%2:%3/")
        .arg(m_fingerprint.isEmpty() ? u"http" : u"https",
             address.protocol() == QAbstractSocket::IPv6Protocol
                 ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                 : address.toString())
        .arg(port());
}

void WebPanel::watch(bridge::DeviceNode *node)
{
    connect(node, &bridge::DeviceNode::changed, this, [this, node] { markChanged(node); });
    markChanged(node);
}

void WebPanel::markChanged(bridge::DeviceNode *node)
{
    // One reply changes several things in a row: they go out together, once the reply has
    // been taken in, and only when the JSON differs.
    m_changed.insert(node);
    if (std::exchange(m_flushQueued, true)) return;
    QMetaObject::invokeMethod(this, &WebPanel::flush, Qt::QueuedConnection);
}

void WebPanel::flush()
{
    m_flushQueued = false;
    if (!m_server) return; // kept for the start
    // In the order the bridge has them, so that a new device is listed where it will stay.
    for (bridge::DeviceNode *node : m_bridge.nodes()) {
        if (!m_changed.contains(node)) continue;
        QByteArray json = compact(node->deviceJson());
        QByteArray &sent = m_sent[node->id()];
        if (json == sent) continue;
        sent = json;
        if (m_server) m_server->setDevice(node->id().toStdString(), json.toStdString());
    }
    m_changed.clear();
}

void WebPanel::command(CommandRequest request, Reply reply)
{
    QMetaObject::invokeMethod(
        this,
        [this, request = std::move(request), reply = std::move(reply)] { run(request, reply); },
        Qt::QueuedConnection);
}

void WebPanel::run(const CommandRequest &request, const Reply &reply)
{
    bridge::DeviceNode *node = m_bridge.node(QString::fromStdString(request.device));
    if (!node)
        return finish(request, reply, 404, QStringLiteral("There is no device with this ID."), {});
    auto *board = qobject_cast<bridge::BoardNode *>(node);
    const bool forBoard = request.target != Target::Output;
    if (forBoard != bool(board)) {
        return finish(request, reply, 404,
                      board ? QStringLiteral("A relay board has relays, no outputs.")
                            : QStringLiteral("A Wi-Fi IO module has outputs, no relays."),
                      node);
    }
    // Locked relays are switched from elsewhere only; "all" would switch them too, and so
    // would the bypass, which hands every relay to the board's own inputs.
    if (board && request.target != Target::Output) {
        for (int n : board->lockedRelays()) {
            if (request.target != Target::Relay || n == request.number) {
                return finish(
                    request, reply, 423,
                    QStringLiteral("Relay %1 is locked: the panel does not switch it.").arg(n),
                    node);
            }
        }
    }
    const QPointer<WebPanel> self(this);
    const QPointer<bridge::DeviceNode> target(node);
    auto done = [self, target, request, reply](const platform::OperationResult &result) {
        if (!self) return; // the service stops
        self->finish(request, reply, statusFor(result),
                     result.ok() ? QStringLiteral("confirmed") : result.message, target);
    };
    if (request.body.action == Action::Pulse)
        return board->pulse(request.number, request.body.pulseMs, done);
    node->command({node->id(), topicTarget(request.target), request.number},
                  topicWord(request.body.action), done);
}

void WebPanel::finish(const CommandRequest &request, const Reply &reply, unsigned status,
                      const QString &result, bridge::DeviceNode *node)
{
    m_audit->record(
        {QDateTime::currentDateTimeUtc(),
         QStringLiteral("%1 (%2)").arg(QString::fromStdString(request.principal.user),
                                       QLatin1String(roleName(request.principal.role))),
         QString::fromStdString(request.client), QString::fromStdString(request.device),
         QString::fromStdString(commandText(request.target, request.number, request.body)),
         QStringLiteral("%1 %2").arg(status).arg(result)});
    if (status == 200 && node)
        return reply({status, compact(node->deviceJson()).toStdString(), {}});
    QString sentence = result;
    if (!sentence.isEmpty()) sentence[0] = sentence[0].toUpper();
    if (!sentence.endsWith(QLatin1Char('.'))) sentence += QLatin1Char('.');
    reply({status, errorJson(sentence.toStdString()), {}});
}

} // namespace web
