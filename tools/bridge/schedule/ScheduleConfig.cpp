// [schedule] keys: each reads its text and says what is wrong, in the config reader's words.
#include "ScheduleConfig.h"

#include <QRegularExpression>
#include <QStringList>

#include <cstdlib>

namespace bridge::schedule
{
namespace
{

// Turns configuration text into ScheduleSettings and Rule values. scheduleKeys and ruleKeys each
// build a table from key name to handler; a handler parses its text, often through one of the read
// functions, and writes into the object the table was built on. An empty string back means the
// value was taken, other text is the error, and a refused value leaves its setting as it was.
// Conditions that span keys can't be judged by a single handler, so scheduleProblem and
// ruleProblem are for after the whole section has been read.
constexpr qint64 kMaxCatchUpMs = 7 * kDayMs;

// Shared by latitude and longitude, which differ only in limit. The limit itself is accepted, so
// 90 and -90 are both valid latitudes. On error *out is not touched, so a refused first value
// still counts as not given.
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

// A half-given position counts as none: location is filled only when both coordinates are present.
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
    // An empty unit falls through to 1000, so "45" and "45s" both give 45000, while "90min" gives
    // 5400000.
    return amount * (unit == u"h" ? kHourMs : unit == u"min" ? kMinuteMs : 1000);
}

// The handlers keep a reference to s, so the settings must outlive the returned table and stay at
// the same address while it is used.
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
             // Recorded before the value is read, so the line is known even when the value is
             // refused.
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
             // The limit is inclusive: 168h is taken, 169h refused.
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
    // Both missing is fine, since a schedule with clock times alone needs no position.
    if (s.latitude.has_value() != s.longitude.has_value())
        return ScheduleProblem{s.latitudeLine,
                               QStringLiteral("latitude and longitude go together (sun times "
                                              "need both)")};
    return std::nullopt;
}

namespace
{
// The order matters: an index in this list is the day's bit number in DayMask, Monday 0 to Sunday
// 6.
const QStringList kDayNames{QStringLiteral("mon"), QStringLiteral("tue"), QStringLiteral("wed"),
                            QStringLiteral("thu"), QStringLiteral("fri"), QStringLiteral("sat"),
                            QStringLiteral("sun")};

// Only the first three letters count, so "Monday" and "mon" both give 0. An unknown or empty name
// gives -1.
int dayIndex(const QString &name)
{
    return int(kDayNames.indexOf(name.trimmed().toLower().left(3)));
}
} // namespace

QString readDays(const QString &value, DayMask *out)
{
    const QString v = value.trimmed().toLower();
    if (v == u"daily" || v == u"every day") {
        *out = kEveryDay;
        return {};
    }
    DayMask mask = 0;
    for (const QString &part : v.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList ends = part.split(QLatin1Char('-'));
        const int from = dayIndex(ends.value(0));
        // A single day is treated as a range that ends where it starts. "mon-" splits into two
        // ends with the second empty, which dayIndex turns into -1 and the next check refuses.
        const int to = ends.size() == 2 ? dayIndex(ends.value(1)) : from;
        if (ends.size() > 2 || from < 0 || to < 0)
            return QStringLiteral("'%1' is no list of days (such as mon-fri, sat,sun or daily)")
                .arg(value);
        // A range may wrap over the week's end: fri-mon.
        for (int d = from;; d = (d + 1) % 7) {
            // The bit is set before the end is tested, so a single day still sets its one bit.
            // fri-mon runs 4, 5, 6, 0 and gives 0x71. Both ends must be within 0..6 here, or the
            // loop would never meet its end.
            mask |= DayMask(1u << d);
            if (d == to) break;
        }
    }
    // Reached with an empty mask when the text held nothing but commas or was blank, as empty
    // parts are skipped.
    if (mask == 0) return QStringLiteral("no day given (such as mon-fri or daily)");
    *out = mask;
    return {};
}

QString readTimeOfDay(const QString &value, TimeOfDay *out)
{
    // The offset is optional as a whole, but once there it needs a sign and digits; only its unit
    // may be left out, and then it is minutes.
    static const QRegularExpression sun(
        QStringLiteral("^(sunrise|sunset)\\s*(?:([+-])\\s*(\\d{1,3})\\s*(min|h)?)?$"));
    const QString v = value.trimmed().toLower();
    if (const QRegularExpressionMatch m = sun.match(v); m.hasMatch()) {
        TimeOfDay t;
        t.base = m.captured(1) == u"sunrise" ? TimeBase::Sunrise : TimeBase::Sunset;
        if (m.hasCaptured(2)) {
            // "sunset+1h" gives 60 and "sunrise-15min" gives -15; plain "sunrise" skips this and
            // keeps offset 0.
            const int amount = m.captured(3).toInt() * (m.captured(4) == u"h" ? 60 : 1);
            t.offsetMinutes = m.captured(2) == u"-" ? -amount : amount;
        }
        // Checked after conversion to minutes, so 12h and 720min both pass and 721min does not.
        if (std::abs(t.offsetMinutes) > kMaxOffsetMinutes)
            return QStringLiteral("'%1': an offset from the sun of at most 12 h").arg(value);
        *out = t;
        return {};
    }
    // Text that failed the sun pattern also lands here, so a malformed "sunrise+" gets the general
    // message below.
    const QTime clock = QTime::fromString(v, QStringLiteral("H:mm"));
    if (!clock.isValid())
        return QStringLiteral("'%1' is no time (such as 06:30, sunrise-15min or sunset+1h)")
            .arg(value);
    *out = TimeOfDay{TimeBase::Clock, clock, 0};
    return {};
}

QString readDateRange(const QString &value, DateRange *out)
{
    const QStringList ends = value.trimmed().split(QStringLiteral(".."));
    const auto day = [](const QString &text, MonthDay *md) {
        // A leap year, so that 02-29 reads.
        const QDate d = QDate::fromString(QStringLiteral("2024-") + text.trimmed(),
                                          QStringLiteral("yyyy-MM-dd"));
        if (!d.isValid()) return false;
        *md = {d.month(), d.day()};
        return true;
    };
    DateRange range;
    // The size test comes first because the indexing after it relies on two parts. A start later
    // than the end is not an error: 11-15..02-15 is a range over New Year.
    if (ends.size() != 2 || !day(ends[0], &range.from) || !day(ends[1], &range.to))
        return QStringLiteral("'%1' is no range of days (MM-DD..MM-DD, such as 04-01..09-30)")
            .arg(value);
    *out = range;
    return {};
}

QString readAction(const QString &value, Action *out)
{
    static const QRegularExpression pulse(QStringLiteral("^pulse\\s+(\\d{1,5})$"));
    const QString v = value.trimmed().toLower();
    if (v == u"on" || v == u"off") {
        *out = Action{v == u"on" ? ActionKind::On : ActionKind::Off, 0, {}};
        return {};
    }
    if (const QRegularExpressionMatch m = pulse.match(v); m.hasMatch()) {
        const int ms = m.captured(1).toInt();
        // 0 and 60001 to 99999 match the pattern but fail here, and fall through to the common
        // message at the end.
        if (ms >= 1 && ms <= 60000) {
            *out = Action{ActionKind::Pulse, ms, {}};
            return {};
        }
    }
    return QStringLiteral("'%1' is none of on, off, pulse MS (1 to 60000)").arg(value);
}

QString readTarget(const QString &value, QString *device, int *number)
{
    static const QRegularExpression target(QStringLiteral("^([a-z0-9_]+):(\\d{1,2})$"));
    const QRegularExpressionMatch m = target.match(value.trimmed());
    // No match becomes 0, so one range check covers both bad syntax and a bad number.
    const int n = m.hasMatch() ? m.captured(2).toInt() : 0;
    if (n < 1 || n > 12)
        return QStringLiteral("'%1' is no DEVICE:N (a device ID and a relay or output 1 to 12)")
            .arg(value);
    *device = m.captured(1);
    *number = n;
    return {};
}

// As with scheduleKeys, the handlers write through a reference: the rule must not be moved, for
// instance by a growing list, while the table is in use.
QHash<QString, ScheduleKeyHandler> ruleKeys(Rule &rule)
{
    return {
        {QStringLiteral("relay"),
         [&rule](const QString &v, int) {
             QString device;
             int number = 0;
             const QString error = readTarget(v, &device, &number);
             // Rebuilt from the parsed parts, so "garden:07" is stored as "garden:7" and one relay
             // has one spelling.
             if (error.isEmpty()) rule.target = QStringLiteral("%1:%2").arg(device).arg(number);
             return error;
         }},
        {QStringLiteral("scene"),
         [&rule](const QString &v, int) {
             if (v.trimmed().isEmpty()) return QStringLiteral("a scene's name");
             rule.action = Action{ActionKind::Scene, 0, v.trimmed()};
             return QString();
         }},
        {QStringLiteral("days"),
         [&rule](const QString &v, int) { return readDays(v, &rule.days); }},
        {QStringLiteral("at"),
         [&rule](const QString &v, int) { return readTimeOfDay(v, &rule.at); }},
        {QStringLiteral("action"),
         [&rule](const QString &v, int) {
             // readAction replaces the whole Action, which would lose the scene's name already
             // stored there.
             if (rule.action.kind == ActionKind::Scene)
                 return QStringLiteral("a scene's rule takes no action");
             return readAction(v, &rule.action);
         }},
        {QStringLiteral("random"),
         [&rule](const QString &v, int) {
             const std::optional<qint64> ms = parseDurationMs(v);
             if (!ms || *ms > kMaxRandomMinutes * kMinuteMs)
                 return QStringLiteral("'%1' is no duration up to 6h (such as 10min)").arg(v);
             // Whole minutes only, rounded down: 90s becomes 1.
             rule.randomMinutes = int(*ms / kMinuteMs);
             return QString();
         }},
        {QStringLiteral("dates"),
         [&rule](const QString &v, int) {
             DateRange range;
             // Read into a local first, because rule.dates is optional and must stay empty when
             // the text is refused.
             const QString error = readDateRange(v, &range);
             if (error.isEmpty()) rule.dates = range;
             return error;
         }},
        {QStringLiteral("enabled"),
         [&rule](const QString &v, int) {
             if (v != u"yes" && v != u"no")
                 return QStringLiteral("'%1' is neither yes nor no").arg(v);
             rule.enabled = v == u"yes";
             return QString();
         }},
    };
}

// Requires exactly one of relay and scene. Keys left out otherwise keep the defaults in Rule, so a
// relay without an action is switched on.
QString ruleProblem(const Rule &rule)
{
    const bool scene = rule.action.kind == ActionKind::Scene;
    if (scene && !rule.target.isEmpty()) return QStringLiteral("give a relay or a scene, not both");
    if (!scene && rule.target.isEmpty())
        return QStringLiteral("no relay (relay = DEVICE:N) or scene");
    return {};
}

} // namespace bridge::schedule
