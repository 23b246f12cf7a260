// The common frame of a confirmed exchange: time limits, start, cancel, finish.
#include "Operation.h"

namespace platform
{

Operation::Operation(int exchangeTimeoutMs, QDeadlineTimer deadline, QObject *parent)
    : QObject(parent), m_exchangeMs(exchangeTimeoutMs), m_deadline(deadline)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (!m_finished) onTimeout();
    });
}

Operation::~Operation()
{
    for (const QMetaObject::Connection &c : std::as_const(m_connections))
        disconnect(c);
}

void Operation::start()
{
    // finished() never comes from inside start(): the caller connects to it first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_finished) run();
        },
        Qt::QueuedConnection);
}

void Operation::cancel()
{
    finish(OperationError::Interrupted, QStringLiteral("interrupted"));
}

int Operation::waitMs() const
{
    const qint64 left = m_deadline.remainingTime(); // -1: no deadline
    if (left < 0) return m_exchangeMs;
    return int(std::min<qint64>(m_exchangeMs, left));
}

void Operation::finish(OperationError error, const QString &message, SocketError socketError)
{
    if (m_finished) return;
    m_finished = true;
    m_timer.stop();
    for (const QMetaObject::Connection &c : std::exchange(m_connections, {}))
        disconnect(c);
    m_result = OperationResult{error, socketError, message};
    emit finished(m_result);
}

} // namespace platform
