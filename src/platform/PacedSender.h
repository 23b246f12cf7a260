// Sends one search datagram to each of a list of targets, paced: the first at once, then one per
// interval on a timer, so that a range of a thousand addresses never floods the network.
// Widget-free; the sending itself is the caller's (a socket control, a plain UDP socket).
#pragma once

#include "SearchDatagrams.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace platform
{

class PacedSender : public QObject
{
    Q_OBJECT
  public:
    // Sends one datagram, returns 0 or an error number.
    using Send = std::function<int(const DatagramTarget &)>;

    explicit PacedSender(QObject *parent = nullptr);

    // Stops a run under way, sends the first target at once and returns its error number; on an
    // error nothing more is sent. The others follow one per intervalMs; finished() comes after
    // the last. With one target there is nothing left to pace: isRunning() is false on return
    // and finished() is not emitted.
    int start(QList<DatagramTarget> targets, Send send, int intervalMs = kDefaultPaceMs);
    void stop();
    bool isRunning() const { return m_timer.isActive(); }
    // Datagrams handed to the system in this run, and how many of those it refused.
    int sent() const { return m_next; }
    int failed() const { return m_failed; }

  signals:
    void finished();

  private:
    void sendNext();

    QTimer m_timer;
    QList<DatagramTarget> m_targets;
    Send m_send;
    int m_next = 0;
    int m_failed = 0;
};

} // namespace platform
