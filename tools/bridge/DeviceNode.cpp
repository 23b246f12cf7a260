// Availability and reconnect backoff shared by boards and modules.
#include "DeviceNode.h"

#include "Log.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace bridge
{

// Opens no link; start() does that. The context is kept by reference, so it must outlive the node.
DeviceNode::DeviceNode(core::Kind kind, const NodeContext &context, const QString &id,
                       const QString &address, quint16 port, QObject *parent)
    : core::Device(kind, id, parent), m_context(context), m_address(address), m_port(port)
{
    m_clock.start();
    m_reconnect.setSingleShot(true);
    // A pending retry can still fire after close(), which does not stop the timer, so the closing
    // check keeps it from opening a new link.
    connect(&m_reconnect, &QTimer::timeout, this, [this] {
        if (!isClosing()) openLink();
    });
}

QString DeviceNode::label() const
{
    return QStringLiteral("%1 (%2:%3)").arg(id(), m_address).arg(m_port);
}

void DeviceNode::log(const QString &text) const
{
    logLine(QStringLiteral("%1: %2").arg(label(), text));
}

QString DeviceNode::displayName() const
{
    if (!m_configuredName.isEmpty()) return m_configuredName;
    if (!m_searchName.isEmpty()) return m_searchName;
    return id();
}

// Success carries the fixed text "confirmed", any failure the session's own message; `switched`
// passes through unchanged.
core::Result DeviceNode::resultOf(const platform::OperationResult &result, bool switched)
{
    using platform::OperationError;
    core::Reason reason = core::Reason::Confirmed;
    switch (result.error) {
    case OperationError::None:
        break;
    case OperationError::Link:
        reason = core::Reason::Unreachable;
        break;
    case OperationError::NoReply:
        reason = core::Reason::Timeout;
        break;
    case OperationError::NotConfirmed:
        reason = core::Reason::NotConfirmed;
        break;
    case OperationError::NoSuchRelay:
        reason = core::Reason::NotSupported;
        break;
    case OperationError::Interrupted:
        reason = core::Reason::Stopping;
        break;
    case OperationError::Replaced:
        reason = core::Reason::Replaced;
        break;
    }
    return {reason, result.ok() ? QStringLiteral("confirmed") : result.message, switched};
}

void DeviceNode::close()
{
    if (isClosing()) return;
    dropCommands();
    dropLink();
}

// Bypasses setOnline(), so nothing is logged, onlineChanged is not emitted and no offline time is
// recorded.
void DeviceNode::markOffline()
{
    m_online = false;
    emit changed();
}

QJsonObject DeviceNode::identityJson(const QString &kind, const QJsonObject &state) const
{
    QJsonObject o{{QStringLiteral("id"), id()},
                  {QStringLiteral("kind"), kind},
                  {QStringLiteral("address"), m_address},
                  {QStringLiteral("port"), m_port},
                  {QStringLiteral("name"), displayName()},
                  {QStringLiteral("online"), m_online},
                  {QStringLiteral("mac"), m_mac.isEmpty() ? QJsonValue() : QJsonValue(m_mac)}};
    // Offline: since when, and when it last answered (seconds since 1970; not while online,
    // so that a poll's answer changes nothing shown).
    if (!m_online && m_offlineSinceMs > 0)
        o.insert(QStringLiteral("offline_since"), double(m_offlineSinceMs) / 1000);
    if (!m_online && m_lastReplyMs > 0)
        o.insert(QStringLiteral("last_reply"), double(m_lastReplyMs) / 1000);
    // Inserted last, so a state field with the same key as one above replaces it.
    for (auto it = state.begin(); it != state.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

void DeviceNode::setOnline(bool on, const QString &why)
{
    // Repeated reports of the same state stop here, so answered() can call this for each reply
    // without logging or emitting again.
    if (on == m_online) return;
    m_online = on;
    if (!on) m_offlineSinceMs = QDateTime::currentMSecsSinceEpoch();
    if (on) {
        // The outage is ended even when flapping keeps the log quiet; only the line is held back.
        const auto back = m_outage.ended(m_clock.elapsed());
        if (!m_flaps.isQuiet())
            log(back ? QStringLiteral("online: ") + *back : QStringLiteral("online"));
    } else {
        // This drop is counted before isQuiet() is asked, so the answer already takes it into
        // account.
        if (const auto line = m_flaps.dropped(m_clock.elapsed())) log(*line);
        if (!m_flaps.isQuiet()) log(QStringLiteral("offline: %1").arg(why));
    }
    emit onlineChanged(on);
    if (on) onOnline();
    emit changed();
}

void DeviceNode::linkOpened()
{
    // The backoff is not reset here but at the first answer, so a device that accepts connections
    // and stays silent is still retried ever more slowly.
    m_linkUp = true;
    m_unanswered = 0;
    m_reconnect.stop();
    // Not at every attempt while the device stays down: "online" says when it is back.
    if (!m_outage.isDown()) log(QStringLiteral("link up"));
}

void DeviceNode::linkFailed(const QString &why)
{
    if (isClosing()) return;
    m_linkUp = false;
    m_unanswered = 0;
    setOnline(false, why);
    // One failure may be reported twice, as when dropLink() follows in pollSent(). While a retry
    // is pending, the second report neither logs nor doubles the delay.
    if (!m_reconnect.isActive()) {
        // Must run before scheduleReconnect(), which doubles m_backoffMs: the line gets the delay
        // that is about to be used.
        const auto line = m_outage.failed(m_clock.elapsed(), why, m_backoffMs);
        if (line && !m_flaps.isQuiet()) log(*line);
        scheduleReconnect();
    }
}

void DeviceNode::scheduleReconnect()
{
    m_reconnect.start(m_backoffMs);
    // Successive delays are 1000, 2000, 4000, 8000, 16000 and then 30000 ms, where 32000 is
    // capped.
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
    m_lastReplyMs = QDateTime::currentMSecsSinceEpoch();
    // A late reply after the link failed updates the last-reply time but must not show the device
    // online or shorten the backoff.
    if (!m_linkUp) return;
    m_backoffMs = kReconnectFirstMs;
    setOnline(true, {});
}

} // namespace bridge
