// The schedule engine on a clock: one timer for the planner's next due instant, re-armed when
// the wall clock is set; nothing fires while the clock is unsynchronised; a clock stepped
// forward fires no flood (only each relay's latest on/off, within the catch-up limit) and one
// stepped back fires nothing twice. It emits firings; carrying them out is the service's.
#pragma once

#include "Clock.h"
#include "Planner.h"

#include <QObject>
#include <QTimer>

#include <limits>

namespace bridge::schedule
{

struct SchedulerSettings {
    qint64 catchUpMs = kDefaultCatchUpMs;
    // A firing handed out later than this after its instant counts as missed (the clock jumped
    // or the machine slept): on/off are then caught up, pulses and scenes dropped.
    qint64 lateToleranceMs = kMinuteMs;
    // While the clock is unsynchronised, how often to look again.
    int syncRecheckMs = 10 * 1000;
    // The longest single wait, so a slowly slewed clock does not drift a long wait.
    int maxWaitMs = int(kHourMs);
};

class Scheduler : public QObject
{
    Q_OBJECT

  public:
    Scheduler(Clock &clock, Place place, SchedulerSettings settings = {},
              QObject *parent = nullptr);

    const Planner &planner() const { return m_planner; }
    const SchedulerSettings &settings() const { return m_settings; }
    // Both keep what was already due as done.
    void setRules(QList<Rule> rules);
    void setPlace(Place place);

    // Starts once the clock is synchronised, first catching up each relay's latest on/off since
    // lastRun (the last instant the service ran, if it knows it) within the catch-up limit.
    void start(Instant lastRun = std::numeric_limits<Instant>::min());
    bool running() const { return m_running; }
    bool waitingForClock() const { return m_waitingForClock; }

    // What a relay should be now by its schedules, for a board that comes back: its latest
    // on/off within the catch-up limit. Empty before the clock is synchronised.
    std::optional<ScheduledState> stateNow(const QString &target) const;

  public slots:
    // Looks at the clock and hands out what is due. The timer and the clock's signal call it.
    void wake();

  signals:
    // One firing to carry out, in order; catchUp ones describe the state to restore.
    void due(const bridge::schedule::Firing &firing);
    // The clock is not synchronised: schedules wait (emitted once per wait, for one log line).
    void clockNotSynchronised();
    // A jump of the clock was seen: forward (missed firings caught up) or back.
    void clockJumped(qint64 byMs);

  private:
    void emitAll(const QList<Firing> &firings);
    void arm(Instant now);

    Clock &m_clock;
    SchedulerSettings m_settings;
    Planner m_planner;
    QTimer m_timer;
    bool m_started = false;
    bool m_running = false;
    bool m_waitingForClock = false;
    Instant m_lastRun = std::numeric_limits<Instant>::min();
};

} // namespace bridge::schedule
