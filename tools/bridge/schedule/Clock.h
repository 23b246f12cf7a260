// The wall clock the schedules run on, as an interface: the system's (with a watcher that tells
// when the clock is set, and whether it is synchronised) and a manual one that tests and
// benchmarks set by hand.
#pragma once

#include "Sun.h"

#include <QObject>
#include <QString>

class QFileSystemWatcher;
class QSocketNotifier;

namespace bridge::schedule
{

class Clock : public QObject
{
    Q_OBJECT

  public:
    using QObject::QObject;
    virtual Instant now() const = 0;
    // Whether the time can be trusted: a board without a clock battery boots in the past until
    // NTP answers, and nothing may fire before.
    virtual bool synchronised() const = 0;

  signals:
    // The wall clock was set (stepped, not slewed), or became synchronised: timers armed for
    // wall-clock instants must be set again.
    void wallClockSet();
};

class ManualClock : public Clock
{
    Q_OBJECT

  public:
    explicit ManualClock(Instant now = 0, QObject *parent = nullptr) : Clock(parent), m_now(now) {}
    Instant now() const override { return m_now; }
    bool synchronised() const override { return m_synchronised; }
    // Each tells the clock's users, as a set system clock would.
    void set(Instant now);
    void advance(qint64 ms) { set(m_now + ms); }
    void setSynchronised(bool synchronised);

  private:
    Instant m_now;
    bool m_synchronised = true;
};

// How the system clock's synchronisation is read ([schedule] clock_sync).
enum class SyncSource {
    Auto,      // either of the two below
    Timesyncd, // systemd-timesyncd's flag file
    Kernel,    // the kernel's NTP status (adjtimex): chrony, ntpd and timesyncd all set it
    Always,    // a clock with a battery: always trusted
};
inline constexpr char kTimesyncFlag[] = "/run/systemd/timesync/synchronized";

bool kernelClockSynchronised();

// The system's real-time clock. Setting it (date, NTP's step) is seen at once through a timerfd
// armed with TFD_TIMER_CANCEL_ON_SET and watched in the event loop, not by polling.
class SystemClock : public Clock
{
    Q_OBJECT

  public:
    explicit SystemClock(SyncSource source = SyncSource::Auto,
                         QString timesyncFlag = QString::fromLatin1(kTimesyncFlag),
                         QObject *parent = nullptr);
    ~SystemClock() override;
    Instant now() const override;
    bool synchronised() const override;
    // Whether the watcher is armed (a kernel without timerfd: clock sets are seen only when a
    // timer runs out).
    bool watching() const { return m_fd >= 0; }

  private:
    void arm();
    void readWatcher();

    SyncSource m_source;
    QString m_timesyncFlag;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

// The system clock moved by an offset read from a file, for tests of the whole service: the
// file holds the offset in milliseconds and, optionally, the word "unsynchronised"; writing it
// is a clock set. Only the environment of a test names such a file (see the service's main).
class OffsetClock : public SystemClock
{
    Q_OBJECT

  public:
    explicit OffsetClock(QString path, QObject *parent = nullptr);
    Instant now() const override { return SystemClock::now() + m_offsetMs; }
    bool synchronised() const override { return m_synchronised; }
    qint64 offsetMs() const { return m_offsetMs; }

  private:
    void read();

    QString m_path;
    qint64 m_offsetMs = 0;
    bool m_synchronised = true;
    QFileSystemWatcher *m_watcher;
};

} // namespace bridge::schedule
