// The audit trail of commands from the web and the API: one log line per command, and the pages
// of GET /api/audit. Once keepIn() has run, every entry is kept in the state database (bounded:
// the last kKeptRows entries, none older than kKeptDays) and the pages are read from there, so a
// restart keeps the trail. Memory holds only what the database does not have: every entry
// without a database, else those it could not write (a full disk), the last kDefaultCapacity.
// Thread-safe, but for page() (see there).
#pragma once

#include "StateDb.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <optional>

namespace auth
{

struct AuditEntry {
    QDateTime time; // UTC; filled in by record() when left invalid
    QString user;
    QString client; // the client's address
    QString device;
    QString what;   // "relay 3 on", "all off", ...
    QString result; // "ok", "refused: ...", "no answer"
    // Turned away before anything was done: a refused command, a failed login.
    bool refused = false;
    qint64 id = 0; // filled in by record(): ascending, never reused in one database
};

// One page of the trail, newest first; nextBefore is the `before` of the next (older) page,
// none when this one reaches the oldest entry.
struct AuditPage {
    QList<AuditEntry> entries;
    std::optional<qint64> nextBefore;
};

class AuditLog
{
  public:
    using Sink = std::function<void(const QString &line)>;
    static constexpr int kDefaultCapacity = 500;
    // Longer outside texts are cut here, so neither a line nor the ring can be made large.
    static constexpr qsizetype kMaxFieldLength = 200;

    static constexpr int kKeptRows = 10000;
    static constexpr int kKeptDays = 90;
    // Entries per page: without a limit, and at most.
    static constexpr int kPageDefault = 100;
    static constexpr int kPageMax = 500;

    explicit AuditLog(Sink sink, int capacity = kDefaultCapacity);

    // Keeps every entry in db from now on and reads the pages from there. Once, at the start,
    // on db's thread, which keeps db open while this is used; returns how many entries db holds.
    int keepIn(state::StateDb &db);

    void record(AuditEntry entry);
    QList<AuditEntry> entries() const; // those in memory, oldest first
    // The newest `limit` entries older than `before` (all when none), newest first. On the
    // database's thread once keepIn() has run, after its flush(); else any thread.
    AuditPage page(std::optional<qint64> before, int limit) const;
    // {"entries":[{"id","time","user","client","device","what","result","refused"},...],
    // "next_before":id or null}.
    static QByteArray toJson(const AuditPage &page);
    QByteArray toJson() const { return toJson(page({}, kPageMax)); }

    // The log line of one entry: every field quoted, quotes, backslashes, control and
    // direction-changing characters escaped, so no text from outside can end the line, forge
    // a field or hide what follows.
    static QString line(const AuditEntry &entry);
    static QString escaped(const QString &text);

  private:
    // Gives the entry the next ID, keeps it in memory and hands it to the database. Locked.
    void keep(AuditEntry entry);

    const Sink m_sink;
    const int m_capacity;
    mutable QMutex m_mutex;
    // Oldest first, at most m_capacity; with a database only what it may not have: those it
    // holds are dropped at the next page().
    mutable QList<AuditEntry> m_memory;
    qint64 m_lastId = 0;
    state::StateDb *m_db = nullptr;
    state::Writer m_writer;
};

} // namespace auth
