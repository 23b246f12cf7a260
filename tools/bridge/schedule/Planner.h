// Schedules as state and as events: what a relay should be now by its rules, and a planner that
// hands out the firings of many rules in order, so one timer set for the next due instant
// serves them all.
#pragma once

#include "Rule.h"

#include <QList>

#include <optional>
#include <queue>
#include <vector>

namespace bridge::schedule
{

// How far back a missed on/off is still applied at start, on a board's return or after a clock
// jump; older ones are left to the next firing.
inline constexpr qint64 kDefaultCatchUpMs = 12 * kHourMs;

// One firing of a rule, to be carried out.
struct Firing {
    Instant at = 0;       // the instant it was due
    int rule = -1;        // index in the planner's rules
    bool catchUp = false; // applied late, as the state its relay should be in now
    friend bool operator==(const Firing &, const Firing &) = default;
};

// What a relay should be by its schedules: on or off, since which firing of which rule.
struct ScheduledState {
    bool on = false;
    Instant since = 0;
    int rule = -1;
    friend bool operator==(const ScheduledState &, const ScheduledState &) = default;
};

// Whether a rule's firing sets a relay's state: on and off do, pulses and scenes do not (they
// are events, never caught up).
bool setsState(const Rule &rule);

// The most recent on/off firing of target's rules at or before now and after notBefore; on the
// same instant an off wins. Empty when none fell in that window.
std::optional<ScheduledState> scheduledState(const QList<Rule> &rules, const Place &place,
                                             const QString &target, Instant now, Instant notBefore);

class Planner
{
  public:
    explicit Planner(Place place = {}, QList<Rule> rules = {}, Instant cursor = 0);

    const Place &place() const { return m_place; }
    const QList<Rule> &rules() const { return m_rules; }
    // Both keep the cursor: what was due up to it stays done.
    void setRules(QList<Rule> rules);
    void setPlace(Place place);

    // Everything at or before the cursor is done; takeDue moves it.
    Instant cursor() const { return m_cursor; }
    // Forgets what was due up to `cursor` without handing it out (a restart, a clock jump).
    void reset(Instant cursor);

    // The earliest firing after the cursor: when to wake next.
    std::optional<Instant> nextDue() const;
    // The firings after the cursor up to and including upTo, in order (ties in rule order); the
    // cursor moves to upTo. An upTo at or before the cursor (the clock set back) gives nothing,
    // so nothing fires twice.
    QList<Firing> takeDue(Instant upTo);

    // For each relay, its most recent on/off firing after `since` and no older than
    // now - catchUpMs, marked catchUp, in order. Does not move the cursor.
    QList<Firing> catchUp(Instant since, Instant now, qint64 catchUpMs = kDefaultCatchUpMs) const;

    // The next firing of a relay's rules after an instant, for "off at 22:00" under a relay.
    std::optional<Firing> nextFor(const QString &target, Instant after) const;

  private:
    struct Entry {
        Instant at;
        int rule;
        bool operator>(const Entry &other) const
        {
            return at != other.at ? at > other.at : rule > other.rule;
        }
    };
    void rebuild();

    Place m_place;
    QList<Rule> m_rules;
    Instant m_cursor;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> m_queue;
};

} // namespace bridge::schedule
