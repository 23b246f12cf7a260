// Event dispatcher on epoll: one set holds the notifiers' descriptors and the wake-up eventfd;
// timers are kept in expiry order and give epoll_wait its time-out.
#include "EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform
{
namespace
{
constexpr qint64 kNsPerMs = 1000 * 1000;
constexpr qint64 kNsPerSecond = 1000 * kNsPerMs;
// Coarse timers become precise at or below this interval (5 % of it is under a millisecond) and
// very coarse at or above the second one (5 % of it is a second or more).
constexpr qint64 kCoarsePreciseBelowMs = 20;
constexpr qint64 kCoarseVeryCoarseFromMs = 20000;
constexpr qsizetype kMinReadyEvents = 16;
constexpr qsizetype kMaxReadyEvents = 1024;

qint64 monotonicNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// A coarse timer may end up to 5 % of its interval before or after its exact time. Within that
// window it takes the roundest point of the clock (a whole second, then a half, a quarter, ...),
// so that timers of many objects end on the same few points and share wake-ups.
qint64 coarseExpiry(qint64 exact, qint64 intervalMs)
{
    const qint64 slack = intervalMs * kNsPerMs / 20;
    static constexpr qint64 kBoundariesMs[] = {1000, 500, 250, 200, 100, 50, 25, 10, 5, 2, 1};
    for (qint64 boundaryMs : kBoundariesMs) {
        const qint64 step = boundaryMs * kNsPerMs;
        const qint64 nearest = (exact + step / 2) / step * step;
        if (nearest >= exact - slack && nearest <= exact + slack) return nearest;
    }
    return exact;
}

constexpr std::uint8_t bit(QSocketNotifier::Type type)
{
    return std::uint8_t(1u << int(type));
}

const char *typeName(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return "Read";
    case QSocketNotifier::Write:
        return "Write";
    case QSocketNotifier::Exception:
        return "Exception";
    }
    return "";
}
} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wakeFd;
    if (m_epoll < 0 || m_wakeFd < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0)
        qFatal("EpollEventDispatcher: cannot make the epoll set or its eventfd: %s",
               std::strerror(errno));
    m_ready.resize(kMinReadyEvents);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    if (m_epoll >= 0) ::close(m_epoll);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.load();
    if (canWait) emit aboutToBlock();
    if (m_interrupted.load()) return false;

    int timeout = 0;
    if (canWait) timeout = includeTimers ? waitMilliseconds(monotonicNow()) : -1;
    if (includeNotifiers && m_alwaysReady > 0) timeout = 0;

    int activated = 0;
    if (includeNotifiers) {
        const qsizetype wanted =
            std::clamp(qsizetype(m_watches.size()) + 1, kMinReadyEvents, kMaxReadyEvents);
        if (qsizetype(m_ready.size()) < wanted) m_ready.resize(size_t(wanted));
        const int count = ::epoll_wait(m_epoll, m_ready.data(), int(m_ready.size()), timeout);
        if (count < 0 && errno != EINTR) qErrnoWarning("EpollEventDispatcher: epoll_wait");
        for (int i = 0; i < count; ++i) {
            const int fd = m_ready[size_t(i)].data.fd;
            if (fd == m_wakeFd) {
                activated += drainWakeUp();
                continue;
            }
            const auto it = m_watches.find(fd);
            if (it != m_watches.end()) markPending(*it, m_ready[size_t(i)].events);
        }
        if (m_alwaysReady > 0)
            for (auto it = m_watches.begin(); it != m_watches.end(); ++it)
                if (it->alwaysReady) markPending(*it, EPOLLIN | EPOLLOUT);
        activated += activateSocketNotifiers();
    } else {
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) activated += drainWakeUp();
    }
    if (includeTimers) activated += activateTimers();
    return activated > 0;
}

int EpollEventDispatcher::drainWakeUp()
{
    eventfd_t count = 0;
    ::eventfd_read(m_wakeFd, &count);
    // A wakeUp() after this point writes again; one between the read and here finds its posted
    // event handled by the next pass anyway, which begins with the posted events.
    m_wakeUpPending.store(false);
    return 1;
}

void EpollEventDispatcher::wakeUp()
{
    if (m_wakeUpPending.exchange(true)) return;
    ::eventfd_write(m_wakeFd, 1);
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

// ---- socket notifiers ----

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto type = notifier->type();
    if (fd < 0) {
        qWarning("QSocketNotifier: Internal error");
        return;
    }
    Watch &watch = m_watches[fd];
    QSocketNotifier *&slot = watch.notifiers[type];
    if (slot && slot != notifier) {
        qWarning("QSocketNotifier: Multiple socket notifiers for same socket %d and type %s", fd,
                 typeName(type));
        if (watch.pending & bit(type)) { // the replaced one must not be activated later
            watch.pending &= ~bit(type);
            m_pending.removeOne(slot);
        }
    }
    slot = notifier;
    updateWatch(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto type = notifier->type();
    const auto it = m_watches.find(fd);
    if (it == m_watches.end() || it->notifiers[type] != notifier) return;
    it->notifiers[type] = nullptr;
    // Not activated after this, even if its descriptor was ready in the current pass.
    if (it->pending & bit(type)) {
        it->pending &= ~bit(type);
        m_pending.removeOne(notifier);
    }
    updateWatch(fd, *it);
    if (!it->notifiers[0] && !it->notifiers[1] && !it->notifiers[2]) {
        if (it->alwaysReady) --m_alwaysReady;
        m_watches.erase(it);
    }
}

void EpollEventDispatcher::updateWatch(int fd, Watch &watch)
{
    std::uint32_t events = 0;
    if (watch.notifiers[QSocketNotifier::Read]) events |= EPOLLIN;
    if (watch.notifiers[QSocketNotifier::Write]) events |= EPOLLOUT;
    if (watch.notifiers[QSocketNotifier::Exception]) events |= EPOLLPRI;
    if (watch.alwaysReady || (watch.inSet && events == watch.events)) return;

    if (events == 0) {
        // Fails harmlessly when the descriptor is closed already: closing removed it.
        if (watch.inSet) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        watch.inSet = false;
        watch.events = 0;
        return;
    }
    epoll_event change{};
    change.events = events;
    change.data.fd = fd;
    int op = watch.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int result = ::epoll_ctl(m_epoll, op, fd, &change);
    // The set may know better than we do: a descriptor closed and opened again under the same
    // number has left it (ENOENT), one still open elsewhere has stayed in it (EEXIST).
    if (result != 0 && (errno == ENOENT || errno == EEXIST)) {
        op = errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        result = ::epoll_ctl(m_epoll, op, fd, &change);
    }
    if (result == 0) {
        watch.inSet = true;
        watch.events = events;
    } else if (errno == EPERM) {
        // A plain file or a directory: poll() reports those ready at all times, and so do we.
        watch.inSet = false;
        watch.alwaysReady = true;
        ++m_alwaysReady;
    } else {
        qWarning("QSocketNotifier: Invalid socket %d (%s)", fd, std::strerror(errno));
        watch.inSet = false;
    }
}

// As with poll(), a hang-up or an error activates every notifier of the descriptor; on Linux Qt's
// own dispatchers send only SockAct (SockClose comes from the Windows one).
void EpollEventDispatcher::markPending(Watch &watch, std::uint32_t revents)
{
    static constexpr struct {
        QSocketNotifier::Type type;
        std::uint32_t events;
    } kKinds[] = {
        {QSocketNotifier::Read, EPOLLIN | EPOLLHUP | EPOLLERR},
        {QSocketNotifier::Write, EPOLLOUT | EPOLLHUP | EPOLLERR},
        {QSocketNotifier::Exception, EPOLLPRI | EPOLLHUP | EPOLLERR},
    };
    for (const auto &kind : kKinds) {
        QSocketNotifier *notifier = watch.notifiers[kind.type];
        if (!notifier || !(revents & kind.events) || (watch.pending & bit(kind.type))) continue;
        watch.pending |= bit(kind.type);
        m_pending.append(notifier);
    }
}

int EpollEventDispatcher::activateSocketNotifiers()
{
    // Taken one at a time: a handler may unregister or delete notifiers still waiting here, and
    // unregistering takes them out of the list.
    QEvent event(QEvent::SockAct);
    int activated = 0;
    while (!m_pending.isEmpty()) {
        QSocketNotifier *notifier = m_pending.takeFirst();
        const auto it = m_watches.find(int(notifier->socket()));
        if (it != m_watches.end()) it->pending &= ~bit(notifier->type());
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

// ---- timers ----

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    unregisterTimer(timerId);
    Timer timer;
    timer.object = object;
    timer.interval = std::max<qint64>(interval, 0);
    timer.type = timerType;
    if (timerType == Qt::CoarseTimer) {
        if (timer.interval <= kCoarsePreciseBelowMs)
            timer.type = Qt::PreciseTimer;
        else if (timer.interval >= kCoarseVeryCoarseFromMs)
            timer.type = Qt::VeryCoarseTimer;
    }
    if (timer.type == Qt::VeryCoarseTimer) // whole seconds, rounded to the nearest
        timer.interval = (timer.interval + 500) / 1000 * 1000;
    timer.serial = m_nextSerial++;
    scheduleFirst(timer, monotonicNow());
    m_queue.emplace(timer.expiry, timerId);
    m_timers.emplace(timerId, timer);
}

void EpollEventDispatcher::scheduleFirst(Timer &timer, qint64 now) const
{
    const qint64 exact = now + timer.interval * kNsPerMs;
    switch (timer.type) {
    case Qt::PreciseTimer:
        timer.expiry = exact;
        break;
    case Qt::CoarseTimer:
        timer.expiry = coarseExpiry(exact, timer.interval);
        break;
    case Qt::VeryCoarseTimer:
        // On a whole second of the clock; one started past the half ends a second later.
        timer.expiry = (now / kNsPerSecond) * kNsPerSecond + timer.interval * kNsPerMs;
        if (now % kNsPerSecond > kNsPerSecond / 2) timer.expiry += kNsPerSecond;
        break;
    }
}

void EpollEventDispatcher::scheduleNext(Timer &timer, qint64 now) const
{
    const qint64 interval = timer.interval * kNsPerMs;
    if (timer.type == Qt::VeryCoarseTimer) {
        timer.expiry += interval;
        if (timer.expiry / kNsPerSecond <= now / kNsPerSecond)
            timer.expiry = (now / kNsPerSecond) * kNsPerSecond + interval;
        return;
    }
    // Missed expiries are not made up for: a late timer counts its next interval from now.
    timer.expiry += interval;
    if (timer.expiry < now) timer.expiry = now + interval;
    if (timer.type == Qt::CoarseTimer) {
        timer.expiry = coarseExpiry(timer.expiry, timer.interval);
        if (timer.expiry < now) timer.expiry += interval;
    }
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end()) return false;
    m_queue.erase({it->second.expiry, timerId});
    m_timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object != object) {
            ++it;
            continue;
        }
        m_queue.erase({it->second.expiry, it->first});
        it = m_timers.erase(it);
        any = true;
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const auto &[id, timer] : m_timers)
        if (timer.object == object) list.append(TimerInfo(id, int(timer.interval), timer.type));
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end()) return -1;
    const qint64 left = it->second.expiry - monotonicNow();
    if (left <= 0) return 0;
    return int(std::min<qint64>((left + kNsPerMs - 1) / kNsPerMs, INT_MAX));
}

void EpollEventDispatcher::requeue(int timerId, Timer &timer, qint64 expiry)
{
    m_queue.erase({timer.expiry, timerId});
    timer.expiry = expiry;
    m_queue.emplace(expiry, timerId);
}

int EpollEventDispatcher::waitMilliseconds(qint64 now) const
{
    // A timer whose handler runs (in a nested loop) does not set the time-out.
    for (const auto &[expiry, id] : m_queue) {
        if (m_timers.at(id).running) continue;
        const qint64 left = expiry - now;
        if (left <= 0) return 0;
        // Rounded up: epoll_wait counts whole milliseconds, and a timer must not fire early.
        return int(std::min<qint64>((left + kNsPerMs - 1) / kNsPerMs, INT_MAX));
    }
    return -1;
}

int EpollEventDispatcher::activateTimers()
{
    if (m_queue.empty()) return 0;
    const qint64 now = monotonicNow();
    // The timers due now, in expiry order; each is looked up again before it fires, since an
    // earlier handler may have stopped it.
    QVarLengthArray<int, 64> due;
    for (const auto &[expiry, id] : m_queue) {
        if (expiry > now) break;
        due.append(id);
    }
    int activated = 0;
    for (int id : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end() || it->second.expiry > now) continue; // stopped or started anew
        Timer &timer = it->second;
        Timer next = timer;
        scheduleNext(next, now);
        requeue(id, timer, next.expiry);
        if (timer.running) continue; // not again while its own handler runs
        timer.running = true;
        const quint64 serial = timer.serial;
        QObject *object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++activated;
        it = m_timers.find(id);
        if (it != m_timers.end() && it->second.serial == serial) it->second.running = false;
    }
    return activated;
}

} // namespace platform
