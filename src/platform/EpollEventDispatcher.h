// An event dispatcher on one Linux epoll set, for a program that watches hundreds of sockets (the
// bridge): a wake-up costs what is ready, not what is registered, unlike a poll() over every
// socket on every pass. Socket notifiers, timers, posted events, wake-ups from other threads.
#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QList>

#include <atomic>
#include <cstdint>
#include <set>
#include <sys/epoll.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform
{

class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

  public:
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    // Both may be called from any thread.
    void wakeUp() override;
    void interrupt() override;

  private:
    // The notifiers of one descriptor share its epoll entry: Read, Write, Exception.
    struct Watch {
        QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr};
        std::uint32_t events = 0; // what the epoll entry asks for now
        bool inSet = false;       // the descriptor is in the epoll set
        bool alwaysReady = false; // epoll refused it (a plain file): ready on every pass
        std::uint8_t pending = 0; // bit per type: the notifier waits in m_pending
    };
    struct Timer {
        QObject *object = nullptr;
        qint64 interval = 0; // milliseconds; whole seconds for very coarse timers
        Qt::TimerType type = Qt::CoarseTimer;
        qint64 expiry = 0; // monotonic clock, nanoseconds
        quint64 serial = 0;
        bool running = false; // its handler runs now (a nested event loop)
    };

    void updateWatch(int fd, Watch &watch);
    void markPending(Watch &watch, std::uint32_t revents);
    int activateSocketNotifiers();
    int activateTimers();
    void scheduleFirst(Timer &timer, qint64 now) const;
    void scheduleNext(Timer &timer, qint64 now) const;
    void requeue(int timerId, Timer &timer, qint64 expiry);
    int waitMilliseconds(qint64 now) const;
    int drainWakeUp();

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakeUpPending{false};
    std::atomic<bool> m_interrupted{false};

    QHash<int, Watch> m_watches;
    int m_alwaysReady = 0; // how many watches have alwaysReady set
    QList<QSocketNotifier *> m_pending;
    std::vector<epoll_event> m_ready;

    std::unordered_map<int, Timer> m_timers;
    std::set<std::pair<qint64, int>> m_queue; // (expiry, timer id), earliest first
    quint64 m_nextSerial = 1;
};

} // namespace platform
