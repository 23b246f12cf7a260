// Changes and their askers, the voltage, and the history's rows in the state database.
#include "History.h"

#include "StateDb.h"

#include <QSqlQuery>
#include <QTimer>

namespace panel
{
namespace
{

// The LL keeps the product 64-bit, and so whatever is multiplied by it: 30 days are 2 592 000 000
// ms, more than a 32-bit int holds.
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// Whether a command may have moved this target. An All reaches relays and outputs of any number
// but not the mode, and a Mode command is matched without looking at the number.
bool covers(const core::Command &command, const QString &target, int number)
{
    switch (command.target) {
    case core::Target::Relay:
        return target == u"relay" && command.number == number;
    case core::Target::Output:
        return target == u"output" && command.number == number;
    case core::Target::All:
        return target == u"relay" || target == u"output";
    case core::Target::Mode:
        return target == u"mode";
    }
    return false;
}

// The cards get the short form, where the place in the list already says which relay it is. The
// history query passes withClient and gets target, number and client as well.
QJsonObject changeJson(const Change &c, bool withClient)
{
    QJsonObject o{{QStringLiteral("at"), c.atMs},
                  {QStringLiteral("on"), c.on},
                  {QStringLiteral("face"), c.who.face},
                  {QStringLiteral("user"), c.who.user},
                  {QStringLiteral("label"), c.who.label}};
    if (withClient) {
        o.insert(QStringLiteral("target"), c.target);
        o.insert(QStringLiteral("number"), c.number);
        o.insert(QStringLiteral("client"), c.who.client);
    }
    return o;
}

} // namespace

History::History(Clock wallMs, int keepDays, QObject *parent)
    : QObject(parent), m_wallMs(std::move(wallMs)), m_keepDays(keepDays)
{
}

QString History::key(const QString &target, int number)
{
    return target + QLatin1Char(':') + QString::number(number);
}

// Keeps a plain pointer to db, so the database has to outlive this object. Call it before the
// first observe(): the changes read here are what compare() holds a first sighting against.
int History::keepIn(state::StateDb &db)
{
    // Set before prune(), which returns at once while there is no database.
    m_db = &db;
    prune();
    // The newest change of each target: what the cards say since when.
    QSqlQuery rows(db.database());
    rows.setForwardOnly(true);
    int taken = 0;
    if (rows.exec(QStringLiteral("SELECT time_ms, device, target, number, state, face, user, "
                                 "client, label FROM history_last"))) {
        while (rows.next()) {
            Change c;
            c.atMs = rows.value(0).toLongLong();
            c.device = rows.value(1).toString();
            c.target = rows.value(2).toString();
            c.number = rows.value(3).toInt();
            c.on = rows.value(4).toBool();
            c.who = {rows.value(5).toString(), rows.value(6).toString(), rows.value(7).toString(),
                     rows.value(8).toString()};
            // Stored under the same key that changed() uses, so the next change of the target
            // replaces this one.
            m_last[c.device].insert(key(c.target, c.number), c);
            ++taken;
        }
    }
    // Owned by this object, so the timer stops when the history goes. Each call of keepIn adds a
    // timer of its own.
    auto *hourly = new QTimer(this);
    connect(hourly, &QTimer::timeout, this, &History::prune);
    hourly->start(std::chrono::hours(1));
    return taken;
}

// Has to come before the observe() that brings the command's effect, or explain() finds nothing
// and the change counts as asked for by nobody here.
void History::noteCommand(const core::Command &command)
{
    m_pending[command.device].append({command, -1});
}

// Starts the clock on a command: until it is marked here it stays in the list however long it
// runs, afterwards it explains changes for kExplainsForMs.
void History::noteEnded(const core::Command &command, const core::Result &result)
{
    QList<Pending> &list = m_pending[command.device];
    for (Pending &p : list) {
        // Takes the oldest one still running with the same target, action, face and user. Of two
        // equal commands the first call ends the first and the second call the other, hence the
        // break.
        if (p.endedMs < 0 && p.command.sameTarget(command) && p.command.action == command.action &&
            p.command.who.face == command.who.face && p.command.who.user == command.who.user) {
            // With kExplainsForMs at 3000, a command that ends at 10 000 explains changes seen up
            // to 13 000. One that switched nothing is put down as ended at 7 000, so from 10 001
            // on it is dropped.
            p.endedMs = m_wallMs();
            // One that changed nothing explains nothing the poll may bring later.
            if (!result.switched) p.endedMs -= kExplainsForMs;
            break;
        }
    }
}

// Finds who asked for a change and normally uses the command up, so call it once for each change.
// It walks from the newest command back, since the latest one that fits is the likeliest cause.
core::Origin History::explain(const QString &device, const QString &target, int number, bool on,
                              qint64 at)
{
    QList<Pending> &list = m_pending[device];
    // Only ended commands can expire. One with endedMs still at -1 stays, whatever its age.
    list.removeIf(
        [at](const Pending &p) { return p.endedMs >= 0 && at - p.endedMs > kExplainsForMs; });
    // The newest command that covers the target and leaves it as it is now.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        const core::Command &c = list[i].command;
        if (!covers(c, target, number)) continue;
        const std::optional<bool> leaves = c.leaves();
        // A command that leaves the target in the other state cannot be the cause: an "off" does
        // not explain a relay now on. A pulse skips this test because it causes both states, and a
        // command whose leaves() gives nothing fits either.
        if (c.action != core::Action::Pulse && leaves && *leaves != on) continue;
        // Copied, not referenced: c points into the list, and removeAt below would take the entry
        // away under it. Removing a used command keeps it from claiming the next change too.
        const core::Origin who = c.who;
        // A pulse explains its switch-off too; an All explains each of its relays.
        if (c.action != core::Action::Pulse && c.target != core::Target::All) list.removeAt(i);
        return who;
    }
    // No command fits, for example when someone used a switch on the device itself.
    return {QString::fromLatin1(kNobodyHere), {}, {}, {}};
}

// Memory is updated even without a database, so the cards show the last change in any case;
// record() decides by itself whether to write.
void History::changed(const QString &device, const QString &target, int number, bool on, qint64 at)
{
    Change c{at, device, target, number, on, explain(device, target, number, on, at)};
    m_last[device].insert(key(target, number), c);
    record(c);
}

// Index i stands for relay or output i + 1. The time passed on is when the change was noticed, not
// when the device switched.
void History::compare(const QString &device, const QString &target, const QJsonArray &before,
                      const QJsonArray &now, qint64 at)
{
    for (int i = 0; i < now.size(); ++i) {
        const QJsonValue v = now.at(i);
        // Anything but true or false means the state is not known now, and that is not a change.
        if (!v.isBool()) continue;
        // A missing earlier entry becomes a null value, so a longer list than last time is handled
        // as first seen.
        const QJsonValue was = i < before.size() ? before.at(i) : QJsonValue();
        if (was.isBool()) {
            if (was.toBool() != v.toBool()) changed(device, target, i + 1, v.toBool(), at);
            continue;
        }
        // First seen since the start: a change only when it differs from the last one kept.
        const std::optional<Change> last = lastChange(device, target, i + 1);
        // If relay 3 was last kept as on and is first seen off, it switched while nobody watched,
        // and that is recorded now. With no change kept there is nothing to compare with, so
        // nothing is recorded.
        if (last && last->on != v.toBool()) changed(device, target, i + 1, v.toBool(), at);
    }
}

// The order matters: compare() needs the previous state, so m_seen is overwritten only after all
// three comparisons.
void History::observe(const QString &device, const QJsonObject &state)
{
    const qint64 at = m_wallMs();
    Seen &seen = m_seen[device];
    const QJsonArray relays = state.value(QStringLiteral("relays")).toArray();
    const QJsonArray outputs = state.value(QStringLiteral("outputs")).toArray();
    compare(device, QStringLiteral("relay"), seen.relays, relays, at);
    compare(device, QStringLiteral("output"), seen.outputs, outputs, at);
    const QJsonValue bypass = state.value(QStringLiteral("bypass"));
    if (bypass.isBool()) {
        // The mode goes through the same comparison as a list of one, which gives it number 1. An
        // unknown earlier mode is passed as an empty list, so it counts as first seen.
        compare(device, QStringLiteral("mode"),
                seen.bypass.isBool() ? QJsonArray{seen.bypass} : QJsonArray{}, QJsonArray{bypass},
                at);
    }
    // Replaced even when the new state lacks a field. The next value to arrive is then held
    // against the last change kept instead of against an old sighting.
    seen.relays = relays;
    seen.outputs = outputs;
    seen.bypass = bypass;
    seen.voltage = state.value(QStringLiteral("voltage"));
    seen.online = state.value(QStringLiteral("online")).toBool();
}

std::optional<Change> History::lastChange(const QString &device, const QString &target,
                                          int number) const
{
    // constFind, unlike operator[], leaves no empty entry behind for a device that is only asked
    // about.
    const auto it = m_last.constFind(device);
    if (it == m_last.constEnd()) return std::nullopt;
    const auto c = it->constFind(key(target, number));
    if (c == it->constEnd()) return std::nullopt;
    return *c;
}

// The answer has exactly count entries, with null in the gaps, so entry n - 1 belongs to relay or
// output n.
QJsonArray History::lastChanges(const QString &device, const QString &target, int count) const
{
    QJsonArray a;
    for (int n = 1; n <= count; ++n) {
        const std::optional<Change> c = lastChange(device, target, n);
        a.append(c ? QJsonValue(changeJson(*c, false)) : QJsonValue());
    }
    return a;
}

void History::record(const Change &c)
{
    if (!m_db || m_keepDays == 0) return;
    // The change is captured by value because the write may run after this method has returned;
    // query() flushes for the same reason.
    m_db->writer().write([c](QSqlDatabase &db) {
        const QVariantList values{c.atMs,     c.device,   c.target,     c.number,   c.on ? 1 : 0,
                                  c.who.face, c.who.user, c.who.client, c.who.label};
        // One row is added to the log, which prune() shortens, and one goes to history_last, which
        // prune() leaves alone. The second statement runs only if the first succeeded.
        return state::exec(db,
                           QStringLiteral("INSERT INTO history_changes (time_ms, device, target, "
                                          "number, state, face, user, client, label) VALUES "
                                          "(?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                           values) &&
               state::exec(db,
                           QStringLiteral("INSERT OR REPLACE INTO history_last (time_ms, device, "
                                          "target, number, state, face, user, client, label) "
                                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                           values);
    });
}

void History::sampleVoltage()
{
    if (!m_db || m_keepDays == 0) return;
    // Integer division cuts to the start of the minute: 125 000 / 60 000 * 60 000 gives 120 000.
    // Boards sampled in one call share this value.
    const qint64 minute = m_wallMs() / kMinuteMs * kMinuteMs;
    QList<std::pair<QString, double>> values;
    for (auto it = m_seen.cbegin(); it != m_seen.cend(); ++it) {
        // A device that is offline or reports no number is left out, so the plot has a gap there
        // instead of a stale value.
        if (it->online && it->voltage.isDouble()) values.append({it.key(), it->voltage.toDouble()});
    }
    if (values.isEmpty()) return;
    // Works on the copied values, not on m_seen, which observe() may change before the write runs.
    // One prepared statement serves all boards.
    m_db->writer().write([minute, values](QSqlDatabase &db) {
        QSqlQuery insert(db);
        if (!insert.prepare(QStringLiteral("INSERT OR REPLACE INTO history_voltage (device, "
                                           "minute, volts) VALUES (?, ?, ?)")))
            return false;
        for (const auto &[device, volts] : values) {
            if (!state::exec(insert, {device, minute, volts})) return false;
        }
        return true;
    });
}

void History::prune()
{
    if (!m_db) return;
    // Widened to qint64 before multiplying. With keepDays at 0 the limit is the present moment, so
    // all earlier rows go.
    const qint64 before = m_wallMs() - qint64(m_keepDays) * kDayMs;
    // history_last is not touched: a relay switched on long before the limit still has its "on
    // since" after a restart.
    m_db->writer().write([before](QSqlDatabase &db) {
        return state::exec(db, QStringLiteral("DELETE FROM history_changes WHERE time_ms < ?"),
                           {before}) &&
               state::exec(db, QStringLiteral("DELETE FROM history_voltage WHERE minute < ?"),
                           {before});
    });
}

// The span includes fromMs and excludes toMs, so spans laid end to end show no change twice.
// Without a database the three lists come back empty.
QJsonObject History::query(const QString &device, qint64 fromMs, qint64 toMs) const
{
    QJsonObject answer{{QStringLiteral("device"), device},
                       {QStringLiteral("from"), fromMs},
                       {QStringLiteral("to"), toMs}};
    QJsonArray before, changes, voltage;
    if (m_db) {
        m_db->flush(); // what was recorded a moment ago is in the answer
        QSqlDatabase db = m_db->database();
        QSqlQuery rows(db);
        rows.setForwardOnly(true);
        // Each target as it was when the span begins.
        if (rows.prepare(
                QStringLiteral("SELECT target, number, state, MAX(time_ms) FROM history_changes "
                               "WHERE device = ? AND time_ms < ? GROUP BY target, number")) &&
            state::exec(rows, {device, fromMs})) {
            while (rows.next()) {
                // SQLite takes a plain column beside MAX() from the row holding the maximum, so
                // state here is the newest one before the span, not just one of the group.
                before.append(QJsonObject{{QStringLiteral("target"), rows.value(0).toString()},
                                          {QStringLiteral("number"), rows.value(1).toInt()},
                                          {QStringLiteral("on"), rows.value(2).toBool()}});
            }
        }
        if (rows.prepare(QStringLiteral(
                "SELECT time_ms, target, number, state, face, user, client, label FROM "
                "history_changes WHERE device = ? AND time_ms >= ? AND time_ms < ? ORDER BY id")) &&
            state::exec(rows, {device, fromMs, toMs})) {
            while (rows.next()) {
                Change c{rows.value(0).toLongLong(),
                         device,
                         rows.value(1).toString(),
                         rows.value(2).toInt(),
                         rows.value(3).toBool(),
                         {rows.value(4).toString(), rows.value(5).toString(),
                          rows.value(6).toString(), rows.value(7).toString()}};
                changes.append(changeJson(c, true));
            }
        }
        // A value a minute for up to two days; beyond, the mean of each kVoltageStepMs (a
        // week's plot is a thousand points wide, not ten thousand).
        const qint64 step = toMs - fromMs > 2 * kDayMs ? kVoltageStepMs : kMinuteMs;
        // The division rounds down to the step: with 600 000, minute 1 260 000 becomes 2 and then
        // 1 200 000, so each point carries the start of its step. The step is bound three times,
        // in the order of the question marks.
        if (rows.prepare(QStringLiteral("SELECT minute / ? * ?, AVG(volts) FROM history_voltage "
                                        "WHERE device = ? AND minute >= ? AND minute < ? "
                                        "GROUP BY minute / ? ORDER BY 1")) &&
            state::exec(rows, {step, step, device, fromMs, toMs, step})) {
            while (rows.next())
                voltage.append(QJsonArray{rows.value(0).toLongLong(), rows.value(1).toDouble()});
        }
    }
    answer.insert(QStringLiteral("before"), before);
    answer.insert(QStringLiteral("changes"), changes);
    answer.insert(QStringLiteral("voltage"), voltage);
    return answer;
}

} // namespace panel
