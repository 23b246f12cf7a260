// A weekly rule ("Mon–Fri at sunset −15 min: relay on, April–September, ±10 min") and the pure
// functions that say when it fires: the next firing after an instant and the last one before.
// Local times are read in the configured zone through the tz database, never a fixed offset.
#pragma once

#include "Sun.h"

#include <QString>
#include <QTime>
#include <QTimeZone>

#include <optional>

namespace bridge::schedule
{

// Days of the week as bits: Monday is bit 0, Sunday bit 6 (Qt::DayOfWeek minus one).
using DayMask = quint8;
inline constexpr DayMask kEveryDay = 0x7f;
constexpr DayMask dayBit(Qt::DayOfWeek day)
{
    return DayMask(1u << (int(day) - 1));
}

enum class TimeBase { Clock, Sunrise, Sunset };

// When on a day: a local clock time, or sunrise or sunset moved by offsetMinutes.
struct TimeOfDay {
    TimeBase base = TimeBase::Clock;
    QTime clock{0, 0};     // Clock only
    int offsetMinutes = 0; // Sunrise and Sunset only; at most kMaxOffsetMinutes either way
    friend bool operator==(const TimeOfDay &, const TimeOfDay &) = default;
};
inline constexpr int kMaxOffsetMinutes = 12 * 60;

enum class ActionKind { On, Off, Pulse, Scene };

struct Action {
    ActionKind kind = ActionKind::On;
    int pulseMs = 0; // Pulse only
    QString scene;   // Scene only: the scene's name
    friend bool operator==(const Action &, const Action &) = default;
};

// A day of the year, for date ranges; 29 February is a day like the others.
struct MonthDay {
    int month = 1;
    int day = 1;
    friend auto operator<=>(const MonthDay &, const MonthDay &) = default;
};

// The days from..to, both included; wraps over New Year when from is after to
// (15 November – 15 February).
struct DateRange {
    MonthDay from;
    MonthDay to;
    bool contains(QDate date) const;
    friend bool operator==(const DateRange &, const DateRange &) = default;
};

struct Rule {
    QString name;   // for the audit: "schedule: Garden morning"
    QString target; // the relay it acts on, as the service names it; empty for a scene
    DayMask days = kEveryDay;
    TimeOfDay at;
    Action action;
    // Presence simulation: each day's time moves by up to this many minutes either way, by a
    // draw fixed by seed and the date, so the same day always gives the same time.
    int randomMinutes = 0; // 0..kMaxRandomMinutes
    quint64 seed = 0;
    std::optional<DateRange> dates;
    bool enabled = true;
};
inline constexpr int kMaxRandomMinutes = 6 * 60;

// Where the rules are read: the zone of their clock times and the place of their sun.
struct Place {
    QTimeZone zone = QTimeZone::systemTimeZone();
    std::optional<GeoLocation> location; // none: sun rules never fire
};

// The instant a local date and time name in zone. A time in a spring-forward gap gives the
// first instant after the gap; a time repeated on a fall-back day gives its first occurrence.
Instant localInstant(QDate date, QTime time, const QTimeZone &zone);

// The rule's firing for one local date, if it fires that day (its day of the week, its date
// range, and a sunrise or sunset that exists). The instant may fall on a neighbouring date.
std::optional<Instant> firingOn(const Rule &rule, const Place &place, QDate date);

// The first firing strictly after `after`, and the last one at or before `atOrBefore`; empty
// when the rule is disabled or fires on none of the next (previous) four years' days.
std::optional<Instant> nextFiring(const Rule &rule, const Place &place, Instant after);
std::optional<Instant> previousFiring(const Rule &rule, const Place &place, Instant atOrBefore);

} // namespace bridge::schedule
