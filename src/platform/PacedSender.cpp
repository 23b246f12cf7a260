// The paced sender of range searches.
#include "PacedSender.h"

namespace platform
{

PacedSender::PacedSender(QObject *parent) : QObject(parent)
{
    // One shot, armed again after each datagram: a repeating timer that fired late catches up
    // with its schedule and would send the next datagram at once, closer than the interval.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &PacedSender::sendNext);
}

int PacedSender::start(QList<DatagramTarget> targets, Send send, int intervalMs)
{
    stop();
    m_targets = std::move(targets);
    m_send = std::move(send);
    m_next = 0;
    m_failed = 0;
    if (m_targets.isEmpty()) return 0;
    const int error = m_send(m_targets.first());
    m_next = 1;
    if (error) {
        m_failed = 1;
        return error;
    }
    if (m_targets.size() > 1) {
        m_timer.setInterval(std::max(intervalMs, 1));
        m_timer.start();
    }
    return 0;
}

void PacedSender::stop()
{
    m_timer.stop();
}

void PacedSender::sendNext()
{
    if (m_next >= m_targets.size()) return;
    // A refused datagram (an unreachable address) does not end the run.
    if (m_send(m_targets.at(m_next)) != 0) ++m_failed;
    ++m_next;
    if (m_next >= m_targets.size()) {
        emit finished();
        return;
    }
    m_timer.start();
}

} // namespace platform
