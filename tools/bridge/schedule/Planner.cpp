// The planner keeps one entry per rule, its next firing after the cursor, in a min-heap.
#include "Planner.h"

#include <QSet>

#include <algorithm>

namespace bridge::schedule
{

// Two views of the same rules: looking back, scheduledState finds the on/off state a relay should
// hold; looking forward, Planner queues the next firing of each rule that has one. takeDue pops
// what is due, queues each rule's following firing and advances the cursor. New rules, a new place
// or a reset rebuild the queue from the cursor, while catchUp and nextFor work from the rules and
// leave both alone.
bool setsState(const Rule &rule)
{
    return rule.enabled && !rule.target.isEmpty() &&
           (rule.action.kind == ActionKind::On || rule.action.kind == ActionKind::Off);
}

std::optional<ScheduledState> scheduledState(const QList<Rule> &rules, const Place &place,
                                             const QString &target, Instant now, Instant notBefore)
{
    std::optional<ScheduledState> latest;
    for (int i = 0; i < rules.size(); ++i) {
        const Rule &rule = rules[i];
        if (rule.target != target || !setsState(rule)) continue;
        const std::optional<Instant> at = previousFiring(rule, place, now);
        if (!at || *at <= notBefore) continue;
        const bool on = rule.action.kind == ActionKind::On;
        // With on and off both at 1000, off wins in either list order; two equal firings of the
        // same state keep the lower index.
        if (!latest || *at > latest->since || (*at == latest->since && latest->on && !on))
            latest = ScheduledState{on, *at, i};
    }
    return latest;
}

Planner::Planner(Place place, QList<Rule> rules, Instant cursor)
    : m_place(std::move(place)), m_rules(std::move(rules)), m_cursor(cursor)
{
    rebuild();
}

void Planner::setRules(QList<Rule> rules)
{
    m_rules = std::move(rules);
    rebuild();
}

void Planner::setPlace(Place place)
{
    m_place = std::move(place);
    rebuild();
}

// Unlike takeDue, this can move the cursor back, and firings after it are then handed out again.
void Planner::reset(Instant cursor)
{
    m_cursor = cursor;
    rebuild();
}

void Planner::rebuild()
{
    // Entries hold indexes into m_rules, so a changed list needs a new queue.
    std::vector<Entry> entries;
    entries.reserve(std::size_t(m_rules.size()));
    for (int i = 0; i < m_rules.size(); ++i) {
        if (const std::optional<Instant> at = nextFiring(m_rules[i], m_place, m_cursor))
            entries.push_back({*at, i});
    }
    m_queue = decltype(m_queue)(std::greater<>(), std::move(entries));
}

std::optional<Instant> Planner::nextDue() const
{
    if (m_queue.empty()) return std::nullopt;
    return m_queue.top().at;
}

QList<Firing> Planner::takeDue(Instant upTo)
{
    QList<Firing> due;
    while (!m_queue.empty() && m_queue.top().at <= upTo) {
        const Entry entry = m_queue.top();
        m_queue.pop();
        due.append({entry.at, entry.rule, false});
        // Searching from the entry's own instant, not upTo, keeps repeats: a daily 08:00 rule
        // taken from Monday 07:00 to Wednesday 09:00 gives three firings.
        if (const auto next = nextFiring(m_rules[entry.rule], m_place, entry.at))
            m_queue.push({*next, entry.rule});
    }
    m_cursor = std::max(m_cursor, upTo);
    return due;
}

QList<Firing> Planner::catchUp(Instant since, Instant now, qint64 catchUpMs) const
{
    // scheduledState excludes notBefore itself, hence the extra 1: with now 100000 and catchUpMs
    // 5000 the bound is 94999, and a firing at 95000 still counts.
    const Instant notBefore = std::max(since, now - catchUpMs - 1);
    QSet<QString> seen;
    QList<Firing> out;
    for (const Rule &rule : m_rules) {
        // One pass per relay is enough, as scheduledState goes through all its rules.
        if (!setsState(rule) || seen.contains(rule.target)) continue;
        seen.insert(rule.target);
        if (const auto state = scheduledState(m_rules, m_place, rule.target, now, notBefore))
            out.append({state->since, state->rule, true});
    }
    std::sort(out.begin(), out.end(), [](const Firing &a, const Firing &b) {
        return a.at != b.at ? a.at < b.at : a.rule < b.rule;
    });
    return out;
}

std::optional<Firing> Planner::nextFor(const QString &target, Instant after) const
{
    std::optional<Firing> best;
    for (int i = 0; i < m_rules.size(); ++i) {
        // Pulses count here too, as setsState is not asked; on a tie the earlier rule stays.
        if (m_rules[i].target != target) continue;
        const std::optional<Instant> at = nextFiring(m_rules[i], m_place, after);
        if (at && (!best || *at < best->at)) best = Firing{*at, i, false};
    }
    return best;
}

} // namespace bridge::schedule
