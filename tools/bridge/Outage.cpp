// The log lines of a device that stays down.
#include "Outage.h"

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
    const qint64 s = ms / 1000;
    if (s < 120) return QStringLiteral("%1 s").arg(s);
    const qint64 min = s / 60;
    if (min < 120) return QStringLiteral("%1 min").arg(min);
    return QStringLiteral("%1 h %2 min").arg(min / 60).arg(min % 60);
}

std::optional<QString> Outage::failed(qint64 nowMs, const QString &why, int nextAttemptMs)
{
    ++m_attempts;
    if (!isDown()) {
        m_sinceMs = nowMs;
        m_lastLineMs = nowMs;
        return QStringLiteral("link down: %1; next attempt in %2 ms (while it stays down, a "
                              "line every %3)")
            .arg(why)
            .arg(nextAttemptMs)
            .arg(durationText(m_summaryEveryMs));
    }
    if (nowMs - m_lastLineMs < m_summaryEveryMs) return std::nullopt;
    m_lastLineMs = nowMs;
    return QStringLiteral("still down after %1: %2, the last: %3; next attempt in %4 ms")
        .arg(durationText(nowMs - m_sinceMs), attemptsFailed(m_attempts), why)
        .arg(nextAttemptMs);
}

std::optional<QString> Outage::ended(qint64 nowMs)
{
    if (!isDown()) return std::nullopt;
    const QString line = QStringLiteral("back after %1 down, %2")
                             .arg(durationText(nowMs - m_sinceMs), attemptsFailed(m_attempts));
    m_sinceMs = -1;
    m_attempts = 0;
    return line;
}

} // namespace bridge
