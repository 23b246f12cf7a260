// One relay's timers as a pure state machine: a one-shot switch ("off at 22:30", "off in 2 h",
// the end of "on for 10 min") and auto-off (max_on: off this long after the relay is seen on,
// whoever switched it on). A switch that is not confirmed is retried with a growing wait and
// counted for the report, never forgotten. The service feeds it what it sees and sends.
#pragma once

#include "Sun.h"

#include <optional>

namespace bridge::schedule
{

enum class TimerReason { OneShot, AutoOff };

// A switch the timers want sent now.
struct TimerSwitch {
    bool on = false;
    TimerReason reason = TimerReason::OneShot;
    int attempt = 1; // 2 and more: a retry
    friend bool operator==(const TimerSwitch &, const TimerSwitch &) = default;
};

// The wait before the attempt after `failures` failed ones: 5 s, 10 s, 20 s ... at most 5 min.
qint64 retryDelayMs(int failures);

class RelayTimers
{
  public:
    explicit RelayTimers(std::optional<qint64> maxOnMs = std::nullopt) : m_maxOnMs(maxOnMs) {}

    void setMaxOn(std::optional<qint64> maxOnMs) { m_maxOnMs = maxOnMs; }
    // "Switch to `on` at `at`"; replaces an earlier one-shot.
    void setOneShot(bool on, Instant at) { m_oneShot = OneShot{on, at}; }
    void cancelOneShot() { m_oneShot.reset(); }
    std::optional<Instant> oneShotAt() const;
    bool oneShotOn() const { return m_oneShot && m_oneShot->on; }

    // The relay seen in a state (a poll, a confirmed command of any face, the board's button).
    void seen(bool on, Instant at);
    // A command for this relay from any face but these timers: it cancels the one-shot and a
    // switch being retried that it contradicts.
    void commandFromElsewhere(bool on);
    // The switch handed out by due() was confirmed, or failed (not sent, not confirmed).
    void confirmed(bool on, Instant at);
    void failed(Instant at);

    // When due() will next have something; empty: nothing planned (or a switch in flight).
    std::optional<Instant> nextDeadline() const;
    // The switch to send now, if one is due; until confirmed() or failed(), nothing more.
    std::optional<TimerSwitch> due(Instant now);

    // Failed attempts of the switch being retried (0: none), for the report.
    int failures() const { return m_pending ? m_pending->attempts - (m_inFlight ? 1 : 0) : 0; }
    bool inFlight() const { return m_inFlight; }

  private:
    struct OneShot {
        bool on;
        Instant at;
    };
    struct Pending {
        bool on;
        TimerReason reason;
        int attempts = 0;
        Instant retryAt = 0;
    };
    std::optional<Instant> autoOffAt() const;
    TimerSwitch send(Pending pending);

    std::optional<qint64> m_maxOnMs;
    std::optional<OneShot> m_oneShot;
    std::optional<Pending> m_pending;
    std::optional<Instant> m_onSince; // seen on since; empty while off or not known
    bool m_inFlight = false;
};

} // namespace bridge::schedule
