// Weekly rules: one firing per local date at most, found by walking the dates around an instant.
#include "Rule.h"

#include <QDateTime>

#include <algorithm>

namespace bridge::schedule
{
namespace
{

// A firing lies within this many days of its date: a sun time moved by up to 12 h, a draw of up
// to 6 h, a sunset after midnight far north.
constexpr int kSlackDays = 2;
// Four years, so a rule for 29 February finds its next one.
constexpr int kSearchDays = 4 * 366 + 2 * kSlackDays;

// A well-mixed 64-bit value from a seed and a date (SplitMix64's finaliser).
quint64 mix(quint64 seed, qint64 day)
{
    quint64 z = seed + quint64(day) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

QDate localDate(Instant at, const QTimeZone &zone)
{
    const Instant local = at + offsetAt(zone, at) * 1000LL;
    return QDate::fromJulianDay(kEpochDayNumber + local / kDayMs - (local % kDayMs < 0));
}

// How many dates away from its own a rule's firing may fall: a clock time stays within its
// date give or take a DST change; sun times, offsets and draws go further.
int slackDays(const Rule &rule)
{
    return rule.at.base == TimeBase::Clock && rule.randomMinutes == 0 ? 1 : kSlackDays;
}

} // namespace

bool DateRange::contains(QDate date) const
{
    const MonthDay day{date.month(), date.day()};
    if (from <= to) return from <= day && day <= to;
    return day >= from || day <= to;
}

Instant localInstant(QDate date, QTime time, const QTimeZone &zone)
{
    // The local time read as if it were UTC; the true instant is this minus the offset in force.
    const Instant naive = naiveInstant(date, time);
    const int before = offsetAt(zone, naive - kDayMs);
    const int after = offsetAt(zone, naive + kDayMs);
    std::optional<Instant> first;
    for (const int offset : {before, after}) {
        const Instant candidate = naive - offset * 1000LL;
        if (offsetAt(zone, candidate) == offset)
            first = first ? std::min(*first, candidate) : candidate;
        if (before == after) break;
    }
    if (first) return *first;
    // In the gap: the change happened between the two readings; its instant is the first one
    // after the gap.
    const Instant earliest = naive - std::max(before, after) * 1000LL;
    const QTimeZone::OffsetData change =
        zone.nextTransition(QDateTime::fromMSecsSinceEpoch(earliest - 1, Qt::UTC));
    if (change.atUtc.isValid()) return change.atUtc.toMSecsSinceEpoch();
    return naive - before * 1000LL;
}

std::optional<Instant> firingOn(const Rule &rule, const Place &place, QDate date)
{
    if (!rule.enabled || !(rule.days & dayBit(Qt::DayOfWeek(date.dayOfWeek()))))
        return std::nullopt;
    if (rule.dates && !rule.dates->contains(date)) return std::nullopt;
    Instant at = 0;
    if (rule.at.base == TimeBase::Clock) {
        at = localInstant(date, rule.at.clock, place.zone);
    } else {
        if (!place.location) return std::nullopt;
        const SunEvent which =
            rule.at.base == TimeBase::Sunrise ? SunEvent::Sunrise : SunEvent::Sunset;
        const std::optional<Instant> sun = sunEvent(which, date, place.zone, *place.location);
        if (!sun) return std::nullopt; // polar day or night: no such event today, no made-up time
        const int offset = std::clamp(rule.at.offsetMinutes, -kMaxOffsetMinutes, kMaxOffsetMinutes);
        at = *sun + offset * kMinuteMs;
    }
    const int window = std::clamp(rule.randomMinutes, 0, kMaxRandomMinutes);
    if (window > 0) {
        const qint64 span = 2 * window * 60 + 1; // whole seconds in [-window, +window] minutes
        at += (qint64(mix(rule.seed, date.toJulianDay()) % quint64(span)) - window * 60) * 1000;
    }
    return at;
}

std::optional<Instant> nextFiring(const Rule &rule, const Place &place, Instant after)
{
    if (!rule.enabled || !rule.days) return std::nullopt;
    const int slack = slackDays(rule);
    const QDate start = localDate(after, place.zone).addDays(-slack);
    std::optional<Instant> best;
    QDate lastDate; // dates past this one cannot fire before the best so far
    for (int i = 0; i < kSearchDays; ++i) {
        const QDate date = start.addDays(i);
        if (best && i > 2 * slack && lastDate < date) break;
        const std::optional<Instant> at = firingOn(rule, place, date);
        if (at && *at > after && (!best || *at < *best)) {
            best = at;
            lastDate = localDate(*at, place.zone).addDays(slack);
        }
    }
    return best;
}

std::optional<Instant> previousFiring(const Rule &rule, const Place &place, Instant atOrBefore)
{
    if (!rule.enabled || !rule.days) return std::nullopt;
    const int slack = slackDays(rule);
    const QDate start = localDate(atOrBefore, place.zone).addDays(slack);
    std::optional<Instant> best;
    QDate firstDate; // dates before this one cannot fire after the best so far
    for (int i = 0; i < kSearchDays; ++i) {
        const QDate date = start.addDays(-i);
        if (best && i > 2 * slack && date < firstDate) break;
        const std::optional<Instant> at = firingOn(rule, place, date);
        if (at && *at <= atOrBefore && (!best || *at > *best)) {
            best = at;
            firstDate = localDate(*at, place.zone).addDays(-slack);
        }
    }
    return best;
}

} // namespace bridge::schedule
