// Availability, reconnect backoff and publishing shared by boards and modules.
#include "DeviceNode.h"

#include "Log.h"
#include "MqttClient.h"

#include <utility>

namespace bridge
{

DeviceNode::DeviceNode(const NodeContext &context, const QString &id, const QString &address,
                       quint16 port, QObject *parent)
    : QObject(parent), m_context(context), m_id(id), m_address(address), m_port(port)
{
    m_clock.start();
    m_offlineDelay.setSingleShot(true);
    connect(&m_offlineDelay, &QTimer::timeout, this,
            [this] { publishState(topics().status(m_id), kOffline); });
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

DeviceDescription DeviceNode::describe(DeviceKind kind) const
{
    DeviceDescription description;
    description.kind = kind;
    description.id = m_id;
    description.name = displayName();
    description.address = m_address;
    description.mac = m_mac;
    if (m_found && !m_mac.isEmpty() && !m_macShared) description.identity = macIdentity(m_mac);
    return description;
}

RecordedDevice DeviceNode::recordEntry() const
{
    return {m_id, DeviceKind::Board, !m_found, 0, m_mac};
}

void DeviceNode::clearLeftovers()
{
    if (m_leftovers.isEmpty()) return;
    const QStringList now = deviceRetainedTopics(
        topics(), m_context.discovery ? m_context.discoveryPrefix : QString(), recordEntry());
    for (const QString &topic : std::exchange(m_leftovers, {})) {
        if (!now.contains(topic)) publishState(topic, {});
    }
}

namespace
{
const platform::OperationResult kStopping{
    platform::OperationError::Interrupted, {}, QStringLiteral("stopping")};
} // namespace

void DeviceNode::finishUp()
{
    if (m_closed || m_finishing) return;
    m_finishing = true;
    dropWaiting();
    if (!m_busy) {
        QMetaObject::invokeMethod(this, &DeviceNode::settled, Qt::QueuedConnection);
        return;
    }
    if (m_running) hurry(m_running);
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
    m_offlineDelay.stop();
    m_online = false;
    publishState(topics().status(m_id), kOffline);
    emit changed();
}

QJsonObject DeviceNode::identityJson(const QString &kind, const QJsonObject &state) const
{
    QJsonObject o{{QStringLiteral("id"), m_id},
                  {QStringLiteral("kind"), kind},
                  {QStringLiteral("address"), m_address},
                  {QStringLiteral("port"), m_port},
                  {QStringLiteral("name"), displayName()},
                  {QStringLiteral("online"), m_online},
                  {QStringLiteral("mac"), m_mac.isEmpty() ? QJsonValue() : QJsonValue(m_mac)}};
    for (auto it = state.begin(); it != state.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

void DeviceNode::setOnline(bool on, const QString &why)
{
    if (on == m_online) return;
    m_online = on;
    if (on) {
        const auto back = m_outage.ended(m_clock.elapsed());
        if (!m_flaps.isQuiet())
            log(back ? QStringLiteral("online: ") + *back : QStringLiteral("online"));
    } else {
        if (const auto line = m_flaps.dropped(m_clock.elapsed())) log(*line);
        if (!m_flaps.isQuiet()) log(QStringLiteral("offline: %1").arg(why));
    }
    // Offline goes out once the device has stayed down for a while; back before, nothing does.
    const bool offlineWaited = m_offlineDelay.isActive();
    m_offlineDelay.stop();
    if (!on && m_context.offlineDelayMs > 0)
        m_offlineDelay.start(m_context.offlineDelayMs);
    else if (!offlineWaited)
        publishState(topics().status(m_id), on ? kOnline : kOffline);
    if (on) onOnline();
    emit changed();
}

void DeviceNode::linkOpened()
{
    m_linkUp = true;
    m_unanswered = 0;
    m_reconnect.stop();
    // Not at every attempt while the device stays down: "online" says when it is back.
    if (!m_outage.isDown()) log(QStringLiteral("link up"));
}

void DeviceNode::linkFailed(const QString &why)
{
    if (m_closed) return;
    m_linkUp = false;
    m_unanswered = 0;
    setOnline(false, why);
    if (!m_reconnect.isActive()) {
        const auto line = m_outage.failed(m_clock.elapsed(), why, m_backoffMs);
        if (line && !m_flaps.isQuiet()) log(*line);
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

void DeviceNode::refuse(const Reply &reply, platform::OperationError error, const QString &line)
{
    log(line);
    if (reply) reply({error, {}, line});
}

void DeviceNode::enqueue(const Wish &wish, const Reply &reply)
{
    if (m_closed || m_finishing) {
        if (reply) reply(kStopping);
        return;
    }
    QList<Wish> waiting;
    waiting.reserve(m_queue.size());
    for (const Waiting &w : std::as_const(m_queue))
        waiting.append(w.wish);
    const Merge merge = mergeWish(waiting, wish);
    // From the back, so that the positions still hold.
    for (auto it = merge.replaced.crbegin(); it != merge.replaced.crend(); ++it) {
        const Waiting gone = m_queue.takeAt(*it);
        ++m_dropped;
        if (gone.reply)
            gone.reply({platform::OperationError::Replaced,
                        {},
                        QStringLiteral("replaced by a newer command")});
    }
    if (!merge.append) {
        // A TOGGLE that undid a waiting TOGGLE: what the sender wanted is what will be.
        ++m_dropped;
        if (reply) reply({});
        return;
    }
    m_queue.append({*merge.append, reply});
    runNext();
}

void DeviceNode::logDropped()
{
    // One line for a whole burst rather than one per command.
    if (m_dropped == 0) return;
    log(m_dropped == 1 ? QStringLiteral("1 command dropped for a newer one to the same target")
                       : QStringLiteral("%1 commands dropped for newer ones to the same target")
                             .arg(m_dropped));
    m_dropped = 0;
}

void DeviceNode::runNext()
{
    if (m_busy || m_closed || m_finishing) return;
    logDropped();
    if (m_queue.isEmpty()) return;
    const Waiting next = m_queue.takeFirst();
    m_busy = true;
    m_runningReply = next.reply;
    QObject *operation = startWish(
        next.wish,
        [this, what = wishText(next.wish)](const platform::OperationResult &result, bool switched) {
            if (result.ok())
                log(QStringLiteral("%1: %2").arg(
                    what, switched ? QStringLiteral("confirmed")
                                   : QStringLiteral("already so, nothing sent")));
            else
                log(QStringLiteral("%1 failed: %2").arg(what, result.message));
            m_busy = false;
            if (m_running) m_running->deleteLater();
            m_running.clear();
            if (const Reply reply = std::exchange(m_runningReply, {})) reply(result);
            if (m_finishing) {
                emit settled();
                return;
            }
            // The state topics already show what the device reported; the next command starts
            // from there.
            QMetaObject::invokeMethod(this, &DeviceNode::runNext, Qt::QueuedConnection);
        });
    if (m_busy)
        m_running = operation;
    else if (operation)
        operation->deleteLater();
}

void DeviceNode::dropWaiting()
{
    for (const Waiting &w : std::exchange(m_queue, {}))
        if (w.reply) w.reply(kStopping);
}

void DeviceNode::dropCommands()
{
    dropWaiting();
    if (!m_busy) return;
    m_busy = false;
    delete m_running; // its end is never reported
    if (const Reply reply = std::exchange(m_runningReply, {})) reply(kStopping);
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
