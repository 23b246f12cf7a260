// The NOAA solar calculator's equations (low-precision solar position, good to about a minute
// away from the poles), iterated so declination and the equation of time are taken at the
// event itself rather than at noon.
#include "Sun.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bridge::schedule
{
namespace
{

constexpr double kUnixEpochJulianDay = 2440587.5;
constexpr double kJ2000 = 2451545.0;
// Sun's centre below the horizon at rise and set: refraction 0.567° + half the disc 0.266°.
constexpr double kZenithDegrees = 90.833;
// The equations break down at the poles themselves.
constexpr double kLatitudeLimit = 89.8;
constexpr int kRefinements = 3;

double radians(double degrees)
{
    return degrees * std::numbers::pi / 180.0;
}
double degrees(double radians)
{
    return radians * 180.0 / std::numbers::pi;
}

struct SolarPosition {
    double declination;    // degrees
    double equationOfTime; // minutes
};

SolarPosition solarPosition(Instant at)
{
    const double julianDay = kUnixEpochJulianDay + double(at) / double(kDayMs);
    const double t = (julianDay - kJ2000) / 36525.0; // Julian centuries since J2000
    const double meanLongitude = std::fmod(280.46646 + t * (36000.76983 + 0.0003032 * t), 360.0);
    const double meanAnomaly = 357.52911 + t * (35999.05029 - 0.0001537 * t);
    const double eccentricity = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
    const double m = radians(meanAnomaly);
    const double centre = std::sin(m) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
                          std::sin(2 * m) * (0.019993 - 0.000101 * t) + std::sin(3 * m) * 0.000289;
    const double omega = radians(125.04 - 1934.136 * t);
    const double apparentLongitude = meanLongitude + centre - 0.00569 - 0.00478 * std::sin(omega);
    const double meanObliquity =
        23.0 + (26.0 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60.0) / 60.0;
    const double obliquity = meanObliquity + 0.00256 * std::cos(omega);

    const double declination =
        degrees(std::asin(std::sin(radians(obliquity)) * std::sin(radians(apparentLongitude))));
    const double y = std::pow(std::tan(radians(obliquity) / 2), 2);
    const double l0 = radians(meanLongitude);
    const double equation = y * std::sin(2 * l0) - 2 * eccentricity * std::sin(m) +
                            4 * eccentricity * y * std::sin(m) * std::cos(2 * l0) -
                            0.5 * y * y * std::sin(4 * l0) -
                            1.25 * eccentricity * eccentricity * std::sin(2 * m);
    return {declination, 4 * degrees(equation)};
}

// The sun's hour angle at rise or set, in degrees; empty when it stays above (polar day) or
// below (polar night) the horizon all day.
std::optional<double> hourAngle(double latitude, double declination)
{
    const double lat = radians(latitude);
    const double dec = radians(declination);
    const double cosH = std::cos(radians(kZenithDegrees)) / (std::cos(lat) * std::cos(dec)) -
                        std::tan(lat) * std::tan(dec);
    if (cosH < -1.0 || cosH > 1.0) return std::nullopt;
    return degrees(std::acos(cosH));
}

} // namespace

int offsetAt(const QTimeZone &zone, Instant at)
{
    // A UTC QDateTime: a local-time one costs a conversion through the C library each time.
    return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(at, Qt::UTC));
}

std::optional<Instant> sunEvent(SunEvent which, QDate localDate, const QTimeZone &zone,
                                const GeoLocation &where)
{
    const double latitude = std::clamp(where.latitude, -kLatitudeLimit, kLatitudeLimit);
    // The UTC day whose mean solar noon is nearest the local date's noon.
    const Instant naiveNoon = naiveInstant(localDate, QTime(12, 0));
    const Instant localNoon = naiveNoon - offsetAt(zone, naiveNoon) * 1000LL;
    const double dayGuess = double(localNoon) / double(kDayMs) - 0.5 + where.longitude / 360.0;
    const Instant utcMidnight = qint64(std::llround(dayGuess)) * kDayMs;
    const double sign = which == SunEvent::Sunrise ? -1.0 : 1.0;
    const auto eventAt = [&](double hourAngleDegrees, double equationOfTime) {
        const double minutes =
            720.0 - 4.0 * where.longitude + sign * 4.0 * hourAngleDegrees - equationOfTime;
        return utcMidnight + qint64(std::llround(minutes * double(kMinuteMs)));
    };

    // Whether there is an event at all is decided at noon; the refinements move it only.
    Instant at = eventAt(0, 0);
    SolarPosition sun = solarPosition(at);
    const std::optional<double> atNoon = hourAngle(latitude, sun.declination);
    if (!atNoon) return std::nullopt;
    at = eventAt(*atNoon, sun.equationOfTime);
    for (int i = 0; i < kRefinements; ++i) {
        sun = solarPosition(at);
        const std::optional<double> h = hourAngle(latitude, sun.declination);
        if (!h) break; // the sun only grazes the horizon: keep the last estimate
        at = eventAt(*h, sun.equationOfTime);
    }
    return at;
}

} // namespace bridge::schedule
