// A relay's one-shot and auto-off timers.
#include "RelayTimers.h"

#include <algorithm>

namespace bridge::schedule
{
namespace
{
constexpr qint64 kFirstRetryMs = 5000;
constexpr qint64 kLongestRetryMs = 5 * kMinuteMs;
} // namespace

qint64 retryDelayMs(int failures)
{
    const int doublings = std::clamp(failures - 1, 0, 16);
    return std::min(kFirstRetryMs << doublings, kLongestRetryMs);
}

std::optional<Instant> RelayTimers::oneShotAt() const
{
    return m_oneShot ? std::optional<Instant>(m_oneShot->at) : std::nullopt;
}

void RelayTimers::seen(bool on, Instant at)
{
    if (on && !m_onSince) m_onSince = at;
    if (!on) m_onSince.reset();
    // The state a retried switch wanted, reached by other means (a poll after the board's
    // return, someone else's command): nothing more to do.
    if (m_pending && m_pending->on == on && !m_inFlight) m_pending.reset();
}

void RelayTimers::commandFromElsewhere(bool on)
{
    // Contrary: it wants the other state than the one-shot would switch to ("on" cancels "off
    // at 22:30"); one that agrees leaves it, and the one-shot then finds nothing to do.
    if (m_oneShot && m_oneShot->on != on) m_oneShot.reset();
    if (m_pending && m_pending->on != on && !m_inFlight) m_pending.reset();
}

void RelayTimers::confirmed(bool on, Instant at)
{
    m_inFlight = false;
    m_pending.reset();
    seen(on, at);
}

void RelayTimers::failed(Instant at)
{
    m_inFlight = false;
    if (m_pending) m_pending->retryAt = at + retryDelayMs(m_pending->attempts);
}

std::optional<Instant> RelayTimers::autoOffAt() const
{
    if (!m_maxOnMs || !m_onSince) return std::nullopt;
    return *m_onSince + *m_maxOnMs;
}

std::optional<Instant> RelayTimers::nextDeadline() const
{
    if (m_inFlight) return std::nullopt;
    std::optional<Instant> next;
    const auto consider = [&next](std::optional<Instant> at) {
        if (at && (!next || *at < *next)) next = at;
    };
    if (m_pending) {
        consider(m_pending->retryAt);
    } else {
        consider(autoOffAt());
    }
    consider(oneShotAt());
    return next;
}

TimerSwitch RelayTimers::send(Pending pending)
{
    ++pending.attempts;
    m_pending = pending;
    m_inFlight = true;
    return {pending.on, pending.reason, pending.attempts};
}

std::optional<TimerSwitch> RelayTimers::due(Instant now)
{
    if (m_inFlight) return std::nullopt;
    if (m_oneShot && m_oneShot->at <= now) {
        const OneShot shot = *m_oneShot;
        m_oneShot.reset();
        return send({shot.on, TimerReason::OneShot});
    }
    if (m_pending && m_pending->retryAt <= now) return send(*m_pending);
    if (!m_pending) {
        if (const std::optional<Instant> off = autoOffAt(); off && *off <= now)
            return send({false, TimerReason::AutoOff});
    }
    return std::nullopt;
}

} // namespace bridge::schedule
