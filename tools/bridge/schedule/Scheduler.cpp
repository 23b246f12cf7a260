// The scheduler's one decision, at each wake: wait for the clock, catch up, or hand out.
#include "Scheduler.h"

#include <algorithm>

namespace bridge::schedule
{

Scheduler::Scheduler(Clock &clock, Place place, SchedulerSettings settings, QObject *parent)
    : QObject(parent), m_clock(clock), m_settings(settings), m_planner(std::move(place))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Scheduler::wake);
    connect(&m_clock, &Clock::wallClockSet, this, &Scheduler::wake);
}

void Scheduler::setRules(QList<Rule> rules)
{
    m_planner.setRules(std::move(rules));
    if (m_running) arm(m_clock.now());
}

void Scheduler::setPlace(Place place)
{
    m_planner.setPlace(std::move(place));
    if (m_running) arm(m_clock.now());
}

void Scheduler::start(Instant lastRun)
{
    m_started = true;
    m_lastRun = lastRun;
    wake();
}

std::optional<ScheduledState> Scheduler::stateNow(const QString &target) const
{
    if (!m_clock.synchronised()) return std::nullopt;
    const Instant now = m_clock.now();
    return scheduledState(m_planner.rules(), m_planner.place(), target, now,
                          now - m_settings.catchUpMs - 1);
}

void Scheduler::wake()
{
    if (!m_started) return;
    const Instant now = m_clock.now();
    if (!m_clock.synchronised()) {
        if (!m_waitingForClock) {
            m_waitingForClock = true;
            emit clockNotSynchronised();
        }
        m_timer.start(m_settings.syncRecheckMs);
        return;
    }
    m_waitingForClock = false;

    if (!m_running) {
        m_running = true;
        m_planner.reset(now);
        emitAll(m_planner.catchUp(m_lastRun, now, m_settings.catchUpMs));
    } else if (now < m_planner.cursor()) {
        // Set back: what was handed out up to the cursor is not handed out again. Set back
        // further than the catch-up limit, the old cursor was the wrong time: start from now.
        emit clockJumped(now - m_planner.cursor());
        if (m_planner.cursor() - now > m_settings.catchUpMs) m_planner.reset(now);
    } else if (const std::optional<Instant> next = m_planner.nextDue();
               next && *next < now - m_settings.lateToleranceMs) {
        // Forward past firings (a step of the clock, a sleep): no flood, only each relay's
        // latest on/off.
        emit clockJumped(now - *next);
        const Instant since = m_planner.cursor();
        m_planner.reset(now);
        emitAll(m_planner.catchUp(since, now, m_settings.catchUpMs));
    } else {
        emitAll(m_planner.takeDue(now));
    }
    arm(now);
}

void Scheduler::emitAll(const QList<Firing> &firings)
{
    for (const Firing &firing : firings)
        emit due(firing);
}

void Scheduler::arm(Instant now)
{
    const std::optional<Instant> next = m_planner.nextDue();
    if (!next) {
        m_timer.stop();
        return;
    }
    m_timer.start(int(std::clamp<qint64>(*next - now, 0, m_settings.maxWaitMs)));
}

} // namespace bridge::schedule
