// Sunrise and sunset for a place and a local date, by the NOAA solar calculator's equations,
// so schedules can say "at sunset" and days without one say so instead of making a time up.
#pragma once

#include <QDate>
#include <QTimeZone>

#include <optional>

namespace bridge::schedule
{

// Milliseconds since 1970-01-01T00:00Z: the one way the engine names an instant.
using Instant = qint64;

inline constexpr qint64 kMinuteMs = 60 * 1000;
inline constexpr qint64 kHourMs = 60 * kMinuteMs;
inline constexpr qint64 kDayMs = 24 * kHourMs;

struct GeoLocation {
    double latitude = 0;  // degrees, north positive
    double longitude = 0; // degrees, east positive
    friend bool operator==(const GeoLocation &, const GeoLocation &) = default;
};

enum class SunEvent { Sunrise, Sunset };

// QDate's Julian day number of 1970-01-01.
inline constexpr qint64 kEpochDayNumber = 2440588;

// A local date and time read as if it were UTC (no zone lookups: the engine's hot path).
inline Instant naiveInstant(QDate date, QTime time)
{
    return (date.toJulianDay() - kEpochDayNumber) * kDayMs + time.msecsSinceStartOfDay();
}
// The zone's offset from UTC at an instant, in seconds.
int offsetAt(const QTimeZone &zone, Instant at);

// The sunrise or sunset of the solar day whose noon falls on localDate in zone: the instant
// the sun's upper limb crosses the horizon (centre 0.833° below it, refraction included).
// Empty on a polar day or night, when the sun does not cross the horizon that day. The event
// may fall on the next or the previous calendar day far north or south (a sunset after
// midnight), which is why a day is named by its noon.
std::optional<Instant> sunEvent(SunEvent which, QDate localDate, const QTimeZone &zone,
                                const GeoLocation &where);

} // namespace bridge::schedule
