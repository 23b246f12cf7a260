// The system clock's watcher: a timerfd on CLOCK_REALTIME armed far ahead with
// TFD_TIMER_CANCEL_ON_SET; a read fails with ECANCELED when the clock is set.
#include "Clock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <unistd.h>

namespace bridge::schedule
{
namespace
{
// The watcher's timer is never meant to run out; if it does, it is armed again.
constexpr time_t kWatchAheadSeconds = 400 * 24 * 3600;
} // namespace

void ManualClock::set(Instant now)
{
    m_now = now;
    emit wallClockSet();
}

void ManualClock::setSynchronised(bool synchronised)
{
    m_synchronised = synchronised;
    emit wallClockSet();
}

bool kernelClockSynchronised()
{
    timex status{}; // modes 0: read only, no privilege needed
    const int state = adjtimex(&status);
    return state >= 0 && state != TIME_ERROR && !(status.status & STA_UNSYNC);
}

SystemClock::SystemClock(SyncSource source, QString timesyncFlag, QObject *parent)
    : Clock(parent), m_source(source), m_timesyncFlag(std::move(timesyncFlag))
{
    m_fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0) return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SystemClock::readWatcher);
    arm();
}

SystemClock::~SystemClock()
{
    if (m_fd >= 0) {
        delete m_notifier;
        ::close(m_fd);
    }
}

Instant SystemClock::now() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool SystemClock::synchronised() const
{
    switch (m_source) {
    case SyncSource::Always:
        return true;
    case SyncSource::Timesyncd:
        return QFileInfo::exists(m_timesyncFlag);
    case SyncSource::Kernel:
        return kernelClockSynchronised();
    case SyncSource::Auto:
        break;
    }
    return QFileInfo::exists(m_timesyncFlag) || kernelClockSynchronised();
}

void SystemClock::arm()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    itimerspec spec{};
    spec.it_value.tv_sec = now.tv_sec + kWatchAheadSeconds;
    if (timerfd_settime(m_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
        m_notifier->setEnabled(false);
        ::close(m_fd);
        m_fd = -1;
    }
}

void SystemClock::readWatcher()
{
    quint64 expirations = 0;
    const ssize_t got = ::read(m_fd, &expirations, sizeof expirations);
    const bool set = got < 0 && errno == ECANCELED;
    arm();
    if (set) emit wallClockSet();
}

OffsetClock::OffsetClock(QString path, QObject *parent)
    : SystemClock(SyncSource::Always, QString(), parent), m_path(std::move(path)),
      m_watcher(new QFileSystemWatcher(this))
{
    read();
    m_watcher->addPath(m_path);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, [this] {
        read();
        // A file written by replacing it is watched anew.
        if (!m_watcher->files().contains(m_path)) m_watcher->addPath(m_path);
        emit wallClockSet();
    });
}

void OffsetClock::read()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QList<QByteArray> words = file.readAll().simplified().split(' ');
    bool ok = false;
    const qint64 offset = words.value(0).toLongLong(&ok);
    if (!ok) return; // half written: the next change reads it whole
    m_offsetMs = offset;
    m_synchronised = words.value(1) != "unsynchronised";
}

} // namespace bridge::schedule
