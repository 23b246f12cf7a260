// The [schedule] section of the bridge's configuration: the zone of clock times, the place of
// sun times, the catch-up limit and how the clock's synchronisation is read. Each key is a
// handler over its text, so the config reader hooks the section in and errors are table rows.
#pragma once

#include "Clock.h"
#include "Planner.h"

#include <QHash>

#include <functional>

namespace bridge::schedule
{

struct ScheduleSettings {
    QTimeZone zone = QTimeZone::systemTimeZone(); // timezone = NAME; default: the system's
    std::optional<double> latitude;
    std::optional<double> longitude;
    int latitudeLine = 0; // where latitude or longitude is set, for the message when one is alone
    qint64 catchUpMs = kDefaultCatchUpMs;
    SyncSource clockSync = SyncSource::Auto;

    Place place() const;
};

// Reads one value into settings; gives the error text, empty when the value is good.
using ScheduleKeyHandler = std::function<QString(const QString &value, int line)>;
QHash<QString, ScheduleKeyHandler> scheduleKeys(ScheduleSettings &settings);

// What is wrong across keys once the section is read (a latitude without a longitude), with the
// line to name; empty when all is well.
struct ScheduleProblem {
    int line = 0;
    QString message;
};
std::optional<ScheduleProblem> scheduleProblem(const ScheduleSettings &settings);

// A [schedule:NAME] section: one weekly rule. Its target is "DEVICE:N" (relay or output N).
QHash<QString, ScheduleKeyHandler> ruleKeys(Rule &rule);
// What the rule lacks once its section is read, or empty.
QString ruleProblem(const Rule &rule);

// Each reads one value as written in a rule; empty error text when good.
QString readDays(const QString &value, DayMask *out);        // "daily", "mon-fri", "sat,sun"
QString readTimeOfDay(const QString &value, TimeOfDay *out); // "06:30", "sunrise-15min"
QString readDateRange(const QString &value, DateRange *out); // "04-01..09-30"
QString readAction(const QString &value, Action *out);       // "on", "off", "pulse 1000"
// "DEVICE:N", how rules, scenes and interlocks name a relay or an output.
QString readTarget(const QString &value, QString *device, int *number);

// "12h", "90min", "45s" or plain seconds, as catch_up takes it; empty when unreadable.
std::optional<qint64> parseDurationMs(const QString &text);

} // namespace bridge::schedule
