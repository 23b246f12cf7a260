// [schedule] keys: each reads its text and says what is wrong, in the config reader's words.
#include "ScheduleConfig.h"

#include <QRegularExpression>

namespace bridge::schedule
{
namespace
{

constexpr qint64 kMaxCatchUpMs = 7 * kDayMs;

QString readDegrees(const QString &value, double limit, std::optional<double> *out)
{
    bool ok = false;
    const double degrees = value.toDouble(&ok);
    if (!ok || degrees < -limit || degrees > limit)
        return QStringLiteral("'%1' is no number of degrees from -%2 to %2 (decimal, "
                              "north and east positive)")
            .arg(value)
            .arg(limit);
    *out = degrees;
    return {};
}

} // namespace

Place ScheduleSettings::place() const
{
    Place place{zone, std::nullopt};
    if (latitude && longitude) place.location = GeoLocation{*latitude, *longitude};
    return place;
}

std::optional<qint64> parseDurationMs(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,9})\\s*(s|min|h|)$"));
    const QRegularExpressionMatch m = pattern.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const qint64 amount = m.captured(1).toLongLong();
    const QString unit = m.captured(2);
    return amount * (unit == u"h" ? kHourMs : unit == u"min" ? kMinuteMs : 1000);
}

QHash<QString, ScheduleKeyHandler> scheduleKeys(ScheduleSettings &s)
{
    return {
        {QStringLiteral("timezone"),
         [&s](const QString &v, int) {
             if (v.isEmpty()) {
                 s.zone = QTimeZone::systemTimeZone();
                 return QString();
             }
             const QTimeZone zone(v.toUtf8());
             if (!zone.isValid())
                 return QStringLiteral("unknown time zone '%1' (a name from the tz database, "
                                       "such as Europe/Berlin)")
                     .arg(v);
             // "UTC+02:00" is a zone to Qt, but one that never follows the place's DST changes.
             if (zone.id().startsWith("UTC+") || zone.id().startsWith("UTC-"))
                 return QStringLiteral("'%1' is a fixed offset; name the place's zone (such as "
                                       "Europe/Berlin) so summer time is followed")
                     .arg(v);
             s.zone = zone;
             return QString();
         }},
        {QStringLiteral("latitude"),
         [&s](const QString &v, int line) {
             s.latitudeLine = line;
             return readDegrees(v, 90, &s.latitude);
         }},
        {QStringLiteral("longitude"),
         [&s](const QString &v, int line) {
             s.latitudeLine = s.latitudeLine ? s.latitudeLine : line;
             return readDegrees(v, 180, &s.longitude);
         }},
        {QStringLiteral("catch_up"),
         [&s](const QString &v, int) {
             const std::optional<qint64> ms = parseDurationMs(v);
             if (!ms || *ms > kMaxCatchUpMs)
                 return QStringLiteral("'%1' is no duration up to 7 days (such as 12h, 90min, "
                                       "0 for none)")
                     .arg(v);
             s.catchUpMs = *ms;
             return QString();
         }},
        {QStringLiteral("clock_sync"),
         [&s](const QString &v, int) {
             static const QHash<QString, SyncSource> names{
                 {QStringLiteral("auto"), SyncSource::Auto},
                 {QStringLiteral("timesyncd"), SyncSource::Timesyncd},
                 {QStringLiteral("kernel"), SyncSource::Kernel},
                 {QStringLiteral("none"), SyncSource::Always},
             };
             const auto found = names.constFind(v);
             if (found == names.constEnd())
                 return QStringLiteral("'%1' is none of auto, timesyncd, kernel, none").arg(v);
             s.clockSync = *found;
             return QString();
         }},
    };
}

std::optional<ScheduleProblem> scheduleProblem(const ScheduleSettings &s)
{
    if (s.latitude.has_value() != s.longitude.has_value())
        return ScheduleProblem{s.latitudeLine,
                               QStringLiteral("latitude and longitude go together (sun times "
                                              "need both)")};
    return std::nullopt;
}

} // namespace bridge::schedule
