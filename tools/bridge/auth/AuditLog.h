// The audit trail of commands from the web and the API: one log line per command, and the last
// 500 in memory for GET /api/audit. Thread-safe. Once keepIn() has run, every entry is kept in
// the state database too (bounded: the last kKeptRows entries, none older than kKeptDays), and
// the newest 500 there fill the memory at the start, so a restart keeps the trail.
#pragma once

#include "StateDb.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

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

    explicit AuditLog(Sink sink, int capacity = kDefaultCapacity);

    // Takes in the newest entries db holds and keeps every new one there. Once, at the start, on
    // db's thread; returns how many were taken in.
    int keepIn(state::StateDb &db);

    void record(AuditEntry entry);
    QList<AuditEntry> entries() const; // oldest first
    // {"entries":[{"time","user","client","device","what","result","refused"},...]}, newest
    // first.
    QByteArray toJson() const;

    // The log line of one entry: every field quoted, quotes, backslashes, control and
    // direction-changing characters escaped, so no text from outside can end the line, forge
    // a field or hide what follows.
    static QString line(const AuditEntry &entry);
    static QString escaped(const QString &text);

  private:
    QList<AuditEntry> entriesLocked() const;

    const Sink m_sink;
    const int m_capacity;
    mutable QMutex m_mutex;
    QList<AuditEntry> m_ring; // m_ring[m_next] is the oldest once full
    int m_next = 0;
    state::Writer m_writer;
};

} // namespace auth
