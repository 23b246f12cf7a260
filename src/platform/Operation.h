// What every confirmed exchange with a device shares: one time limit per wait and one for the
// whole, a start that never finishes from inside, cancelling, and one finished() at the end.
// The board and module operations build on it.
#pragma once

#include "Outcome.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QTimer>

namespace platform
{

class Operation : public QObject
{
    Q_OBJECT
  public:
    ~Operation() override;

    // Runs the exchange; finished() follows, never from inside start().
    void start();
    // Ends the operation now as Interrupted, unless it has finished.
    void cancel();

    bool isFinished() const { return m_finished; }
    const OperationResult &result() const { return m_result; }

  signals:
    void finished(const platform::OperationResult &result);

  protected:
    // Every wait lasts at most exchangeTimeoutMs, and the whole ends by `deadline`.
    Operation(int exchangeTimeoutMs, QDeadlineTimer deadline, QObject *parent);

    virtual void run() = 0;
    // The current wait is over.
    virtual void onTimeout() = 0;

    // Starts the wait for the next answer.
    void startWait() { m_timer.start(waitMs()); }
    // A connection that ends with the operation.
    void track(const QMetaObject::Connection &c) { m_connections.append(c); }
    void finish(OperationError error, const QString &message, SocketError socketError = {});
    // Ends it as Link with the socket error's words.
    void fail(const SocketError &error)
    {
        finish(OperationError::Link, error.errorString(), error);
    }

  private:
    int waitMs() const;

    int m_exchangeMs;
    QDeadlineTimer m_deadline;
    QTimer m_timer;
    bool m_finished = false;
    OperationResult m_result;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace platform
