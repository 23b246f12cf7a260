// The log lines of a device that stays down.
#include "Outage.h"

#include <utility>

namespace bridge
{

namespace
{
QString attemptsFailed(int n)
{
    return n == 1 ? QStringLiteral("1 attempt failed")
                  : QStringLiteral("%1 attempts failed").arg(n);
}
} // namespace

QString durationText(qint64 ms)
{
    // Fractions are dropped at each step, and a unit is kept until it reaches 120: 119999 ms gives
    // "119 s", 120000 ms gives "2 min", and 11100 s, being 185 min, gives "3 h 5 min".
    const qint64 s = ms / 1000;
    if (s < 120) return QStringLiteral("%1 s").arg(s);
    const qint64 min = s / 60;
    if (min < 120) return QStringLiteral("%1 min").arg(min);
    return QStringLiteral("%1 h %2 min").arg(min / 60).arg(min % 60);
}

std::optional<QString> Outage::failed(qint64 nowMs, const QString &why, int nextAttemptMs)
{
    // Counted before the check below, so the first failure is part of the total that later lines
    // give.
    ++m_attempts;
    if (!isDown()) {
        // This is what makes isDown() true, so nowMs must not be negative.
        m_sinceMs = nowMs;
        m_lastLineMs = nowMs;
        return QStringLiteral("link down: %1; next attempt in %2 ms (while it stays down, a "
                              "line every %3)")
            .arg(why)
            .arg(nextAttemptMs)
            .arg(durationText(m_summaryEveryMs));
    }
    // With a summary every 15 min and an attempt every 30 s, the failures at 0 s and 900 s give a
    // line; the second says "still down after 15 min: 31 attempts failed".
    if (nowMs - m_lastLineMs < m_summaryEveryMs) return std::nullopt;
    m_lastLineMs = nowMs;
    return QStringLiteral("still down after %1: %2, the last: %3; next attempt in %4 ms")
        .arg(durationText(nowMs - m_sinceMs), attemptsFailed(m_attempts), why)
        .arg(nextAttemptMs);
}

std::optional<QString> Outage::ended(qint64 nowMs)
{
    if (!isDown()) return std::nullopt;
    // Built before the reset below, which clears the start and the count it uses.
    const QString line = QStringLiteral("back after %1 down, %2")
                             .arg(durationText(nowMs - m_sinceMs), attemptsFailed(m_attempts));
    m_sinceMs = -1;
    m_attempts = 0;
    return line;
}

std::optional<QString> LineRate::line(qint64 nowMs, const QString &text)
{
    // A line left out does not move m_lastMs, so the interval runs from the last line given, and a
    // steady stream cannot silence itself for good.
    if (m_lastMs >= 0 && nowMs - m_lastMs < m_everyMs) {
        ++m_leftOut;
        return std::nullopt;
    }
    // With an interval of 15 min, calls at 0, 5, 10 and 16 min give the first line, nothing twice,
    // then the text with "2 more like it".
    const int leftOut = std::exchange(m_leftOut, 0);
    const bool first = m_lastMs < 0;
    m_lastMs = nowMs;
    if (first)
        return QStringLiteral("%1 (again: a line every %2)").arg(text, durationText(m_everyMs));
    if (leftOut == 0) return text;
    return QStringLiteral("%1 (and %2 more like it in %3)")
        .arg(text)
        .arg(leftOut)
        .arg(durationText(m_everyMs));
}

std::optional<QString> Flaps::dropped(qint64 nowMs)
{
    // Old drops go before the new one is added, so an empty list means none came within the
    // interval. Quiet ends only here, at the next drop, not by a timer.
    m_recent.removeIf([&](qint64 at) { return nowMs - at >= m_everyMs; });
    if (m_quiet && m_recent.isEmpty()) m_quiet = false; // it stayed up long enough
    m_recent.append(nowMs);
    if (!m_quiet) {
        // With three free drops, those at 0, 1 and 2 min give no line; one at 3 min gives "down 4
        // times in 3 min" and starts the quiet.
        if (m_recent.size() <= m_freeDrops) return std::nullopt;
        m_quiet = true;
        m_summaryMs = nowMs;
        m_sinceSummary = 0;
        return QStringLiteral("flapping: down %1 times in %2; its drops and returns are summed "
                              "up every %3 from now on")
            .arg(m_recent.size())
            .arg(durationText(nowMs - m_recent.constFirst()), durationText(m_everyMs));
    }
    ++m_sinceSummary;
    if (nowMs - m_summaryMs < m_everyMs) return std::nullopt;
    const QString line = QStringLiteral("flapping: down %1 times in the last %2")
                             .arg(m_sinceSummary)
                             .arg(durationText(nowMs - m_summaryMs));
    m_summaryMs = nowMs;
    m_sinceSummary = 0;
    return line;
}

std::optional<QString> LinkLog::connected()
{
    // The outage is not ended here but in settled(), so a connection that fails before then adds
    // to the same outage and count.
    if (m_outage.isDown()) return std::nullopt;
    return QStringLiteral("connected to %1").arg(m_where);
}

std::optional<QString> LinkLog::settled(qint64 nowMs)
{
    const auto back = m_outage.ended(nowMs);
    if (!back) return std::nullopt;
    return QStringLiteral("connected to %1; %2").arg(m_where, *back);
}

std::optional<QString> LinkLog::failed(qint64 nowMs, const QString &why, int nextAttemptMs)
{
    const auto line = m_outage.failed(nowMs, why, nextAttemptMs);
    if (!line) return std::nullopt;
    return QStringLiteral("%1: %2").arg(m_where, *line);
}

} // namespace bridge
