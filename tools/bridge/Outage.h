// While a device stays unreachable, which of its failed attempts earn a log line: the first,
// then a summary now and then, and the return. A dead board tried every 30 s then logs a few
// lines a day instead of one per attempt.
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace bridge
{

// How often a device that stays down is summed up in the log.
inline constexpr qint64 kOutageSummaryMs = 15 * 60 * 1000;

class Outage
{
  public:
    explicit Outage(qint64 summaryEveryMs = kOutageSummaryMs) : m_summaryEveryMs(summaryEveryMs) {}

    // A failed attempt (refused, dropped, unanswered) at nowMs on a steady clock, the next one
    // due in nextAttemptMs. Gives the line to log, if any.
    std::optional<QString> failed(qint64 nowMs, const QString &why, int nextAttemptMs);
    // The device answers again. Gives the line to log: the outage's length, when there was one.
    std::optional<QString> ended(qint64 nowMs);
    bool isDown() const { return m_sinceMs >= 0; }

  private:
    qint64 m_summaryEveryMs;
    qint64 m_sinceMs = -1; // the first failed attempt; -1 while up
    qint64 m_lastLineMs = 0;
    int m_attempts = 0;
};

// The lines of a connection that comes back by itself (the MQTT one), by the same rule: the
// first failure, a summary now and then while it stays down, and the return, said once a new
// connection has lasted (settled), so that a broker that closes each connection right after it
// was made (a client ID another client takes over) is still down.
class LinkLog
{
  public:
    explicit LinkLog(const QString &where, qint64 summaryEveryMs = kOutageSummaryMs)
        : m_where(where), m_outage(summaryEveryMs)
    {
    }
    // A connection was made: "connected to WHERE" the first time, else nothing yet.
    std::optional<QString> connected();
    // The connection has lasted: "connected to WHERE; back after ..." after an outage.
    std::optional<QString> settled(qint64 nowMs);
    std::optional<QString> failed(qint64 nowMs, const QString &why, int nextAttemptMs);

  private:
    QString m_where; // "127.0.0.1:1883"
    Outage m_outage;
};

// A line that would come again and again (a device answering a malformed frame to every poll):
// the first, then at most one every everyMs, counting those left out.
class LineRate
{
  public:
    explicit LineRate(qint64 everyMs = kOutageSummaryMs) : m_everyMs(everyMs) {}
    std::optional<QString> line(qint64 nowMs, const QString &text);

  private:
    qint64 m_everyMs;
    qint64 m_lastMs = -1;
    int m_leftOut = 0;
};

// A device that goes down and comes back again and again (a flaky link) would log its drop and
// its return every time: after freeDrops drops within everyMs, it is quiet, a line says so, and
// then a summary comes every everyMs while it goes on; it speaks again once it has stayed up for
// everyMs.
class Flaps
{
  public:
    explicit Flaps(qint64 everyMs = kOutageSummaryMs, int freeDrops = 3)
        : m_everyMs(everyMs), m_freeDrops(freeDrops)
    {
    }
    // The device was up and went down at nowMs. Gives the line to log, if any.
    std::optional<QString> dropped(qint64 nowMs);
    // Whether the drop's and the return's own lines are left out.
    bool isQuiet() const { return m_quiet; }

  private:
    qint64 m_everyMs;
    int m_freeDrops;
    QList<qint64> m_recent; // drops within everyMs of the last
    bool m_quiet = false;
    qint64 m_summaryMs = 0; // the last line while quiet
    int m_sinceSummary = 0;
};

// "45 s", "16 min", "3 h 5 min": how long, for log lines.
QString durationText(qint64 ms);

} // namespace bridge
