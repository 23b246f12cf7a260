// The schema of the state database, one step per version.
//
// To add a table (or a column, an index): append one Migration to the list below with the next
// version number and its statements. Never edit or reorder a step that has shipped: a database
// made by an older program runs exactly the steps it has not run yet, each in its own
// transaction together with the new version number, so a step either happened whole or not at
// all. A program finding a version newer than its last step leaves the file untouched (see
// StateDb::open). Keep every table bounded: its tenant deletes what it no longer needs.
#include "Migrations.h"

namespace state
{

const QList<Migration> &migrations()
{
    static const QList<Migration> steps = {
        {1,
         "web sessions and the audit",
         {
             // A login session by the digest of its token (the token itself is never stored),
             // with the account's stamp at login and the page's CSRF token. Times are the wall
             // clock's milliseconds since 1970 (UTC), the only clock that outlives a reboot.
             "CREATE TABLE sessions (digest BLOB PRIMARY KEY, user TEXT NOT NULL, "
             "stamp INTEGER NOT NULL, csrf BLOB NOT NULL, created_ms INTEGER NOT NULL, "
             "used_ms INTEGER NOT NULL) WITHOUT ROWID",
             "CREATE INDEX sessions_user ON sessions (user)",
             // The commands from the web and the API, oldest first by id.
             "CREATE TABLE audit (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, "
             "user TEXT NOT NULL, client TEXT NOT NULL, device TEXT NOT NULL, "
             "what TEXT NOT NULL, result TEXT NOT NULL)",
             "CREATE INDEX audit_time ON audit (time_ms)",
         }},
        {2,
         "refusals marked in the audit",
         {
             "ALTER TABLE audit ADD COLUMN refused INTEGER NOT NULL DEFAULT 0",
         }},
        {3,
         "schedules made from the page and the API",
         {
             // A weekly or sun rule by its name, as the API writes it (JSON); the config's own
             // [schedule:NAME] rules are never stored here.
             "CREATE TABLE schedules (name TEXT PRIMARY KEY, rule TEXT NOT NULL) WITHOUT ROWID",
         }},
        {4,
         "the panel's settings, groups and history",
         {
             // What the page set for a device (names, relay rules), as the JSON object the
             // API takes: it wins over the config file's values, key by key.
             "CREATE TABLE panel_settings (device TEXT PRIMARY KEY, settings TEXT NOT NULL) "
             "WITHOUT ROWID",
             // The groups, their order, the favourites and the hidden relays: one document
             // shared by every browser.
             "CREATE TABLE panel_layout (id INTEGER PRIMARY KEY CHECK (id = 1), "
             "layout TEXT NOT NULL)",
             // Every change of a relay, output or mode: when, to what, and who asked (face,
             // user, client address, label); face "device" when nobody here did.
             "CREATE TABLE history_changes (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, "
             "device TEXT NOT NULL, target TEXT NOT NULL, number INTEGER NOT NULL, "
             "state INTEGER NOT NULL, face TEXT NOT NULL, user TEXT NOT NULL, "
             "client TEXT NOT NULL, label TEXT NOT NULL)",
             "CREATE INDEX history_changes_device ON history_changes (device, time_ms)",
             "CREATE INDEX history_changes_time ON history_changes (time_ms)",
             // The newest change of each target, what the cards show at the start (read in
             // one small table, not found among millions of rows).
             "CREATE TABLE history_last (device TEXT NOT NULL, target TEXT NOT NULL, "
             "number INTEGER NOT NULL, time_ms INTEGER NOT NULL, state INTEGER NOT NULL, "
             "face TEXT NOT NULL, user TEXT NOT NULL, client TEXT NOT NULL, label TEXT NOT NULL, "
             "PRIMARY KEY (device, target, number)) WITHOUT ROWID",
             // A board's supply voltage, one value a minute.
             "CREATE TABLE history_voltage (device TEXT NOT NULL, minute INTEGER NOT NULL, "
             "volts REAL NOT NULL, PRIMARY KEY (device, minute)) WITHOUT ROWID",
             "CREATE INDEX history_voltage_minute ON history_voltage (minute)",
         }},
        {5,
         "scenes, interlocks, timers and last runs made or kept by the service",
         {
             // A scene by its name, its steps as the API writes them (a JSON array of
             // {"device", "relay", "state"}); the config's [scene:NAME] are never stored here.
             "CREATE TABLE scenes (name TEXT PRIMARY KEY, steps TEXT NOT NULL) WITHOUT ROWID",
             // An interlock group by its name, its relays as a JSON array of "DEVICE:N".
             "CREATE TABLE interlocks (name TEXT PRIMARY KEY, relays TEXT NOT NULL) "
             "WITHOUT ROWID",
             // A relay's one-shot timer: the state it switches to (1 on, 0 off) and when (ms
             // since 1970, UTC); the row goes when the timer fires or is cancelled.
             "CREATE TABLE timers (device TEXT NOT NULL, number INTEGER NOT NULL, "
             "state INTEGER NOT NULL, at_ms INTEGER NOT NULL, PRIMARY KEY (device, number)) "
             "WITHOUT ROWID",
             // When each schedule (of the config or stored) last ran, by its name.
             "CREATE TABLE schedule_runs (name TEXT PRIMARY KEY, last_ms INTEGER NOT NULL) "
             "WITHOUT ROWID",
             // When the service last ran with a synchronised clock (one row): a restart
             // catches up only what fell after it.
             "CREATE TABLE service_alive (id INTEGER PRIMARY KEY CHECK (id = 1), "
             "time_ms INTEGER NOT NULL)",
         }},
    };
    return steps;
}

int latestVersion()
{
    return migrations().constLast().version;
}

} // namespace state
