// Availability, reconnect backoff and publishing shared by boards and modules.
#include "DeviceNode.h"

#include "Log.h"
#include "MqttClient.h"

namespace bridge
{

DeviceNode::DeviceNode(const NodeContext &context, const QString &id, const QString &address,
                       quint16 port, QObject *parent)
    : QObject(parent), m_context(context), m_id(id), m_address(address), m_port(port)
{
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, [this] {
        if (!m_closed) openLink();
    });
}

QString DeviceNode::label() const
{
    return QStringLiteral("%1 (%2:%3)").arg(m_id, m_address).arg(m_port);
}

void DeviceNode::log(const QString &text) const
{
    logLine(QStringLiteral("%1: %2").arg(label(), text));
}

QString DeviceNode::displayName() const
{
    if (!m_configuredName.isEmpty()) return m_configuredName;
    if (!m_searchName.isEmpty()) return m_searchName;
    return m_id;
}

void DeviceNode::close()
{
    if (m_closed) return;
    m_closed = true;
    dropCommands();
    dropLink();
}

void DeviceNode::publishState(const QString &topic, const QByteArray &payload)
{
    if (m_context.client) m_context.client->publish(topic, payload, true); // none: MQTT is off
}

void DeviceNode::publishOffline()
{
    m_online = false;
    publishState(topics().status(m_id), kOffline);
    emit changed();
}

QJsonObject DeviceNode::identityJson(const QString &kind, const QString &mac) const
{
    return {{QStringLiteral("id"), m_id},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("address"), m_address},
            {QStringLiteral("port"), m_port},
            {QStringLiteral("name"), displayName()},
            {QStringLiteral("online"), m_online},
            {QStringLiteral("mac"), mac.isEmpty() ? QJsonValue() : QJsonValue(mac)}};
}

void DeviceNode::setOnline(bool on, const QString &why)
{
    if (on == m_online) return;
    m_online = on;
    log(on ? QStringLiteral("online") : QStringLiteral("offline: %1").arg(why));
    publishState(topics().status(m_id), on ? kOnline : kOffline);
    if (on) onOnline();
    emit changed();
}

void DeviceNode::linkOpened()
{
    m_linkUp = true;
    m_unanswered = 0;
    m_reconnect.stop();
    log(QStringLiteral("link up"));
}

void DeviceNode::linkFailed(const QString &why)
{
    if (m_closed) return;
    m_linkUp = false;
    m_unanswered = 0;
    setOnline(false, why);
    if (!m_reconnect.isActive()) {
        log(QStringLiteral("link down: %1; next attempt in %2 ms").arg(why).arg(m_backoffMs));
        scheduleReconnect();
    }
}

void DeviceNode::scheduleReconnect()
{
    m_reconnect.start(m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, kReconnectMaxMs);
}

void DeviceNode::pollSent()
{
    if (!m_linkUp) return;
    // Counted when the next query goes out: the one before it had a whole interval to be
    // answered.
    if (++m_unanswered > kMissedPollsOffline) {
        // Said first, so that the close this causes is not taken for the reason.
        linkFailed(QStringLiteral("no answer to %1 polls").arg(kMissedPollsOffline));
        dropLink();
    }
}

void DeviceNode::answered()
{
    m_unanswered = 0;
    if (!m_linkUp) return;
    m_backoffMs = kReconnectFirstMs;
    setOnline(true, {});
}

void DeviceNode::refuse(const Done &finished, platform::OperationError error, const QString &text)
{
    log(text);
    if (finished) finished({error, 0, text}, false);
}

void DeviceNode::enqueue(const Command &command)
{
    if (m_closed)
        return refuse(command.finished, platform::OperationError::Interrupted,
                      QStringLiteral("%1 refused: the bridge stops").arg(command.what));
    if (m_queue.size() >= kMaxQueuedCommands) {
        return refuse(command.finished, platform::OperationError::Interrupted,
                      QStringLiteral("%1 refused: %2 commands are waiting already")
                          .arg(command.what)
                          .arg(m_queue.size()));
    }
    m_queue.append(command);
    runNext();
}

void DeviceNode::runNext()
{
    if (m_running || m_queue.isEmpty() || m_closed) return;
    const Command command = m_queue.takeFirst();
    m_running = command.start([this, what = command.what, finished = command.finished](
                                  const platform::OperationResult &result, bool switched) {
        if (result.ok())
            log(QStringLiteral("%1: %2").arg(
                what, switched ? QStringLiteral("confirmed")
                               : QStringLiteral("already so, nothing sent")));
        else
            log(QStringLiteral("%1 failed: %2").arg(what, result.message));
        if (m_running) m_running->deleteLater();
        m_running.clear();
        if (finished) finished(result, switched);
        // The state topics already show what the device reported; the next command starts
        // from there.
        QMetaObject::invokeMethod(this, &DeviceNode::runNext, Qt::QueuedConnection);
    });
}

void DeviceNode::dropCommands()
{
    const QList<Command> dropped = std::exchange(m_queue, {});
    delete m_running; // its end is never reported
    for (const Command &command : dropped) {
        if (command.finished)
            command.finished(
                {platform::OperationError::Interrupted, 0, QStringLiteral("the bridge stops")},
                false);
    }
}

void DeviceNode::publishDiscovery(const DeviceDescription &description)
{
    if (!m_context.discovery || !m_context.client) return;
    QSet<QString> now;
    for (const RetainedMessage &message :
         discoveryConfigs(topics(), m_context.discoveryPrefix, description)) {
        now.insert(message.topic);
        m_context.client->publish(message.topic, message.payload, true);
    }
    for (const QString &gone : std::as_const(m_discoveryTopics)) {
        if (!now.contains(gone)) m_context.client->publish(gone, {}, true);
    }
    m_discoveryTopics = now;
}

} // namespace bridge
