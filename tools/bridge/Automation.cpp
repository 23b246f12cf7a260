// Schedules, timers, auto-off, scenes and the interlock watch, as a face of the device core.
#include "Automation.h"

#include "Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <limits>

namespace bridge
{

using schedule::Instant;

namespace
{
// The longest single wait of the timers, so that a slowly slewed clock does not drift it.
constexpr qint64 kLongestTimerWaitMs = schedule::kHourMs;

// "hall:3": made for every relay of a board at each change it reports, so without arg()'s
// parsing.
QString key(const QString &device, int number)
{
    QString k;
    // Room for the colon and up to four digits, so a usual relay number costs no second
    // allocation.
    k.reserve(device.size() + 5);
    k.append(device).append(u':');
    // Twelve characters hold any 32-bit int, since "-2147483648" takes eleven, so to_chars() has
    // room enough and its error code is not looked at.
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    k.append(QLatin1StringView(digits, end - digits));
    return k;
}

// The relays of a board, the outputs of a module, as the device last reported them.
QJsonArray statesOf(const QJsonObject &state)
{
    // When neither member is an array the result is an empty array, for which stateAt() answers
    // "unknown" whatever the number.
    const QJsonValue relays = state.value(QStringLiteral("relays"));
    return relays.isArray() ? relays.toArray() : state.value(QStringLiteral("outputs")).toArray();
}

// Numbers count from 1, so relay 3 is read from index 2. Outside the array, or where the value is
// not a boolean, the answer is nullopt, which means unknown and must not be taken for off.
// Comparing with "== true" treats unknown as not on.
std::optional<bool> stateAt(const QJsonArray &states, int number)
{
    const QJsonValue v = states.at(number - 1);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

// "relay 3 on", as the audit names what was done.
QString auditWhat(const core::Command &command)
{
    return core::commandText(command).toLower();
}

// The text for the audit and the log: "confirmed", or the core's reason code followed by its
// sentence.
QString resultText(const core::Result &result)
{
    return result.ok() ? QStringLiteral("confirmed")
                       : QStringLiteral("%1: %2").arg(
                             QLatin1String(core::reasonCode(result.reason)), result.text);
}
} // namespace

// Wires the scheduler, the relay timers and the device core together, but starts no schedule: that
// is left to start(), so useDatabase() can add the stored rules, timers and last times in between.
Automation::Automation(core::Devices &devices, schedule::Clock &clock, const Config &config,
                       QObject *parent)
    : QObject(parent), m_devices(devices), m_clock(clock), m_config(config)
{
    schedule::SchedulerSettings settings;
    settings.catchUpMs = config.schedule.catchUpMs;
    m_scheduler =
        std::make_unique<schedule::Scheduler>(clock, config.schedule.place(), settings, this);
    applyRules();
    connect(m_scheduler.get(), &schedule::Scheduler::due, this, &Automation::onFiring);
    connect(m_scheduler.get(), &schedule::Scheduler::clockNotSynchronised, this, [this] {
        if (m_config.rules.isEmpty()) return; // timers and auto-off count time, not dates
        logLine(QStringLiteral("schedule: the system clock is not synchronised yet; schedules "
                               "wait for it"));
    });
    connect(m_scheduler.get(), &schedule::Scheduler::clockJumped, this, [](qint64 byMs) {
        logLine(QStringLiteral("schedule: the clock jumped %1 by %2 s; only each relay's latest "
                               "on/off is applied, nothing twice")
                    .arg(byMs < 0 ? QStringLiteral("back") : QStringLiteral("forward"))
                    .arg(std::abs(byMs) / 1000));
    });

    // timed() enters these relays in m_timed, so armTimers() and wakeTimers() look at their
    // longest on-time from the beginning.
    for (const FixedDevice &d : std::as_const(m_config.devices))
        for (auto it = d.maxOnRelays.cbegin(); it != d.maxOnRelays.cend(); ++it)
            timed(d.id, it.key()).setMaxOn(it.value());

    m_timerWake.setSingleShot(true);
    // Qt's default timer type may be off by about 5 %, which is three minutes for a wait of an
    // hour.
    m_timerWake.setTimerType(Qt::PreciseTimer);
    connect(&m_timerWake, &QTimer::timeout, this, &Automation::wakeTimers);
    // The wait is worked out from the wall clock, so it has to be worked out again when that clock
    // is set.
    connect(&m_clock, &schedule::Clock::wallClockSet, this, &Automation::armTimers);

    applyInterlocks();
    for (const FixedDevice &d : std::as_const(m_config.devices))
        if (!d.pulseRelays.isEmpty()) m_pulses.insert(d.id, d.pulseRelays);
    m_devices.setPulseRelays(m_pulses);
    connect(&m_devices, &core::Devices::submitted, this, &Automation::onSubmitted);
    // Devices that exist now are watched by this loop, later ones through added(). Without the
    // loop those created before this object would go unnoticed.
    for (core::Device *device : m_devices.all())
        watch(device);
    connect(&m_devices, &core::Devices::added, this, &Automation::watch);
}

Automation::~Automation() = default;

// Hands the configuration's rules and the stored ones to the scheduler as one list, configuration
// first. Call it after each change of m_stored. The cached texts of nextText() come from the old
// rules, so m_next has to be emptied before the devices announce a change and listeners ask for
// the texts again.
void Automation::applyRules()
{
    QList<schedule::Rule> all = m_config.rules;
    all.append(m_stored);
    m_ruleTargets.clear();
    // A rule for a scene has no target. The set lets nextText() return at once for the relays that
    // no rule names.
    for (const schedule::Rule &rule : std::as_const(all))
        if (!rule.target.isEmpty()) m_ruleTargets.insert(rule.target);
    m_next.clear();
    m_scheduler->setRules(all);
    for (core::Device *device : m_devices.all())
        emit device->changed(); // what comes next under each relay
}

namespace
{
// A rule as the API writes it, read with the config's own readers; empty error when good.
struct ReadRule {
    schedule::Rule rule;
    // Which JSON field is at fault; import() puts the entry's place in front, as in
    // "schedules[2].at".
    QString field;
    QString error;
};

// Reads one rule and stops at the first fault, leaving its field and sentence in the result. Used
// for the stored rows, for a single rule from the API and for an import, so the three accept the
// same things. It does not check that a named scene exists; storeRule() and import() do that
// themselves.
ReadRule ruleFromJson(const QString &name, const QJsonObject &o)
{
    ReadRule r;
    r.rule.name = name;
    // With a fixed second argument the seed depends on the name and not on Qt's per-process hash
    // seed, so a rule does not get another one at each start.
    r.rule.seed = qHash(name, 0x5eed);
    static const QStringList known{QStringLiteral("relay"),  QStringLiteral("scene"),
                                   QStringLiteral("days"),   QStringLiteral("at"),
                                   QStringLiteral("action"), QStringLiteral("random_min"),
                                   QStringLiteral("dates"),  QStringLiteral("enabled")};
    const auto fail = [&r](const QString &field, const QString &error) {
        r.field = field;
        r.error = error;
        return r;
    };
    // A misspelled optional field is refused here; otherwise the rule would be taken without it
    // and run differently from what was asked.
    for (const QString &k : o.keys())
        if (!known.contains(k)) return fail(k, QStringLiteral("Unknown field '%1'.").arg(k));
    const auto text = [&o](const char *k) { return o.value(QLatin1String(k)).toString(); };
    // The two are equal when both fields are given or neither is, and both cases are refused.
    if (o.contains(QStringLiteral("relay")) == o.contains(QStringLiteral("scene")))
        return fail(QStringLiteral("relay"), QStringLiteral("Give a relay or a scene."));
    if (o.contains(QStringLiteral("scene"))) {
        if (text("scene").isEmpty())
            return fail(QStringLiteral("scene"), QStringLiteral("scene is a scene's name."));
        r.rule.action = {schedule::ActionKind::Scene, 0, text("scene")};
    } else {
        QString device;
        int number = 0;
        if (const QString e = schedule::readTarget(text("relay"), &device, &number); !e.isEmpty())
            return fail(QStringLiteral("relay"), e);
        // Put together again from the parts read, so that the target is spelled as key() spells
        // it. nextText() looks it up by that text.
        r.rule.target = QStringLiteral("%1:%2").arg(device).arg(number);
        if (const QString e = schedule::readAction(text("action"), &r.rule.action); !e.isEmpty())
            return fail(QStringLiteral("action"), e);
    }
    const QJsonValue days = o.value(QStringLiteral("days"));
    // Days may come as a list or as text: ["mon","tue"] becomes "mon,tue" and goes through the
    // same reader as the string form.
    const QString dayText =
        days.isArray() ? days.toVariant().toStringList().join(QLatin1Char(',')) : days.toString();
    // Without the field the rule keeps the days it was constructed with.
    if (!days.isUndefined()) {
        if (const QString e = schedule::readDays(dayText, &r.rule.days); !e.isEmpty())
            return fail(QStringLiteral("days"), e);
    }
    if (const QString e = schedule::readTimeOfDay(text("at"), &r.rule.at); !e.isEmpty())
        return fail(QStringLiteral("at"), e);
    if (o.contains(QStringLiteral("random_min"))) {
        // The default of -1 makes a value that is not a number fail the range test. The range is
        // tested before int(m), since converting a double that does not fit an int is undefined;
        // 7.5 then fails because int(m) is 7.
        const double m = o.value(QStringLiteral("random_min")).toDouble(-1);
        if (m < 0 || m > schedule::kMaxRandomMinutes || m != int(m))
            return fail(QStringLiteral("random_min"),
                        QStringLiteral("random_min is whole minutes from 0 to 360."));
        r.rule.randomMinutes = int(m);
    }
    if (o.contains(QStringLiteral("dates"))) {
        schedule::DateRange range;
        if (const QString e = schedule::readDateRange(text("dates"), &range); !e.isEmpty())
            return fail(QStringLiteral("dates"), e);
        r.rule.dates = range;
    }
    if (o.contains(QStringLiteral("enabled"))) {
        if (!o.value(QStringLiteral("enabled")).isBool())
            return fail(QStringLiteral("enabled"), QStringLiteral("enabled is true or false."));
        r.rule.enabled = o.value(QStringLiteral("enabled")).toBool();
    }
    return r;
}
} // namespace

// Loads what was made from the page and the API and puts it in force. Call it before start(),
// which needs the time the service was last alive. When there is no database, or the schedules
// cannot be read, m_storeOk is not set here, and the store functions then answer 503 and write
// nothing.
void Automation::useDatabase(state::StateDb *db)
{
    if (!db) {
        logLine(QStringLiteral("schedule: no state database; schedules cannot be made from the "
                               "page, those of the configuration run"));
        return;
    }
    QSqlDatabase sql = db->database();
    QSqlQuery query(sql);
    if (!query.exec(QStringLiteral("SELECT name, rule FROM schedules ORDER BY name"))) {
        logLine(QStringLiteral("schedule: the schedules in %1 cannot be read (%2); those made from "
                               "the page are stopped, those of the configuration run")
                    .arg(db->path(), query.lastError().text()));
        return;
    }
    while (query.next()) {
        const QString name = query.value(0).toString();
        const ReadRule r =
            ruleFromJson(name, QJsonDocument::fromJson(query.value(1).toByteArray()).object());
        // A rule that does not read is left out of m_stored and m_storedBodies alike, so
        // exportJson() does not contain it. Its row stays in the database.
        if (!r.error.isEmpty()) {
            logLine(QStringLiteral("schedule: stored rule '%1' is not used: %2: %3")
                        .arg(name, r.field, r.error));
            continue;
        }
        m_stored.append(r.rule);
        // The body is kept as it was written, because exportJson() gives it out again and the
        // parsed rule is not turned back into JSON for that.
        m_storedBodies.insert(name, QJsonDocument::fromJson(query.value(1).toByteArray()).object());
    }
    loadStored(sql);
    // The writer is taken after loading, so nothing is written through it while the tables are
    // still being read.
    m_writer = db->writer();
    m_storeOk = true;
    // Boards already watched were away since the service stopped, not since ever.
    if (m_aliveBefore) {
        // Only moved later, never earlier: a board seen going away after the last stamp keeps its
        // own time.
        for (DeviceWatch &w : m_watched)
            if (w.returning) w.awaySince = std::max(w.awaySince, *m_aliveBefore);
    }
    // The stored rules, groups and timers are in memory but not yet active; these three calls hand
    // them to the scheduler, to the core and to the wake-up timer.
    applyRules();
    applyInterlocks();
    armTimers();
    emit scenesChanged();
}

// Reads the remaining tables one after another through a single query object. A table that cannot
// be read is logged and the others still load. The timers come last, because a failure there
// returns from the function.
void Automation::loadStored(QSqlDatabase &db)
{
    QSqlQuery query(db);
    const auto read = [&query, &db](const char *sql) {
        if (query.exec(QLatin1String(sql))) return true;
        logLine(QStringLiteral("schedule: %1 cannot be read from the state database (%2)")
                    .arg(QString::fromLatin1(sql).section(' ', 3, 3), query.lastError().text()));
        return false;
    };
    const auto array = [&query](int column) {
        return QJsonDocument::fromJson(query.value(column).toByteArray()).array();
    };
    if (read("SELECT name, steps FROM scenes ORDER BY name")) {
        while (query.next()) {
            // Scenes are looked up before this one is appended; otherwise scene() would find the
            // stored scene itself and report a clash.
            const SceneConfig stored{query.value(0).toString(), sceneFromJson(array(1))};
            if (stored.steps.isEmpty())
                logLine(QStringLiteral("schedule: stored scene '%1' is not used: its steps do not "
                                       "read")
                            .arg(stored.name));
            else if (scene(stored.name))
                logLine(QStringLiteral("schedule: stored scene '%1' is not used: the "
                                       "configuration has a scene of that name")
                            .arg(stored.name));
            m_storedScenes.append(stored); // kept, and exported, whether in force or not
        }
    }
    if (read("SELECT name, relays FROM interlocks ORDER BY name")) {
        while (query.next())
            m_storedGroups.append({query.value(0).toString(), interlockFromJson(array(1))});
    }
    // When the service was last known to run. Without this row m_aliveBefore stays empty, and
    // start() lets the catch-up limit decide alone.
    if (read("SELECT time_ms FROM service_alive") && query.next())
        m_aliveBefore = query.value(0).toLongLong();
    if (read("SELECT name, last_ms FROM schedule_runs")) {
        while (query.next())
            m_lastRun.insert(query.value(0).toString(), query.value(1).toLongLong());
    }
    if (!read("SELECT device, number, state, at_ms FROM timers")) return;
    // Taken once, so that all the timers are judged against the same moment.
    const Instant now = m_clock.now();
    QStringList dropped;
    while (query.next()) {
        const QString device = query.value(0).toString();
        const int number = query.value(1).toInt();
        const StoredTimer t{query.value(2).toBool(), query.value(3).toLongLong()};
        const QString k = key(device, number);
        const QString what = QStringLiteral("%1 %2 at %3")
                                 .arg(k, t.on ? QStringLiteral("on") : QStringLiteral("off"),
                                      QDateTime::fromMSecsSinceEpoch(t.at, m_config.schedule.zone)
                                          .toString(Qt::ISODate));
        // With a catch-up limit of ten minutes, a timer set for 18:00 is still armed when the
        // service is back at 18:05, and dropped when it is back at 18:20.
        if (t.at < now - m_config.schedule.catchUpMs) {
            // Too long ago to be what anyone still wants: dropped, and said so.
            logLine(QStringLiteral("timer: %1 fell while the service was away, longer ago than "
                                   "catch_up; dropped")
                        .arg(what));
            dropped.append(k);
            continue;
        }
        if (t.at <= now)
            logLine(
                QStringLiteral("timer: %1 fell while the service was away; applied now").arg(what));
        // An instant already past may be set as it is: armTimers() turns it into a wait of 0 ms
        // and wakeTimers() switches the relay.
        timed(device, number).setOneShot(t.on, t.at);
        // Recorded as already stored, so the next storeTimers() finds no difference and does not
        // write the same row again.
        m_storedTimers.insert(k, t);
    }
    // Deleted after the loop, so the table is not changed while the query is still stepping
    // through it. "hall:3" is taken apart into "hall" and 3, which relies on device IDs without a
    // colon.
    for (const QString &k : std::as_const(dropped))
        state::exec(db, QStringLiteral("DELETE FROM timers WHERE device = ? AND number = ?"),
                    {k.section(':', 0, 0), k.section(':', 1).toInt()});
}

// Starts the scheduler and the regular alive stamp. useDatabase() has to come first: this call
// writes a new stamp, and the old one must have been read into m_aliveBefore by then.
void Automation::start()
{
    if (!m_config.rules.isEmpty())
        logLine(QStringLiteral("schedule: %1 rules in %2")
                    .arg(m_config.rules.size())
                    .arg(QString::fromUtf8(m_config.schedule.zone.id())));
    // What fell since the service last ran (within the catch-up limit; all of that limit when
    // it never ran here) is applied as boards come online.
    m_scheduler->start(m_aliveBefore.value_or(std::numeric_limits<Instant>::min()));
    connect(&m_aliveStamp, &QTimer::timeout, this, &Automation::stampAlive);
    m_aliveStamp.start(kAliveStampMs);
    // A last stamp at an orderly end, so that the time away is counted from there and not from the
    // last regular stamp.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Automation::stampAlive);
    stampAlive();
    // The scenes in force from now on (the config's, and any kept in the state database).
    emit scenesChanged();
}

// Records that the service runs now; the next start takes this as the moment from which schedules
// may have been missed. After a crash the stored time can be older than the real end by about
// kAliveStampMs.
void Automation::stampAlive()
{
    // A clock not yet synchronised (a board without a clock battery at boot) says nothing.
    if (!m_storeOk || !m_clock.synchronised()) return;
    // The time is captured now, so it is right even if the write is carried out later. The table
    // has a single row, id 1, which is replaced each time.
    m_writer.write([now = m_clock.now()](QSqlDatabase &db) {
        return state::exec(
            db, QStringLiteral("INSERT OR REPLACE INTO service_alive (id, time_ms) VALUES (1, ?)"),
            {now});
    });
}

// Finds the relay's entry or makes it. Device and number are stored beside the timers, so loops
// over m_relays need not take the key apart. An entry made here is not looked at by armTimers();
// use timed() for that.
Automation::Relay &Automation::relay(const QString &device, int number)
{
    Relay &r = m_relays[key(device, number)];
    r.device = device;
    r.number = number;
    return r;
}

// Gives the device a fresh watch record and follows its changes. If the last alive time is already
// loaded, the device counts as away since then; otherwise useDatabase() fills that in.
void Automation::watch(core::Device *device)
{
    DeviceWatch w;
    if (m_aliveBefore) w.awaySince = *m_aliveBefore;
    m_watched.insert(device->id(), w);
    connect(device, &core::Device::changed, this, [this, device] { deviceChanged(device); });
}

// Runs at each change a device reports. It notes when the device goes away or comes back, passes
// relay changes to the timers, keeps the last states for a later restore and checks the
// interlocks. The work after a return is delayed, so that it rests on fresh states.
void Automation::deviceChanged(core::Device *device)
{
    const QJsonObject state = device->stateJson();
    const QJsonArray states = statesOf(state);
    DeviceWatch &w = m_watched[device->id()];
    const bool online = state.value(QStringLiteral("online")).toBool();
    const Instant now = m_clock.now();
    // A board that drops out again while its return is still being settled keeps the first
    // awaySince, so schedules from the earlier absence are not lost.
    if (w.online && !online && !w.returning) {
        w.awaySince = now;
        w.returning = true;
    }
    w.online = online;

    // A poll that shows nothing new moves no deadline: the timer stays as it is armed (every
    // board's poll comes here, so a scan of all relays each time would cost a core's share).
    bool moved = false;
    for (qsizetype i = 0; i < states.size(); ++i) {
        const std::optional<bool> on = stateAt(states, int(i + 1));
        if (!on) continue;
        const auto found = m_relays.find(key(device->id(), int(i + 1)));
        // Relays without an entry have no timers to tell; keepLastStates() makes the entry when it
        // first sees a state.
        if (found == m_relays.end()) continue;
        Relay &r = *found;
        // States given while the device is offline are not passed on, so an old value cannot start
        // or end an on-time.
        if (online && r.seen != on) {
            r.timers.seen(*on, now);
            moved = true;
        }
        r.seen = on;
    }
    // returnQueued keeps it to one pending check per device, however many changes arrive during
    // the wait.
    if (online && w.returning && !w.returnQueued) {
        w.returnQueued = true;
        const QString id = device->id();
        // Two poll intervals and half a second, so that polls after the return can bring in the
        // real states: with a poll interval of 1000 ms the wait is 2500 ms.
        QTimer::singleShot(2 * m_config.bridge.pollIntervalMs + 500, this, [this, id] {
            DeviceWatch &back = m_watched[id];
            back.returnQueued = false;
            core::Device *d = m_devices.device(id);
            // returning stays set here, so the next time the board is online the check is queued
            // again.
            if (!back.online || !d) return; // away again: its next return does it
            back.returning = false;
            const QJsonArray fresh = statesOf(d->stateJson());
            // returned() must run before keepLastStates(): it restores from the confirmed states,
            // which the second call overwrites with what the board shows now.
            returned(d, fresh);
            keepLastStates(id, fresh);
        });
    }
    // Not while a return is being settled: a board that has lost power reports its relays off, and
    // keeping that would wipe the states to be restored.
    if (online && !w.returning) keepLastStates(device->id(), states);
    checkInterlocks(device->id());
    if (moved) armTimers();
}

// Remembers the states as the ones to go back to. An unknown state does not overwrite a confirmed
// one.
void Automation::keepLastStates(const QString &device, const QJsonArray &states)
{
    // Only what moved since the last time (each change a board reports comes here).
    QJsonArray &kept = m_watched[device].kept;
    for (qsizetype i = 0; i < states.size(); ++i) {
        const auto on = stateAt(states, int(i + 1));
        // The two optionals are compared, so a relay whose kept state was unknown counts as moved
        // and gets its entry.
        if (on && stateAt(kept, int(i + 1)) != on) relay(device, int(i + 1)).confirmed = on;
    }
    kept = states;
}

// Sets the relays of a board that has come back: first the last confirmed states, if the
// configuration asks for that, then over them what schedules would have switched in the meantime.
// Only relays that differ from the given states get a command.
void Automation::returned(core::Device *device, const QJsonArray &states)
{
    const DeviceWatch &w = m_watched.value(device->id());
    // A relay set back to its last state, unless a schedule says otherwise (below, later).
    QHash<int, bool> wanted;
    const auto fixed =
        std::find_if(m_config.devices.cbegin(), m_config.devices.cend(),
                     [device](const FixedDevice &d) { return d.id == device->id(); });
    const bool restore = fixed != m_config.devices.cend() && fixed->restoreLast;
    if (restore) {
        for (auto it = m_relays.cbegin(); it != m_relays.cend(); ++it)
            if (it->device == device->id() && it->confirmed)
                wanted.insert(it->number, *it->confirmed);
    }
    QHash<int, QString> why;
    for (int n : wanted.keys())
        why.insert(n, QStringLiteral("restore"));
    // Each relay's latest scheduled on/off that fell while the board or the service was away.
    // The rules in force: the config's and those made from the page and the API.
    for (const schedule::Rule &rule : m_scheduler->planner().rules()) {
        QString id;
        int number = 0;
        if (!schedule::readTarget(rule.target, &id, &number).isEmpty() || id != device->id())
            continue;
        const auto now = m_scheduler->stateNow(rule.target);
        // A switch from before the absence was carried out in its time, or changed by someone
        // since, so it is not repeated. Example: away from 18:00, a rule of 17:00 is passed over
        // and one of 18:30 is applied.
        if (!now || now->since < w.awaySince) continue;
        // insert() replaces the restored state for the same relay, which is how a schedule wins
        // over the restore. Two rules for one relay give the same result here, since stateNow() is
        // asked for the relay.
        wanted.insert(number, now->on);
        why.insert(number, QStringLiteral("schedule: %1 (caught up)")
                               .arg(m_scheduler->planner().rules().value(now->rule).name));
    }
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        // An unknown state equals neither on nor off, so such a relay does get its command.
        if (stateAt(states, it.key()) == it.value()) continue;
        if (auto command =
                commandFor(device->id(), it.key(),
                           it.value() ? core::Action::On : core::Action::Off, why.value(it.key())))
            send(*command, {});
    }
}

// Looks for groups with two or more relays on at once. Commands are checked by the core, so this
// catches what was switched without it. It reports and does not switch anything off. Groups that
// do not contain the device are passed over.
void Automation::checkInterlocks(const QString &deviceId)
{
    for (const core::InterlockGroup &group : m_devices.interlocks()) {
        if (std::none_of(group.members.cbegin(), group.members.cend(),
                         [&deviceId](const core::Member &m) { return m.device == deviceId; }))
            continue;
        QStringList on;
        for (const core::Member &m : group.members) {
            const core::Device *d = m_devices.device(m.device);
            // Members may sit on different devices, so each one's state is asked from its own
            // device. A missing device or an unknown state does not count as on.
            if (d && stateAt(statesOf(d->stateJson()), m.number) == true)
                on.append(key(m.device, m.number));
        }
        if (on.size() < 2) {
            // Forgetting the group here lets the next violation be reported again.
            m_broken.remove(group.name);
            continue;
        }
        // Each poll comes through here, so a violation that lasts is reported once and not at each
        // poll.
        if (m_broken.contains(group.name)) continue;
        m_broken.insert(group.name);
        const QString text = QStringLiteral("%1 are on together, switched outside the service "
                                            "(the board's buttons or the desktop window)")
                                 .arg(on.join(QStringLiteral(" and ")));
        logLine(QStringLiteral("interlock '%1' broken: %2").arg(group.name, text));
        if (m_audit)
            m_audit({QStringLiteral("interlock: %1").arg(group.name),
                     on.constFirst().section(':', 0, 0),
                     QStringLiteral("violation seen in a poll"),
                     text,
                     {}});
    }
}

// Builds an on, off or pulse command in the name of this class. A device that is not known still
// gives a command, with a relay as target. The caller sets pulseMs for a pulse.
std::optional<core::Command> Automation::commandFor(const QString &device, int number,
                                                    core::Action action, const QString &who) const
{
    const core::Device *d = m_devices.device(device);
    core::Command command;
    command.device = device;
    command.target =
        d && d->kind() == core::Kind::Module ? core::Target::Output : core::Target::Relay;
    command.number = number;
    command.action = action;
    // The face is the text before the first colon: "schedule: Dusk (caught up)" gives "schedule",
    // while "auto-off" has no colon and is taken whole. onSubmitted() tells commands apart by this
    // word.
    command.who.face = who.section(':', 0, 0);
    command.who.label = who;
    return command;
}

// Submits a command and leaves one trace of its result, in the audit if there is one and otherwise
// in the log. `then` runs after that. The command is captured by value, since the result may come
// long after the caller has returned.
void Automation::send(const core::Command &command,
                      const std::function<void(const core::Result &)> &then)
{
    m_devices.submit(command, [this, command, then](const core::Result &result) {
        const QString who = command.who.text();
        // The audit writes its own log line.
        if (m_audit)
            m_audit(
                {who, command.device, auditWhat(command), resultText(result), command.who.client});
        else
            logLine(QStringLiteral("%1: %2 %3: %4")
                        .arg(who, command.device, auditWhat(command), resultText(result)));
        if (then) then(result);
    });
}

// Carries out one firing of the scheduler: a scene as a whole, or a single relay command.
void Automation::onFiring(const schedule::Firing &firing)
{
    const schedule::Rule rule = m_scheduler->planner().rules().value(firing.rule);
    const QString who = QStringLiteral("schedule: %1").arg(rule.name);
    const Instant ran = m_clock.now();
    // Notes when the rule ran, for last_run in rulesJson(). This happens before the command is
    // sent, so it says that the rule fired and not that the relay answered.
    m_lastRun.insert(rule.name, ran);
    if (m_storeOk)
        m_writer.write([name = rule.name, ran](QSqlDatabase &db) {
            return state::exec(
                db,
                QStringLiteral(
                    "INSERT OR REPLACE INTO schedule_runs (name, last_ms) VALUES (?, ?)"),
                {name, ran});
        });
    if (rule.action.kind == schedule::ActionKind::Scene) {
        // The scene's commands get this label and their results are traced by send(), so nothing
        // waits for the outcome here.
        applyScene(rule.action.scene, {QStringLiteral("schedule"), {}, {}, who}, {});
        return;
    }
    QString device;
    int number = 0;
    if (!schedule::readTarget(rule.target, &device, &number).isEmpty()) return;
    // A catch-up to a board not online yet waits for its return, which catches up itself.
    if (firing.catchUp && !m_watched.value(device).online) return;
    core::Action action = core::Action::On;
    if (rule.action.kind == schedule::ActionKind::Off) action = core::Action::Off;
    if (rule.action.kind == schedule::ActionKind::Pulse) action = core::Action::Pulse;
    std::optional<core::Command> command = commandFor(
        device, number, action, firing.catchUp ? who + QStringLiteral(" (caught up)") : who);
    if (!command) return;
    command->pulseMs = rule.action.pulseMs;
    // The device is looked up again when the answer comes, because it may be gone by then.
    send(*command, [this, device](const core::Result &) {
        // What comes next has moved on, whether the relay changed or not.
        if (core::Device *d = m_devices.device(device)) emit d->changed();
    });
}

// Sends the steps as separate commands without waiting between them, and calls done once with all
// the outcomes in step order. Returns false, without calling done, when there is no usable scene
// of that name.
bool Automation::applyScene(const QString &name, const core::Origin &who, const SceneDone &done)
{
    const SceneConfig *scene = this->scene(name);
    if (!scene) return false;
    struct Tally {
        QList<SceneOutcome> outcomes;
        int open = 0;
    };
    // Shared by the callbacks of all the steps; it lives until the last of them is gone, whichever
    // order the answers come in.
    auto tally = std::make_shared<Tally>();
    tally->outcomes.resize(scene->steps.size());
    // Set to the full count before the first send(), because an answer may come at once. Counting
    // up in the loop would let the first quick answer reach zero and finish too early.
    tally->open = int(scene->steps.size());
    // "scene: Evening", "schedule: Dusk, scene: Evening", "web alice, scene: Evening".
    const QString label = who.face.isEmpty()
                              ? QStringLiteral("scene: %1").arg(name)
                              : QStringLiteral("%1, scene: %2").arg(who.text(), name);
    for (qsizetype i = 0; i < scene->steps.size(); ++i) {
        const SceneStep step = scene->steps[i];
        tally->outcomes[i].step = step;
        std::optional<core::Command> command = commandFor(
            step.device, step.number, step.on ? core::Action::On : core::Action::Off, label);
        // commandFor() would take "web alice, scene" as the face from "web alice, scene: Evening",
        // so the real origin is put back here.
        command->who.face = who.face.isEmpty() ? QStringLiteral("scene") : who.face;
        command->who.user = who.user;
        command->who.client = who.client;
        send(*command, [tally, i, done](const core::Result &result) {
            tally->outcomes[i].result = result;
            // The count falls with failed steps too, so done is reached even if no relay obeyed.
            if (--tally->open == 0 && done) done(tally->outcomes);
        });
    }
    return true;
}

// Sets the relay's one-shot timer and arms and stores it through armTimers(). The device then
// reports a change, so that annotate() shows the new time.
void Automation::setTimer(const QString &device, int number, bool on, Instant at)
{
    timed(device, number).setOneShot(on, at);
    armTimers();
    if (core::Device *d = m_devices.device(device)) emit d->changed(); // the countdown
}

// Looks the relay up without making an entry; a relay never seen or timed simply has no timer.
std::optional<Instant> Automation::timerAt(const QString &device, int number) const
{
    const auto found = m_relays.constFind(key(device, number));
    return found == m_relays.cend() ? std::nullopt : found->timers.oneShotAt();
}

// Lets the timers know of commands that others give, so a relay switched by hand is not switched
// again by an older timer. A command for all relays reaches those of the device that have an
// entry.
void Automation::onSubmitted(const core::Command &command)
{
    // These come from wakeTimers(), which reports their result to the timers itself. Treated as
    // commands from elsewhere, they would interfere with the very timer that sent them.
    if (command.who.face == u"timer" || command.who.face == u"auto-off") return;
    if (command.target != core::Target::Relay && command.target != core::Target::Output &&
        command.target != core::Target::All)
        return;
    bool touched = false;
    const auto take = [&](Relay &r) {
        std::optional<bool> leaves = command.leaves();
        if (!leaves && r.seen) leaves = !*r.seen; // a toggle flips what is
        // A toggle of a relay whose state is unknown gives no state to pass on.
        if (!leaves) return;
        // An interlock's off only makes room for another relay: it cancels no timer of its own.
        if (command.who.face == u"interlock" && r.timers.oneShotAt()) return;
        r.timers.commandFromElsewhere(*leaves);
        touched = true;
    };
    if (command.target == core::Target::All) {
        for (Relay &r : m_relays)
            if (r.device == command.device) take(r);
    } else if (const auto found = m_relays.find(key(command.device, command.number));
               found != m_relays.end()) {
        take(*found);
    }
    if (touched) armTimers();
}

// Sends a command for each relay whose timer or longest on-time is due. The timers are told the
// outcome when the answer comes; a failure is tried again after a delay that depends on the
// attempt.
void Automation::wakeTimers()
{
    const Instant now = m_clock.now();
    const QSet<QString> timedKeys = m_timed; // a command's answer may come at once and add one
    for (const QString &timedKey : timedKeys) {
        Relay &r = m_relays[timedKey];
        const std::optional<schedule::TimerSwitch> due = r.timers.due(now);
        // Normal when the wake-up was for another relay, or was just one leg of a long wait.
        if (!due) continue;
        const bool autoOff = due->reason == schedule::TimerReason::AutoOff;
        const QString who = autoOff ? QStringLiteral("auto-off") : QStringLiteral("timer");
        const std::optional<core::Command> command =
            commandFor(r.device, r.number, due->on ? core::Action::On : core::Action::Off, who);
        const QString k = key(r.device, r.number);
        const int attempt = due->attempt;
        // The relay is captured by its key and looked up again, because a reference into m_relays
        // may no longer hold when the answer comes.
        send(*command, [this, k, on = due->on, attempt, who](const core::Result &result) {
            Relay &target = m_relays[k];
            if (result.ok()) {
                target.timers.confirmed(on, m_clock.now());
            } else {
                target.timers.failed(m_clock.now());
                logLine(QStringLiteral("%1: %2 not switched %3 (attempt %4); tried again in %5 s")
                            .arg(who, k, on ? QStringLiteral("on") : QStringLiteral("off"))
                            .arg(attempt)
                            .arg(schedule::retryDelayMs(attempt) / 1000));
            }
            armTimers();
        });
    }
    // Arms for the other relays now, without waiting for the answers; each answer arms again when
    // it arrives.
    armTimers();
}

// Tells in words what comes next for a relay, such as "on at tomorrow 06:30", and stores text and
// plan in m_next until they may go out of date. An empty text means that nothing is planned.
QString Automation::nextText(const QString &target) const
{
    using namespace schedule;
    if (!m_ruleTargets.contains(target)) return {};
    // One moment for the cache test, the search and the words, so that they cannot disagree.
    const Instant now = m_clock.now();
    if (const auto cached = m_next.constFind(target);
        cached != m_next.cend() && now < cached->until)
        return cached->text;
    const Place &place = m_scheduler->planner().place();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(now, place.zone);
    // Words such as "tomorrow" go out of date at local midnight. Adding a day to the date, and not
    // 24 hours to the time, keeps this right on the days when the clocks change.
    const Instant endOfDay = local.date().addDays(1).startOfDay(place.zone).toMSecsSinceEpoch();
    NextText next{{}, endOfDay, {}};
    const std::optional<Firing> firing = m_scheduler->planner().nextFor(target, now);
    if (firing) {
        const Rule &rule = m_scheduler->planner().rules().at(firing->rule);
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(firing->at, place.zone);
        QString when = at.toString(QStringLiteral("HH:mm"));
        // Today gives the time alone, the next day "tomorrow 06:30", two to six days ahead the
        // weekday, and from seven days on the date, since a weekday name would then mean the wrong
        // week.
        if (at.date() != local.date())
            when = at.date() == local.date().addDays(1) ? QStringLiteral("tomorrow %1").arg(when)
                   : local.date().daysTo(at.date()) < 7
                       ? QStringLiteral("%1 %2").arg(at.toString(QStringLiteral("ddd")), when)
                       : QStringLiteral("%1 %2").arg(at.toString(QStringLiteral("d MMM")), when);
        const char *word = rule.action.kind == ActionKind::On    ? "on"
                           : rule.action.kind == ActionKind::Off ? "off"
                                                                 : "pulse";
        if (rule.at.base == TimeBase::Clock) {
            next.text = QStringLiteral("%1 at %2").arg(QLatin1String(word), when);
        } else {
            const int m = rule.at.offsetMinutes;
            const QString offset =
                m == 0 ? QString()
                       : QStringLiteral(" %1%2 min")
                             .arg(m < 0 ? QStringLiteral("\u2212") : QStringLiteral("+"))
                             .arg(std::abs(m));
            // For a rule 15 minutes before sunset this gives "on at sunset −15 min (18:42)". The
            // worked-out time follows in brackets, because it moves from day to day.
            next.text = QStringLiteral("%1 at %2%3 (%4)")
                            .arg(QLatin1String(word),
                                 rule.at.base == TimeBase::Sunrise ? QStringLiteral("sunrise")
                                                                   : QStringLiteral("sunset"),
                                 offset, when);
        }
        // The entry holds while now is below this value, so the +1 keeps the text through the
        // millisecond of the firing itself and has it worked out anew right after.
        next.until = std::min(next.until, firing->at + 1);
        next.plan = {{QStringLiteral("action"), QLatin1String(word)},
                     {QStringLiteral("base"), rule.at.base == TimeBase::Clock     ? u"clock"_qs
                                              : rule.at.base == TimeBase::Sunrise ? u"sunrise"_qs
                                                                                  : u"sunset"_qs},
                     {QStringLiteral("offset_min"), rule.at.offsetMinutes},
                     {QStringLiteral("time"), at.toString(QStringLiteral("HH:mm"))},
                     {QStringLiteral("days_ahead"), local.date().daysTo(at.date())},
                     {QStringLiteral("date"), at.date().toString(Qt::ISODate)}};
    }
    // A sun rule of this relay that has no sun event today says so, rather than a made-up time.
    for (const Rule &rule : m_scheduler->planner().rules()) {
        if (rule.target != target || rule.at.base == TimeBase::Clock || !rule.enabled ||
            !place.location)
            continue;
        const SunEvent which =
            rule.at.base == TimeBase::Sunrise ? SunEvent::Sunrise : SunEvent::Sunset;
        if (sunEvent(which, local.date(), place.zone, *place.location)) continue;
        const QString none = which == SunEvent::Sunrise ? QStringLiteral("no sunrise today")
                                                        : QStringLiteral("no sunset today");
        // The note goes in front of a later firing, as in "no sunrise today; on at tomorrow
        // 06:30", or stands alone when nothing is planned.
        next.text = next.text.isEmpty() ? none : QStringLiteral("%1; %2").arg(none, next.text);
        next.plan.insert(QStringLiteral("none"),
                         which == SunEvent::Sunrise ? u"sunrise"_qs : u"sunset"_qs);
        // The first such rule is enough; a second one would repeat the note.
        break;
    }
    m_next.insert(target, next);
    return next.text;
}

// The same information as values for a program to use. nextText() is called first because it fills
// m_next; the plan read afterwards is therefore the current one. Null when there is no text.
QJsonValue Automation::nextPlan(const QString &target) const
{
    if (nextText(target).isEmpty()) return QJsonValue();
    return m_next.value(target).plan;
}

// Replaces the pulse lengths and longest on-times of one device as a whole: a relay missing from
// either map loses that setting.
void Automation::setRelayRules(const QString &device, const QHash<int, int> &pulseMs,
                               const QHash<int, qint64> &maxOnMs)
{
    if (pulseMs.isEmpty())
        m_pulses.remove(device);
    else
        m_pulses.insert(device, pulseMs);
    m_devices.setPulseRelays(m_pulses);
    for (auto it = maxOnMs.cbegin(); it != maxOnMs.cend(); ++it)
        timed(device, it.key()).setMaxOn(*it);
    // key() of number 0 is "hall:0"; without its last character that is "hall:". The colon keeps a
    // device "hall2" from matching.
    const QString prefix = key(device, 0).chopped(1);
    for (auto it = m_relays.begin(); it != m_relays.end(); ++it) {
        if (!it.key().startsWith(prefix)) continue;
        const int n = it.key().mid(prefix.size()).toInt();
        // Only the longest on-time is taken away; a one-shot timer of the relay stays.
        if (!maxOnMs.contains(n)) it->timers.setMaxOn(std::nullopt);
    }
    armTimers();
}

// Adds four arrays to a board's JSON, each with one entry per relay in the order of "relays", so
// index 0 belongs to relay 1. Other kinds of device are left as they are.
void Automation::annotate(const core::Device &device, QJsonObject &json) const
{
    if (device.kind() != core::Kind::Board) return;
    const int count = int(json.value(QStringLiteral("relays")).toArray().size());
    const QHash<int, int> pulseMs = m_pulses.value(device.id());
    QJsonArray next, plans, timers, pulses;
    for (int n = 1; n <= count; ++n) {
        const QString text = nextText(key(device.id(), n));
        // Null keeps the place of a relay with nothing planned; leaving it out would shift the
        // relays after it.
        next.append(text.isEmpty() ? QJsonValue() : QJsonValue(text));
        plans.append(nextPlan(key(device.id(), n)));
        const std::optional<Instant> at = timerAt(device.id(), n);
        // JSON numbers are doubles, which hold whole milliseconds exactly up to 2^53, far beyond
        // present dates.
        timers.append(at ? QJsonValue(double(*at)) : QJsonValue());
        // A relay without a pulse length gets 0, the default of value().
        pulses.append(pulseMs.value(n));
    }
    json.insert(QStringLiteral("relay_next"), next);
    json.insert(QStringLiteral("relay_plan"), plans);
    json.insert(QStringLiteral("relay_timer"), timers);
    json.insert(QStringLiteral("relay_pulse"), pulses);
}

namespace
{
QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The body for a refused request. An empty field name means that the body as a whole is at fault.
QByteArray badField(const QString &field, const QString &sentence)
{
    return compact({{QStringLiteral("error"), sentence},
                    {QStringLiteral("code"), QStringLiteral("bad_request")},
                    {QStringLiteral("field"), field}});
}

// Writes a time as text: "18:30" for a clock time, "sunset" without an offset, and "sunset-15min"
// for 15 minutes before it.
QString timeOfDayText(const schedule::TimeOfDay &t)
{
    if (t.base == schedule::TimeBase::Clock) return t.clock.toString(QStringLiteral("HH:mm"));
    const QString base = t.base == schedule::TimeBase::Sunrise ? QStringLiteral("sunrise")
                                                               : QStringLiteral("sunset");
    if (t.offsetMinutes == 0) return base;
    return QStringLiteral("%1%2%3min")
        .arg(base, t.offsetMinutes < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(std::abs(t.offsetMinutes));
}

// Bit 0 is Monday and bit 6 Sunday: a mask of 96 (32 + 64) gives "sat" and "sun".
QJsonArray dayNames(schedule::DayMask days)
{
    static const char *const names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    QJsonArray out;
    for (int d = 0; d < 7; ++d)
        if (days & (1u << d)) out.append(QLatin1String(names[d]));
    return out;
}
} // namespace

// Lists the rules in force with their next and last times. The instants go out as milliseconds
// beside the zone and the present time, so a reader can work out the waits without trusting its
// own clock.
QJsonObject Automation::rulesJson() const
{
    QJsonArray rules;
    const Instant now = m_clock.now();
    for (const schedule::Rule &rule : m_scheduler->planner().rules()) {
        // Where a rule comes from is not part of the rule, so it is found by looking for the name
        // among the stored ones.
        const bool stored =
            std::any_of(m_stored.cbegin(), m_stored.cend(),
                        [&rule](const schedule::Rule &r) { return r.name == rule.name; });
        QJsonObject o{{QStringLiteral("name"), rule.name},
                      {QStringLiteral("from"), stored ? u"page"_qs : u"config"_qs},
                      {QStringLiteral("days"), dayNames(rule.days)},
                      {QStringLiteral("at"), timeOfDayText(rule.at)},
                      {QStringLiteral("random_min"), rule.randomMinutes},
                      {QStringLiteral("enabled"), rule.enabled}};
        if (rule.action.kind == schedule::ActionKind::Scene) {
            o.insert(QStringLiteral("scene"), rule.action.scene);
        } else {
            o.insert(QStringLiteral("relay"), rule.target);
            o.insert(QStringLiteral("action"),
                     rule.action.kind == schedule::ActionKind::On    ? QStringLiteral("on")
                     : rule.action.kind == schedule::ActionKind::Off ? QStringLiteral("off")
                                                                     : QStringLiteral("pulse"));
            if (rule.action.kind == schedule::ActionKind::Pulse)
                o.insert(QStringLiteral("pulse_ms"), rule.action.pulseMs);
        }
        if (rule.dates)
            o.insert(QStringLiteral("dates"),
                     QStringLiteral("%1-%2..%3-%4")
                         .arg(rule.dates->from.month, 2, 10, QLatin1Char('0'))
                         .arg(rule.dates->from.day, 2, 10, QLatin1Char('0'))
                         .arg(rule.dates->to.month, 2, 10, QLatin1Char('0'))
                         .arg(rule.dates->to.day, 2, 10, QLatin1Char('0')));
        // Asked for this rule alone, whereas nextText() looks for the earliest firing of any rule
        // of a relay.
        const std::optional<Instant> next =
            schedule::nextFiring(rule, m_scheduler->planner().place(), now);
        o.insert(QStringLiteral("next"), next ? QJsonValue(double(*next)) : QJsonValue());
        const auto ran = m_lastRun.constFind(rule.name);
        o.insert(QStringLiteral("last_run"),
                 ran == m_lastRun.cend() ? QJsonValue() : QJsonValue(double(*ran)));
        rules.append(o);
    }
    return {
        {QStringLiteral("schedules"), rules},
        {QStringLiteral("timezone"), QString::fromUtf8(m_scheduler->planner().place().zone.id())},
        {QStringLiteral("now"), double(now)}};
}

// Chooses the handler from the method and the path. Fixed paths are compared first, then those
// that carry a name. Some answers come at once; those that wait for relays come later, so `answer`
// has to stay usable after this returns.
void Automation::api(bool post, const QString &path, const QByteArray &body,
                     const core::Origin &who, const Answer &answer)
{
    // Split before percent-decoding, so a name that contains an encoded slash stays one part.
    const QStringList p = path.split(QLatin1Char('/'));
    if (!post && path == u"schedules") return answer(200, compact(rulesJson()));
    if (!post && path == u"scenes") {
        QJsonArray scenes;
        for (const QString &name : sceneNames()) {
            const SceneConfig *found = scene(name);
            const bool stored =
                !std::any_of(m_config.scenes.cbegin(), m_config.scenes.cend(),
                             [&name](const SceneConfig &s) { return s.name == name; });
            scenes.append(QJsonObject{{QStringLiteral("name"), name},
                                      {QStringLiteral("from"), stored ? u"page"_qs : u"config"_qs},
                                      {QStringLiteral("set"), sceneJson(found->steps)}});
        }
        return answer(200, compact({{QStringLiteral("scenes"), scenes}}));
    }
    if (!post && path == u"interlocks") {
        QJsonArray groups;
        for (const core::InterlockGroup &group : m_devices.interlocks()) {
            // The whole group is compared and not just its name, so a group counts as the
            // configuration's when it is exactly one of those.
            const bool stored = !m_config.interlocks.contains(group);
            groups.append(QJsonObject{{QStringLiteral("name"), group.name},
                                      {QStringLiteral("from"), stored ? u"page"_qs : u"config"_qs},
                                      {QStringLiteral("relays"), interlockJson(group.members)}});
        }
        return answer(200, compact({{QStringLiteral("interlocks"), groups}}));
    }
    if (!post && path == u"automation/export") return answer(200, compact(exportJson()));
    if (post && path == u"automation/import") return import(body, answer);
    if (!post && path == u"timers") {
        QJsonArray timers;
        // Goes through m_relays and not m_timed; relays without a one-shot timer give no entry,
        // also when they have a longest on-time.
        for (const Relay &r : std::as_const(m_relays)) {
            if (const std::optional<Instant> at = r.timers.oneShotAt())
                timers.append(QJsonObject{
                    {QStringLiteral("device"), r.device},
                    {QStringLiteral("relay"), r.number},
                    {QStringLiteral("state"), r.timers.oneShotOn() ? u"on"_qs : u"off"_qs},
                    {QStringLiteral("at"), double(*at)}});
        }
        return answer(200, compact({{QStringLiteral("timers"), timers}}));
    }
    if (post && p.size() == 2 && p[0] == u"scenes") {
        const QString name = QUrl::fromPercentEncoding(p[1].toUtf8());
        // An empty body, {} or {"apply":true} applies; {"set":[...]} or {"delete":true} stores.
        if (body.trimmed().isEmpty()) return answerScene(name, who, answer);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return answer(400, badField(QString(), QStringLiteral("The body is no JSON object.")));
        const QJsonObject o = doc.object();
        // "apply" must be true and stand alone. Anything else goes to storeScene(), whose reader
        // then judges the fields.
        if (o.isEmpty() || (o.size() == 1 && o.value(QStringLiteral("apply")) == QJsonValue(true)))
            return answerScene(name, who, answer);
        return storeScene(name, o, answer);
    }
    if (post && p.size() == 2 && p[0] == u"interlocks")
        return storeInterlock(QUrl::fromPercentEncoding(p[1].toUtf8()), body, answer);
    if (post && p.size() == 2 && p[0] == u"schedules")
        return storeRule(QUrl::fromPercentEncoding(p[1].toUtf8()), body, answer);
    if (post && p.size() == 4 && p[0] == u"timers")
        return setTimerFromApi(p[1], p[3].toInt(), body, who, answer);
    answer(404, compact({{QStringLiteral("error"),
                          QStringLiteral("There is nothing at this address.")}}));
}

// The configuration's list is searched first, so its scene wins over a stored one of the same
// name. A scene without steps is passed over. The pointer leads into these lists and is not to be
// kept once they may change.
const SceneConfig *Automation::scene(const QString &name) const
{
    for (const QList<SceneConfig> *list : {&m_config.scenes, &m_storedScenes})
        for (const SceneConfig &s : *list)
            if (s.name == name && !s.steps.isEmpty()) return &s;
    return nullptr;
}

// The names scene() can find, each once, with the configuration's first.
QStringList Automation::sceneNames() const
{
    QStringList names;
    for (const QList<SceneConfig> *list : {&m_config.scenes, &m_storedScenes})
        for (const SceneConfig &s : *list)
            if (!names.contains(s.name) && !s.steps.isEmpty()) names.append(s.name);
    return names;
}

// The configuration's groups and those stored groups that fit beside them. A stored group is left
// out when it has fewer than two members, or shares its name or a relay with a group already
// taken. Earlier stored groups therefore win over later ones. `leaveOut` names a stored group to
// act as if it were gone.
QList<core::InterlockGroup> Automation::groupsInForce(const QString &leaveOut) const
{
    QList<core::InterlockGroup> groups = m_config.interlocks;
    for (const core::InterlockGroup &g : m_storedGroups) {
        if (g.name == leaveOut || g.members.size() < 2) continue;
        const bool clash =
            std::any_of(groups.cbegin(), groups.cend(), [&g](const core::InterlockGroup &other) {
                return other.name == g.name || std::any_of(g.members.cbegin(), g.members.cend(),
                                                           [&other](const core::Member &m) {
                                                               return other.members.contains(m);
                                                           });
            });
        if (!clash) groups.append(g);
    }
    return groups;
}

// Works out the groups in force and gives them to the core. Call it after each change of
// m_storedGroups.
void Automation::applyInterlocks()
{
    const QList<core::InterlockGroup> groups = groupsInForce();
    for (const core::InterlockGroup &g : std::as_const(m_storedGroups))
        if (!groups.contains(g))
            logLine(QStringLiteral("interlock: stored group '%1' is not in force: the "
                                   "configuration has a group of that name or one of its relays")
                        .arg(g.name));
    // In force at once for every face: the core checks each command against these.
    m_devices.setInterlocks(groups);
    // Looks at the present states as well, so a group that is already violated when it is made is
    // reported now and not at the next change.
    for (core::Device *device : m_devices.all())
        checkInterlocks(device->id());
}

// The function returned keeps a pointer to this object and must not outlive it; here it is used
// within the call that makes it.
DeviceLookup Automation::deviceLookup() const
{
    return [this](const QString &id) -> std::optional<core::Capabilities> {
        const core::Device *d = m_devices.device(id);
        if (!d) return std::nullopt;
        return d->capabilities();
    };
}

namespace
{
QByteArray noDatabase(const char *what)
{
    return compact(
        {{QStringLiteral("error"),
          QStringLiteral("The state database is not available: %1 cannot be made or changed now.")
              .arg(QLatin1String(what))},
         {QStringLiteral("code"), QStringLiteral("no_database")}});
}

QByteArray refused(const QString &code, const QString &sentence)
{
    return compact({{QStringLiteral("error"), sentence}, {QStringLiteral("code"), code}});
}

QString compactText(const QJsonArray &a)
{
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// A table of entries made from the page and the API: a name and its JSON text. Each statement is
// written out whole, the values always bound.
struct StoredTable {
    const char *upsert; // (name, json)
    const char *remove; // (name)
    const char *clear;
    const char *insert; // (name, json), into a cleared table
};
// The column names differ per table (steps, relays, rule), which is why the statements are kept as
// a set and chosen by table.
constexpr StoredTable kScenesTable{"INSERT OR REPLACE INTO scenes (name, steps) VALUES (?, ?)",
                                   "DELETE FROM scenes WHERE name = ?", "DELETE FROM scenes",
                                   "INSERT INTO scenes (name, steps) VALUES (?, ?)"};
constexpr StoredTable kInterlocksTable{
    "INSERT OR REPLACE INTO interlocks (name, relays) VALUES (?, ?)",
    "DELETE FROM interlocks WHERE name = ?", "DELETE FROM interlocks",
    "INSERT INTO interlocks (name, relays) VALUES (?, ?)"};
constexpr StoredTable kSchedulesTable{"INSERT OR REPLACE INTO schedules (name, rule) VALUES (?, ?)",
                                      "DELETE FROM schedules WHERE name = ?",
                                      "DELETE FROM schedules",
                                      "INSERT INTO schedules (name, rule) VALUES (?, ?)"};

bool execStored(QSqlDatabase &db, const char *sql, const QVariantList &values = {})
{
    return state::exec(db, QString::fromLatin1(sql), values);
}

// Writes a stored scene's or group's row, or deletes it (no value).
void writeEntry(const state::Writer &writer, const StoredTable &table, const QString &name,
                const std::optional<QJsonArray> &value)
{
    const QString json = value ? compactText(*value) : QString();
    const bool keep = bool(value);
    // The table is captured by reference, which holds because the tables are constants with static
    // storage. A table made inside a function must not be passed here.
    writer.write([&table, name, json, keep](QSqlDatabase &db) {
        return keep ? execStored(db, table.upsert, {name, json})
                    : execStored(db, table.remove, {name});
    });
}

// {"delete":true} and nothing else.
bool isDelete(const QJsonObject &o)
{
    return o.size() == 1 && o.value(QStringLiteral("delete")) == QJsonValue(true);
}
} // namespace

// Applies a scene and answers once every step has its result. The status is 200 even if relays
// failed: "confirmed" is true only when all steps were, and the results say which one was not.
void Automation::answerScene(const QString &name, const core::Origin &who, const Answer &answer)
{
    const bool known = applyScene(name, who, [answer, name](const QList<SceneOutcome> &all) {
        QJsonArray results;
        bool ok = true;
        for (const SceneOutcome &o : all) {
            ok = ok && o.result.ok();
            results.append(QJsonObject{
                {QStringLiteral("device"), o.step.device},
                {QStringLiteral("relay"), o.step.number},
                {QStringLiteral("state"), o.step.on ? u"on"_qs : u"off"_qs},
                {QStringLiteral("code"), QLatin1String(core::reasonCode(o.result.reason))},
                {QStringLiteral("text"), o.result.ok() ? u"confirmed"_qs : o.result.text}});
        }
        answer(200, compact({{QStringLiteral("scene"), name},
                             {QStringLiteral("confirmed"), ok},
                             {QStringLiteral("results"), results}}));
    });
    // When the scene is not known the callback above is not called, so this is the single answer.
    if (!known)
        answer(404, refused(QStringLiteral("no_scene"),
                            QStringLiteral("There is no scene '%1'.").arg(name)));
}

// Stores, changes or deletes a scene made from the page. The checks run from the general to the
// particular: database, name, configuration, then the body. Memory is changed first and the row is
// written after, so the scene can be used at once.
void Automation::storeScene(const QString &name, const QJsonObject &body, const Answer &answer)
{
    if (!m_storeOk) return answer(503, noDatabase("scenes"));
    if (const QString problem = nameProblem(name); !problem.isEmpty())
        return answer(400, badField(QStringLiteral("name"), problem));
    if (std::any_of(m_config.scenes.cbegin(), m_config.scenes.cend(),
                    [&name](const SceneConfig &s) { return s.name == name; }))
        return answer(409, refused(QStringLiteral("configured"),
                                   QStringLiteral("'%1' is a scene of the configuration; change "
                                                  "it there.")
                                       .arg(name)));
    const auto existing = std::find_if(m_storedScenes.begin(), m_storedScenes.end(),
                                       [&name](const SceneConfig &s) { return s.name == name; });
    if (isDelete(body)) {
        if (existing == m_storedScenes.end())
            return answer(404, refused(QStringLiteral("no_scene"),
                                       QStringLiteral("There is no scene '%1'.").arg(name)));
        // A stored schedule that applies the scene would be left pointing at nothing, so the
        // deletion is refused with the schedule's name.
        const auto user = std::find_if(m_stored.cbegin(), m_stored.cend(), [&name](const auto &r) {
            return r.action.kind == schedule::ActionKind::Scene && r.action.scene == name;
        });
        if (user != m_stored.cend())
            return answer(409, refused(QStringLiteral("in_use"),
                                       QStringLiteral("Schedule '%1' applies this scene; change "
                                                      "or delete it first.")
                                           .arg(user->name)));
        m_storedScenes.erase(existing);
        writeEntry(m_writer, kScenesTable, name, {});
        emit scenesChanged();
        return answer(200, compact({{QStringLiteral("deleted"), name}}));
    }
    QList<SceneStep> steps;
    if (const BodyError e = readScene(body, deviceLookup(), &steps); !e.ok())
        return answer(400, badField(e.field, e.error));
    // Changed in place, so the scene keeps its position in the list and in sceneNames().
    if (existing != m_storedScenes.end())
        existing->steps = steps;
    else
        m_storedScenes.append({name, steps});
    writeEntry(m_writer, kScenesTable, name, sceneJson(steps));
    emit scenesChanged();
    answer(200,
           compact({{QStringLiteral("name"), name}, {QStringLiteral("set"), sceneJson(steps)}}));
}

// Stores, changes or deletes an interlock group made from the page, with the same order of checks
// as storeScene(). applyInterlocks() puts the result in force before the answer goes out.
void Automation::storeInterlock(const QString &name, const QByteArray &body, const Answer &answer)
{
    if (!m_storeOk) return answer(503, noDatabase("interlock groups"));
    if (const QString problem = nameProblem(name); !problem.isEmpty())
        return answer(400, badField(QStringLiteral("name"), problem));
    if (std::any_of(m_config.interlocks.cbegin(), m_config.interlocks.cend(),
                    [&name](const core::InterlockGroup &g) { return g.name == name; }))
        return answer(409, refused(QStringLiteral("configured"),
                                   QStringLiteral("'%1' is an interlock of the configuration; "
                                                  "change it there.")
                                       .arg(name)));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return answer(400, badField(QString(), QStringLiteral("The body is no JSON object.")));
    const auto existing =
        std::find_if(m_storedGroups.begin(), m_storedGroups.end(),
                     [&name](const core::InterlockGroup &g) { return g.name == name; });
    if (isDelete(doc.object())) {
        if (existing == m_storedGroups.end())
            return answer(404, refused(QStringLiteral("no_interlock"),
                                       QStringLiteral("There is no interlock '%1'.").arg(name)));
        m_storedGroups.erase(existing);
        writeEntry(m_writer, kInterlocksTable, name, {});
        applyInterlocks();
        return answer(200, compact({{QStringLiteral("deleted"), name}}));
    }
    // Read into a list of its own, so a refused body leaves the existing group as it was. The
    // group's former version is left out of the groups passed along, so that its own relays do not
    // stand in the way of a change.
    QList<core::Member> members;
    if (const BodyError e =
            readInterlock(doc.object(), deviceLookup(), groupsInForce(name), &members);
        !e.ok())
        return answer(400, badField(e.field, e.error));
    if (existing != m_storedGroups.end())
        existing->members = members;
    else
        m_storedGroups.append({name, members});
    writeEntry(m_writer, kInterlocksTable, name, interlockJson(members));
    applyInterlocks();
    answer(200, compact({{QStringLiteral("name"), name},
                         {QStringLiteral("relays"), interlockJson(members)}}));
}

// Gives what was made from the page or the API, in the form import() takes. Things from the
// configuration are not included, and import() refuses their names.
QJsonObject Automation::exportJson() const
{
    QJsonArray schedules, scenes, groups;
    QStringList names = m_storedBodies.keys();
    // The keys of a hash come in no fixed order; sorting makes two exports of the same rules
    // alike.
    names.sort();
    for (const QString &name : std::as_const(names)) {
        QJsonObject o = m_storedBodies.value(name);
        // The stored body has no name in it, since the name was part of the address; import()
        // takes it out again.
        o.insert(QStringLiteral("name"), name);
        schedules.append(o);
    }
    for (const SceneConfig &s : m_storedScenes)
        scenes.append(QJsonObject{{QStringLiteral("name"), s.name},
                                  {QStringLiteral("set"), sceneJson(s.steps)}});
    for (const core::InterlockGroup &g : m_storedGroups)
        groups.append(QJsonObject{{QStringLiteral("name"), g.name},
                                  {QStringLiteral("relays"), interlockJson(g.members)}});
    return {{QStringLiteral("version"), 1},
            {QStringLiteral("schedules"), schedules},
            {QStringLiteral("scenes"), scenes},
            {QStringLiteral("interlocks"), groups}};
}

// Replaces stored schedules, scenes and interlocks from one document, all or nothing. Everything
// is read into local copies first, and a fault anywhere answers 400 before a member is touched.
void Automation::import(const QByteArray &body, const Answer &answer)
{
    if (!m_storeOk) return answer(503, noDatabase("schedules, scenes and interlocks"));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return answer(400, badField(QString(), QStringLiteral("The body is no JSON object.")));
    const QJsonObject top = doc.object();
    for (const QString &k : top.keys())
        if (k != u"version" && k != u"schedules" && k != u"scenes" && k != u"interlocks")
            return answer(400, badField(k, QStringLiteral("Unknown field '%1'.").arg(k)));
    // A document without a version is accepted; one with another version is refused.
    if (top.contains(QStringLiteral("version")) &&
        top.value(QStringLiteral("version")) != QJsonValue(1))
        return answer(400, badField(QStringLiteral("version"),
                                    QStringLiteral("This service reads version 1.")));
    // Each kind given replaces the stored ones of that kind whole; a kind left out stays.
    QList<SceneConfig> scenes = m_storedScenes;
    QList<core::InterlockGroup> groups = m_storedGroups;
    QList<schedule::Rule> rules = m_stored;
    QHash<QString, QJsonObject> bodies = m_storedBodies;
    // Reads one kind's list: each entry's name checked, then the rest by `read`.
    const auto entries = [&top](const char *kind, const auto &configNames,
                                const auto &read) -> BodyError {
        const QString k = QLatin1String(kind);
        const QJsonValue list = top.value(k);
        if (!list.isArray()) return {k, QStringLiteral("%1 is a list.").arg(k)};
        QStringList seen;
        const QJsonArray items = list.toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            const QString at = QStringLiteral("%1[%2]").arg(k).arg(i);
            QJsonObject o = items[i].toObject();
            // The name is taken out of the object, because the readers that follow get the rest.
            // ruleFromJson() would refuse "name" as an unknown field.
            const QString name = o.take(QStringLiteral("name")).toString();
            if (!items[i].isObject())
                return {at, QStringLiteral("An entry is an object with a name.")};
            if (const QString p = nameProblem(name); !p.isEmpty())
                return {at + QStringLiteral(".name"), p};
            // Twice in the document would make two entries for one row, and a name from the
            // configuration could not be stored singly either.
            if (seen.contains(name) || configNames.contains(name))
                return {at + QStringLiteral(".name"),
                        QStringLiteral("'%1' is %2.")
                            .arg(name, seen.contains(name)
                                           ? QStringLiteral("given twice")
                                           : QStringLiteral("in the configuration"))};
            seen.append(name);
            // The prefix makes the place exact: a bad time in the third schedule is reported as
            // field "schedules[2].at".
            if (BodyError e = read(name, o, at + QLatin1Char('.')); !e.ok()) {
                e.error = QStringLiteral("'%1': %2").arg(name, e.error);
                return e;
            }
        }
        return {};
    };
    const DeviceLookup devices = deviceLookup();
    QStringList configScenes, configGroups, configRules;
    for (const SceneConfig &s : std::as_const(m_config.scenes))
        configScenes.append(s.name);
    for (const core::InterlockGroup &g : std::as_const(m_config.interlocks))
        configGroups.append(g.name);
    for (const schedule::Rule &r : std::as_const(m_config.rules))
        configRules.append(r.name);
    BodyError bad;
    // The scenes are read first, since the schedules further down are checked against the new
    // list.
    if (top.contains(QStringLiteral("scenes"))) {
        scenes.clear();
        bad = entries("scenes", configScenes,
                      [&](const QString &name, const QJsonObject &o, const QString &prefix) {
                          SceneConfig s{name, {}};
                          const BodyError e = readScene(o, devices, &s.steps, prefix);
                          scenes.append(s);
                          return e;
                      });
    }
    if (bad.ok() && top.contains(QStringLiteral("interlocks"))) {
        groups.clear();
        bad = entries("interlocks", configGroups,
                      [&](const QString &name, const QJsonObject &o, const QString &prefix) {
                          core::InterlockGroup g{name, {}};
                          const BodyError e = readInterlock(
                              o, devices, m_config.interlocks + groups, &g.members, prefix);
                          groups.append(g);
                          return e;
                      });
    }
    // Uses the local list, so a schedule may name a scene that comes in the same document, or one
    // that is kept.
    const auto sceneKnown = [&](const QString &name) {
        return configScenes.contains(name) ||
               std::any_of(scenes.cbegin(), scenes.cend(),
                           [&name](const SceneConfig &s) { return s.name == name; });
    };
    if (bad.ok() && top.contains(QStringLiteral("schedules"))) {
        rules.clear();
        bodies.clear();
        bad =
            entries("schedules", configRules,
                    [&](const QString &name, const QJsonObject &o, const QString &prefix) {
                        const ReadRule r = ruleFromJson(name, o);
                        if (!r.error.isEmpty()) return BodyError{prefix + r.field, r.error};
                        if (r.rule.action.kind == schedule::ActionKind::Scene &&
                            !sceneKnown(r.rule.action.scene))
                            return BodyError{
                                prefix + QStringLiteral("scene"),
                                QStringLiteral("There is no scene '%1'.").arg(r.rule.action.scene)};
                        rules.append(r.rule);
                        // Stored without the name, as storeRule() does it, so a later export has
                        // the same form for both.
                        bodies.insert(name, o);
                        return BodyError{};
                    });
    }
    if (bad.ok()) // the schedules kept must find their scenes among those imported
        for (const schedule::Rule &r : std::as_const(rules))
            if (r.action.kind == schedule::ActionKind::Scene && !sceneKnown(r.action.scene))
                bad = {QStringLiteral("scenes"),
                       QStringLiteral("Schedule '%1' applies scene '%2', which the document "
                                      "leaves out.")
                           .arg(r.name, r.action.scene)};
    if (!bad.ok()) return answer(400, badField(bad.field, bad.error));

    // From here on nothing is refused any more; the members are replaced together, before anything
    // acts on them.
    m_storedScenes = scenes;
    m_storedGroups = groups;
    m_stored = rules;
    m_storedBodies = bodies;
    // Rows are turned into text here, so the write below carries its own copies and does not read
    // members that may have changed by then.
    QList<std::pair<QString, QString>> sceneRows, groupRows, ruleRows;
    for (const SceneConfig &s : std::as_const(scenes))
        sceneRows.append({s.name, compactText(sceneJson(s.steps))});
    for (const core::InterlockGroup &g : std::as_const(groups))
        groupRows.append({g.name, compactText(interlockJson(g.members))});
    for (auto it = bodies.cbegin(); it != bodies.cend(); ++it)
        ruleRows.append({it.key(), QString::fromUtf8(compact(it.value()))});
    // One write, so one transaction: the database holds the old set or the new one.
    m_writer.write([sceneRows, groupRows, ruleRows](QSqlDatabase &db) {
        // Empties the table and fills it again. The first statement that fails ends the whole
        // write with false.
        const auto replace = [&db](const StoredTable &table, const auto &rows) {
            if (!execStored(db, table.clear)) return false;
            for (const auto &[name, json] : rows)
                if (!execStored(db, table.insert, {name, json})) return false;
            return true;
        };
        return replace(kScenesTable, sceneRows) && replace(kInterlocksTable, groupRows) &&
               replace(kSchedulesTable, ruleRows);
    });
    // The same three steps as after loading the database, apart from the relay timers, which an
    // import does not contain.
    applyRules();
    applyInterlocks();
    emit scenesChanged();
    answer(200, compact({{QStringLiteral("schedules"), int(rules.size())},
                         {QStringLiteral("scenes"), int(scenes.size())},
                         {QStringLiteral("interlocks"), int(groups.size())}}));
}

// Brings the table of one-shot timers in line with memory by writing the differences. It is called
// from armTimers(), which follows each change of a timer. Longest on-times are not stored here.
void Automation::storeTimers()
{
    if (!m_storeOk) return;
    QHash<QString, StoredTimer> now;
    for (const QString &k : std::as_const(m_timed)) {
        const auto found = m_relays.constFind(k);
        if (found == m_relays.cend()) continue;
        if (const std::optional<Instant> at = found->timers.oneShotAt())
            now.insert(k, {found->timers.oneShotOn(), *at});
    }
    // The usual case, since armTimers() also runs when a relay has merely changed its state.
    if (now == m_storedTimers) return;
    QStringList goneKeys, setKeys;
    QList<StoredTimer> set;
    for (auto it = m_storedTimers.cbegin(); it != m_storedTimers.cend(); ++it)
        if (!now.contains(it.key())) goneKeys.append(it.key());
    // value() gives a default entry for a key that is missing, so contains() is needed to notice a
    // new timer that happens to equal that default.
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        if (m_storedTimers.value(it.key()) != it.value() || !m_storedTimers.contains(it.key())) {
            setKeys.append(it.key());
            set.append(it.value());
        }
    m_storedTimers = now;
    // The keys are taken apart as in loadStored(): "hall:3" becomes device "hall" and number 3.
    m_writer.write([goneKeys, setKeys, set](QSqlDatabase &db) {
        for (const QString &k : goneKeys)
            if (!state::exec(db,
                             QStringLiteral("DELETE FROM timers WHERE device = ? AND number = ?"),
                             {k.section(':', 0, 0), k.section(':', 1).toInt()}))
                return false;
        for (qsizetype i = 0; i < setKeys.size(); ++i)
            if (!state::exec(db,
                             QStringLiteral("INSERT OR REPLACE INTO timers (device, number, state, "
                                            "at_ms) VALUES (?, ?, ?, ?)"),
                             {setKeys[i].section(':', 0, 0), setKeys[i].section(':', 1).toInt(),
                              int(set[i].on), set[i].at}))
                return false;
        return true;
    });
}

// Stores, changes or deletes a schedule made from the page. The body is read with ruleFromJson(),
// the rule goes into m_stored, its JSON into m_storedBodies and the database, and applyRules()
// puts it in force before the answer, which tells the next firing.
void Automation::storeRule(const QString &name, const QByteArray &body, const Answer &answer)
{
    if (!m_storeOk)
        return answer(503, compact({{QStringLiteral("error"),
                                     QStringLiteral("The state database is not available: "
                                                    "schedules cannot be made or changed now.")},
                                    {QStringLiteral("code"), QStringLiteral("no_database")}}));
    if (name.isEmpty() || name.size() > 80)
        return answer(
            400, badField(QStringLiteral("name"), QStringLiteral("A name of 1 to 80 characters.")));
    if (std::any_of(m_config.rules.cbegin(), m_config.rules.cend(),
                    [&name](const schedule::Rule &r) { return r.name == name; }))
        return answer(409, compact({{QStringLiteral("error"),
                                     QStringLiteral("'%1' is a schedule of the configuration; "
                                                    "change it there.")
                                         .arg(name)},
                                    {QStringLiteral("code"), QStringLiteral("configured")}}));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return answer(400, badField(QString(), QStringLiteral("The body is no JSON object.")));
    const QJsonObject o = doc.object();
    const auto existing = std::find_if(m_stored.begin(), m_stored.end(),
                                       [&name](const schedule::Rule &r) { return r.name == name; });
    // "delete" has to be the sole field. Together with others it goes to ruleFromJson(), which
    // refuses it as unknown.
    if (o.value(QStringLiteral("delete")).toBool() && o.size() == 1) {
        if (existing == m_stored.end())
            return answer(404, compact({{QStringLiteral("error"),
                                         QStringLiteral("There is no schedule '%1'.").arg(name)}}));
        m_stored.erase(existing);
        m_storedBodies.remove(name);
        // The last run goes too, here and in the database, so a new rule with the old name does
        // not start with a run it never had.
        m_lastRun.remove(name);
        m_writer.write([name](QSqlDatabase &db) {
            return execStored(db, kSchedulesTable.remove, {name}) &&
                   state::exec(db, QStringLiteral("DELETE FROM schedule_runs WHERE name = ?"),
                               {name});
        });
        applyRules();
        return answer(200, compact({{QStringLiteral("deleted"), name}}));
    }
    const ReadRule r = ruleFromJson(name, o);
    if (!r.error.isEmpty()) return answer(400, badField(r.field, r.error));
    // The scene may be from the configuration or a stored one; without this check the schedule
    // would fire and apply nothing.
    if (r.rule.action.kind == schedule::ActionKind::Scene && !scene(r.rule.action.scene))
        return answer(400,
                      badField(QStringLiteral("scene"),
                               QStringLiteral("There is no scene '%1'.").arg(r.rule.action.scene)));
    if (existing != m_stored.end())
        *existing = r.rule;
    else
        m_stored.append(r.rule);
    // m_stored and m_storedBodies have to change together: the one runs, the other is exported.
    m_storedBodies.insert(name, o);
    const QByteArray json = compact(o);
    m_writer.write([name, json](QSqlDatabase &db) {
        return execStored(db, kSchedulesTable.upsert, {name, QString::fromUtf8(json)});
    });
    applyRules();
    const std::optional<Instant> next =
        schedule::nextFiring(r.rule, m_scheduler->planner().place(), m_clock.now());
    answer(200,
           compact({{QStringLiteral("name"), name},
                    {QStringLiteral("next"), next ? QJsonValue(double(*next)) : QJsonValue()}}));
}

// Sets or cancels the one-shot timer of a relay. "in_s" and "at" name the moment for the given
// state; "for_s" switches to that state now and to the opposite at the end.
void Automation::setTimerFromApi(const QString &device, int number, const QByteArray &body,
                                 const core::Origin &who, const Answer &answer)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return answer(400, badField(QString(), QStringLiteral("The body is no JSON object.")));
    const QJsonObject o = doc.object();
    static const QStringList known{QStringLiteral("state"), QStringLiteral("in_s"),
                                   QStringLiteral("at"), QStringLiteral("for_s"),
                                   QStringLiteral("cancel")};
    for (const QString &k : o.keys())
        if (!known.contains(k))
            return answer(400, badField(k, QStringLiteral("Unknown field '%1'.").arg(k)));
    const core::Device *d = m_devices.device(device);
    if (!d)
        return answer(404, compact({{QStringLiteral("error"),
                                     QStringLiteral("There is no device with this ID.")},
                                    {QStringLiteral("code"), QStringLiteral("no_device")}}));
    // Cancelling a timer that is not there gives the same answer, so a repeated request does no
    // harm.
    if (o.value(QStringLiteral("cancel")).toBool()) {
        if (o.size() != 1)
            return answer(400, badField(QStringLiteral("cancel"),
                                        QStringLiteral("cancel takes no other field.")));
        relay(device, number).timers.cancelOneShot();
        armTimers();
        emit const_cast<core::Device *>(d)->changed();
        return answer(200, compact({{QStringLiteral("device"), device},
                                    {QStringLiteral("relay"), number},
                                    {QStringLiteral("timer"), QJsonValue()}}));
    }
    const QString state = o.value(QStringLiteral("state")).toString();
    // Counts how many of the three ways to give the time are present; exactly one is needed, so
    // none and two are both refused.
    const int given = int(o.contains(QStringLiteral("in_s"))) +
                      int(o.contains(QStringLiteral("at"))) +
                      int(o.contains(QStringLiteral("for_s")));
    if (state != u"on" && state != u"off")
        return answer(
            400, badField(QStringLiteral("state"), QStringLiteral("state is \"on\" or \"off\".")));
    if (given != 1)
        return answer(400, badField(QStringLiteral("in_s"),
                                    QStringLiteral("Give one of in_s, at or for_s.")));
    const Instant now = m_clock.now();
    constexpr double kLongest = 7 * 24 * 3600;
    Instant at = 0;
    bool on = state == u"on";
    if (o.contains(QStringLiteral("in_s")) || o.contains(QStringLiteral("for_s"))) {
        const QString field =
            o.contains(QStringLiteral("in_s")) ? QStringLiteral("in_s") : QStringLiteral("for_s");
        // A value that is not a number is refused by isDouble(); the range ends at seven days, 7 *
        // 24 * 3600 = 604800 seconds.
        const double seconds = o.value(field).toDouble(-1);
        if (!o.value(field).isDouble() || seconds < 1 || seconds > kLongest)
            return answer(
                400,
                badField(field,
                         QStringLiteral("%1 is a number of seconds from 1 to 604800.").arg(field)));
        // Parts of a second count: 90.5 seconds gives 90500 ms. For "for_s" the time runs from the
        // request and not from the relay's confirmation.
        at = now + Instant(seconds * 1000);
    } else {
        const QTime t =
            QTime::fromString(o.value(QStringLiteral("at")).toString(), QStringLiteral("HH:mm"));
        if (!t.isValid())
            return answer(
                400, badField(QStringLiteral("at"), QStringLiteral("at is a local time HH:MM.")));
        const QTimeZone &zone = m_scheduler->planner().place().zone;
        QDate date = QDateTime::fromMSecsSinceEpoch(now, zone).date();
        at = schedule::localInstant(date, t, zone);
        // A time that has passed, or is this very moment, means tomorrow: at 18:00, "17:30" gives
        // 17:30 of the next day. The day is added to the date, so a change of the clocks is taken
        // into account.
        if (at <= now) at = schedule::localInstant(date.addDays(1), t, zone);
    }
    // Reads the time back from the timer instead of repeating the request, so the answer shows
    // what is really set.
    const auto reply = [this, answer, device, number] {
        QJsonObject out{{QStringLiteral("device"), device}, {QStringLiteral("relay"), number}};
        const std::optional<Instant> t = timerAt(device, number);
        out.insert(QStringLiteral("timer"), t ? QJsonValue(double(*t)) : QJsonValue());
        answer(200, compact(out));
    };
    if (!o.contains(QStringLiteral("for_s"))) {
        setTimer(device, number, on, at);
        return reply();
    }
    // "on for 10 min": the on now (confirmed), then the off at the end.
    std::optional<core::Command> command =
        commandFor(device, number, on ? core::Action::On : core::Action::Off, who.text());
    // The caller's full origin replaces the one commandFor() made from the text, so the command
    // counts as the user's own.
    command->who = who;
    m_devices.submit(
        *command, [this, device, number, on, at, reply, answer](const core::Result &r) {
            // When the relay did not switch, no timer is set: there is nothing to switch back.
            if (!r.ok())
                return answer(409, compact({{QStringLiteral("error"), r.text},
                                            {QStringLiteral("code"),
                                             QLatin1String(core::reasonCode(r.reason))}}));
            // Set after the command and not before, because the command itself passes through
            // onSubmitted(), which tells the relay's timers of a command from elsewhere.
            setTimer(device, number, !on, at);
            reply();
        });
}

// Gives the relay's timers and enters the relay in m_timed, the set that armTimers(),
// storeTimers() and wakeTimers() go through. A deadline set through relay() alone would be neither
// woken for nor stored.
schedule::RelayTimers &Automation::timed(const QString &device, int number)
{
    m_timed.insert(key(device, number));
    return relay(device, number).timers;
}

// Sets the single wake-up timer to the earliest deadline of all the timed relays. Call it after
// anything that may move a deadline; calling it too often costs a scan but does no harm, since
// start() replaces the earlier wait.
void Automation::armTimers()
{
    std::optional<Instant> next;
    for (const QString &k : std::as_const(m_timed)) {
        const auto found = m_relays.constFind(k);
        if (found == m_relays.cend()) continue;
        const std::optional<Instant> at = found->timers.nextDeadline();
        if (at && (!next || *at < *next)) next = at;
    }
    // Before the test for an empty result: when the last timer has gone, its row must still be
    // deleted from the database.
    storeTimers();
    if (!next) {
        m_timerWake.stop();
        return;
    }
    // A deadline already past gives 0 and wakes at once. One three and a half times the longest
    // wait away takes four wake-ups: the first three find nothing due and arm again.
    m_timerWake.start(int(std::clamp<qint64>(*next - m_clock.now(), 0, kLongestTimerWaitMs)));
}

} // namespace bridge
