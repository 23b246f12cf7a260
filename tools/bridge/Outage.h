// While a device stays unreachable, which of its failed attempts earn a log line: the first,
// then a summary now and then, and the return. A dead board tried every 30 s then logs a few
// lines a day instead of one per attempt.
#pragma once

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

// "45 s", "16 min", "3 h 5 min": how long, for log lines.
QString durationText(qint64 ms);

} // namespace bridge
