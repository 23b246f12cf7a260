// The web panel's devices and commands on the Qt thread.
#include "WebPanel.h"

#include "Audit.h"
#include "BoardNode.h"
#include "Bridge.h"
#include "BridgeConfig.h"
#include "Log.h"
#include "ModuleNode.h"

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
    case OperationError::Interrupted:
        return 503; // the bridge stops, or too many commands wait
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
    : QObject(parent), m_bridge(bridge)
{
    ServerOptions options;
    options.address = settings.address.toString().toStdString();
    options.port = settings.port;
    m_server = std::make_unique<Server>(options, *this);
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
    std::string why;
    if (!m_server->start(&why)) {
        *error = QString::fromStdString(why);
        return false;
    }
    return true;
}

quint16 WebPanel::port() const
{
    return m_server->port();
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
    // In the order the bridge has them, so that a new device is listed where it will stay.
    for (bridge::DeviceNode *node : m_bridge.nodes()) {
        if (!m_changed.contains(node)) continue;
        QByteArray json = compact(node->deviceJson());
        QByteArray &sent = m_sent[node->id()];
        if (json == sent) continue;
        sent = json;
        m_server->setDevice(node->id().toStdString(), json.toStdString());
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
    // Locked relays are switched from elsewhere only; "all" would switch them too.
    if (board && (request.target == Target::Relay || request.target == Target::All)) {
        for (int n : board->lockedRelays()) {
            if (request.target == Target::All || n == request.number) {
                return finish(
                    request, reply, 423,
                    QStringLiteral("Relay %1 is locked: the panel does not switch it.").arg(n),
                    node);
            }
        }
    }
    const QPointer<WebPanel> self(this);
    const QPointer<bridge::DeviceNode> target(node);
    auto done = [self, target, request, reply](const platform::OperationResult &result,
                                               bool switched) {
        if (!self) return; // the service stops
        const unsigned status = statusFor(result);
        const QString text = !result.ok() ? result.message
                             : switched   ? QStringLiteral("confirmed")
                                          : QStringLiteral("already so, nothing sent");
        self->finish(request, reply, status, text, target);
    };
    if (request.body.action == Action::Pulse)
        return board->pulse(request.number, request.body.pulseMs, done);
    node->command({node->id(), topicTarget(request.target), request.number},
                  topicWord(request.body.action), done);
}

void WebPanel::finish(const CommandRequest &request, const Reply &reply, unsigned status,
                      const QString &result, bridge::DeviceNode *node)
{
    audit({QDateTime::currentDateTimeUtc(), QString::fromStdString(request.principal.user),
           QString::fromLatin1(roleName(request.principal.role)),
           QString::fromStdString(request.client), QString::fromStdString(request.device),
           QString::fromStdString(commandText(request.target, request.number, request.body)),
           int(status), result});
    if (status == 200 && node) return reply({status, compact(node->deviceJson()).toStdString()});
    QString sentence = result;
    if (!sentence.isEmpty()) sentence[0] = sentence[0].toUpper();
    if (!sentence.endsWith(QLatin1Char('.'))) sentence += QLatin1Char('.');
    reply({status, errorJson(sentence.toStdString())});
}

} // namespace web
