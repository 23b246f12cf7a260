// Termination signals as Qt signals: the handler only writes a byte to a socket pair, the event
// loop does the rest. One per program; the windows, the command-line tool and the bridge use it.
#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

namespace platform
{

class SignalEvents : public QObject
{
    Q_OBJECT

  public:
    // Installs handlers for `numbers` (SIGTERM, SIGINT, ...). With `endOnRepeat`, a second
    // signal that comes while the first one is still being handled (a hung shutdown) ends the
    // program at once; without it each signal is reported.
    explicit SignalEvents(const QList<int> &numbers, bool endOnRepeat = false,
                          QObject *parent = nullptr);
    // Gives the signals back their default handling, or leaves them ignored after
    // ignoreAfterwards().
    ~SignalEvents() override;

    // For a program whose exit status says how its run ended: once this object is gone the run
    // is over, and a late signal (a second Ctrl+C, a service manager's repeated SIGTERM) must not
    // end the program by itself in its last moments and replace that status with "killed".
    void ignoreAfterwards() { m_afterwards = Afterwards::Ignored; }

  signals:
    void received(int signalNumber);

  private:
    enum class Afterwards { DefaultHandling, Ignored };
    QList<int> m_numbers;
    Afterwards m_afterwards = Afterwards::DefaultHandling;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace platform
