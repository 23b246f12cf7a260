// The epoll event dispatcher as this test's own application's dispatcher: timers of each kind,
// socket notifiers, a TCP pair on loopback, wake-ups from another thread, nested event loops.
#include "platform/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using platform::EpollEventDispatcher;

namespace
{
// Late by this much is still on time on a loaded machine; early is never on time.
constexpr qint64 kLateMarginMs = 3000;
constexpr int kWaitMs = 10000;

// A connected pair of local stream sockets, closed at the end.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    bool valid() const { return fds[0] >= 0 && fds[1] >= 0; }
    // Makes fds[0] readable.
    void send(const char *text) { QVERIFY(::write(fds[1], text, qstrlen(text)) > 0); }
    void drain()
    {
        char buffer[256];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
    }
};

// Runs the event loop, blocking between passes, until `done` or kWaitMs; false if it timed out.
template <typename Done> bool runUntil(Done done)
{
    QDeadlineTimer deadline(kWaitMs);
    QTimer guard; // wakes the loop now and then to look at the deadline
    guard.start(100);
    QEventLoop loop;
    while (!done()) {
        if (deadline.hasExpired()) return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Counts its timer events; the first one may stop another timer or delete the object.
class TimerTarget : public QObject
{
  public:
    QList<int> fired;
    int stopOnFirst = -1;
    bool deleteOnFirst = false;

  protected:
    void timerEvent(QTimerEvent *event) override
    {
        fired.append(event->timerId());
        if (fired.size() != 1) return;
        if (stopOnFirst >= 0) killTimer(stopOnFirst);
        if (deleteOnFirst) delete this;
    }
};
} // namespace

class TestEpollDispatcher : public QObject
{
    Q_OBJECT
  private slots:
    void isTheApplicationsDispatcher();
    void timerFiresOnTime_data();
    void timerFiresOnTime();
    void repeatingTimerKeepsItsInterval();
    void timerStoppedByAnEarlierHandlerDoesNotFire();
    void timerDeletingItsObject();
    void singleShotDeleteLater();
    void remainingAndRegisteredTimers();
    void tcpPairBothWaysAndClose();
    void readAndWriteNotifiersOnOneDescriptor();
    void notifierDeletedByAnEarlierActivation();
    void plainFileIsAlwaysReady();
    void excludeFlags();
    void wakeUpFromAnotherThread();
    void nestedLoopInTimerHandler();
};

void TestEpollDispatcher::isTheApplicationsDispatcher()
{
    auto *dispatcher = qobject_cast<EpollEventDispatcher *>(QCoreApplication::eventDispatcher());
    QVERIFY(dispatcher);
    QSignalSpy awake(dispatcher, &QAbstractEventDispatcher::awake);
    QSignalSpy aboutToBlock(dispatcher, &QAbstractEventDispatcher::aboutToBlock);
    bool fired = false;
    QTimer::singleShot(20, [&] { fired = true; });
    QVERIFY(runUntil([&] { return fired; }));
    QVERIFY(awake.count() >= 1);
    QVERIFY(aboutToBlock.count() >= 1);
}

void TestEpollDispatcher::timerFiresOnTime_data()
{
    QTest::addColumn<Qt::TimerType>("type");
    QTest::addColumn<int>("interval");
    QTest::addColumn<qint64>("earliestMs");
    QTest::newRow("precise 1 ms") << Qt::PreciseTimer << 1 << qint64(1);
    QTest::newRow("precise 50 ms") << Qt::PreciseTimer << 50 << qint64(50);
    QTest::newRow("precise 333 ms") << Qt::PreciseTimer << 333 << qint64(333);
    // Below 20 ms a coarse timer is precise; above, it may move by 5 % to share a wake-up.
    QTest::newRow("coarse 15 ms") << Qt::CoarseTimer << 15 << qint64(15);
    QTest::newRow("coarse 200 ms") << Qt::CoarseTimer << 200 << qint64(190);
    QTest::newRow("coarse 1000 ms") << Qt::CoarseTimer << 1000 << qint64(950);
    // Very coarse: on a whole second of the clock, at most half a second off.
    QTest::newRow("very coarse 2000 ms") << Qt::VeryCoarseTimer << 2000 << qint64(1500);
}

void TestEpollDispatcher::timerFiresOnTime()
{
    QFETCH(Qt::TimerType, type);
    QFETCH(int, interval);
    QFETCH(qint64, earliestMs);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(type);
    qint64 elapsedNs = -1;
    QElapsedTimer clock;
    connect(&timer, &QTimer::timeout, [&] { elapsedNs = clock.nsecsElapsed(); });
    clock.start();
    timer.start(interval);
    QVERIFY(runUntil([&] { return elapsedNs >= 0; }));
    QVERIFY2(elapsedNs >= earliestMs * 1000000, qPrintable(QString::number(elapsedNs)));
    QVERIFY2(elapsedNs < (interval + kLateMarginMs) * 1000000,
             qPrintable(QString::number(elapsedNs)));
}

void TestEpollDispatcher::repeatingTimerKeepsItsInterval()
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QList<qint64> times;
    QElapsedTimer clock;
    connect(&timer, &QTimer::timeout, [&] { times.append(clock.nsecsElapsed()); });
    clock.start();
    timer.start(30);
    QVERIFY(runUntil([&] { return times.size() >= 5; }));
    timer.stop();
    // Each expiry counts from the one before (not from when its handler ran): the fifth is no
    // earlier than five intervals after the start.
    QVERIFY2(times.at(4) >= 150 * 1000000, qPrintable(QString::number(times.at(4))));
    for (qsizetype i = 1; i < times.size(); ++i)
        QVERIFY(times.at(i) > times.at(i - 1));
    const qsizetype count = times.size();
    QCoreApplication::processEvents();
    QCOMPARE(times.size(), count); // stopped
}

void TestEpollDispatcher::timerStoppedByAnEarlierHandlerDoesNotFire()
{
    // Three zero-interval timers are all due on the next pass, in the order they were started.
    // The first stops the second; the third shows the pass went on.
    TimerTarget target;
    const int first = target.startTimer(0, Qt::PreciseTimer);
    const int second = target.startTimer(0, Qt::PreciseTimer);
    const int third = target.startTimer(0, Qt::PreciseTimer);
    target.stopOnFirst = second;
    QVERIFY(runUntil([&] { return target.fired.contains(third); }));
    QCOMPARE(target.fired.first(), first);
    QVERIFY(!target.fired.contains(second));
    target.killTimer(first);
    target.killTimer(third);
}

void TestEpollDispatcher::timerDeletingItsObject()
{
    // Two timers of one object due on the same pass; the first handler deletes the object, which
    // stops the second. Touching it would be a use after free (the sanitizer build shows it).
    QPointer<TimerTarget> target = new TimerTarget;
    target->deleteOnFirst = true;
    target->startTimer(0, Qt::PreciseTimer);
    target->startTimer(0, Qt::PreciseTimer);
    QVERIFY(runUntil([&] { return target.isNull(); }));
    QCoreApplication::processEvents();
}

void TestEpollDispatcher::singleShotDeleteLater()
{
    auto *object = new QObject;
    QSignalSpy destroyed(object, &QObject::destroyed);
    QTimer::singleShot(10, object, &QObject::deleteLater);
    QVERIFY(destroyed.wait(kWaitMs));
}

void TestEpollDispatcher::remainingAndRegisteredTimers()
{
    auto *dispatcher = QCoreApplication::eventDispatcher();
    QTimer precise;
    precise.setTimerType(Qt::PreciseTimer);
    precise.start(1000);
    QVERIFY(precise.remainingTime() > 0);
    QVERIFY(precise.remainingTime() <= 1000);
    QTimer coarse;
    coarse.start(1000);
    QVERIFY(coarse.remainingTime() > 0);
    QVERIFY(coarse.remainingTime() <= 1050);

    TimerTarget target;
    const int id = target.startTimer(250, Qt::PreciseTimer);
    const auto list = dispatcher->registeredTimers(&target);
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().timerId, id);
    QCOMPARE(list.first().interval, 250);
    QCOMPARE(list.first().timerType, Qt::PreciseTimer);

    precise.stop();
    QCOMPARE(precise.remainingTime(), -1);
    QVERIFY(dispatcher->unregisterTimers(&target));
    QVERIFY(dispatcher->registeredTimers(&target).isEmpty());
    QCOMPARE(dispatcher->remainingTime(id), -1);
}

void TestEpollDispatcher::tcpPairBothWaysAndClose()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QSignalSpy accepted(&server, &QTcpServer::newConnection);
    QTcpSocket client;
    QSignalSpy connected(&client, &QTcpSocket::connected);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(connected.wait(kWaitMs));
    QVERIFY(runUntil([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    QVERIFY(peer);

    // More than the socket buffers hold, so the write notifier has to come back several times.
    QByteArray bulk(4 * 1024 * 1024, 'x');
    for (qsizetype i = 0; i < bulk.size(); i += 4096)
        bulk[i] = char('a' + (i / 4096) % 26);
    client.write(bulk);
    QByteArray received;
    connect(peer.get(), &QTcpSocket::readyRead, [&] { received += peer->readAll(); });
    QVERIFY(runUntil([&] { return received.size() >= bulk.size(); }));
    QCOMPARE(received, bulk);

    peer->write("answer");
    QVERIFY(runUntil([&] { return client.bytesAvailable() >= 6; }));
    QCOMPARE(client.readAll(), QByteArray("answer"));

    QSignalSpy closed(peer.get(), &QTcpSocket::disconnected);
    client.disconnectFromHost();
    QVERIFY(closed.count() == 1 || closed.wait(kWaitMs));
}

void TestEpollDispatcher::readAndWriteNotifiersOnOneDescriptor()
{
    SocketPair pair;
    QVERIFY(pair.valid());
    QSocketNotifier reader(pair.fds[0], QSocketNotifier::Read);
    QSocketNotifier writer(pair.fds[0], QSocketNotifier::Write);
    int reads = 0;
    int writes = 0;
    connect(&reader, &QSocketNotifier::activated,
            [&](QSocketDescriptor fd, QSocketNotifier::Type t) {
                QCOMPARE(int(fd), pair.fds[0]);
                QCOMPARE(t, QSocketNotifier::Read);
                ++reads;
                pair.drain();
            });
    connect(&writer, &QSocketNotifier::activated, [&](QSocketDescriptor, QSocketNotifier::Type t) {
        QCOMPARE(t, QSocketNotifier::Write);
        ++writes;
    });

    // An idle socket is writable, not readable.
    QVERIFY(runUntil([&] { return writes > 0; }));
    QCOMPARE(reads, 0);

    // Write switched off: the read notifier on the same descriptor still works.
    writer.setEnabled(false);
    writes = 0;
    pair.send("hello");
    QVERIFY(runUntil([&] { return reads > 0; }));
    QCOMPARE(writes, 0);

    // Read switched off, write on again: only write.
    reader.setEnabled(false);
    writer.setEnabled(true);
    reads = 0;
    pair.send("more");
    QVERIFY(runUntil([&] { return writes > 0; }));
    QCOMPARE(reads, 0);

    // Both on: both.
    reader.setEnabled(true);
    writes = 0;
    QVERIFY(runUntil([&] { return reads > 0 && writes > 0; }));
}

void TestEpollDispatcher::notifierDeletedByAnEarlierActivation()
{
    // Two descriptors readable before the loop runs, so one wake-up reports both. Whichever
    // notifier comes first deletes the other: that one must not be activated.
    SocketPair a;
    SocketPair b;
    QVERIFY(a.valid() && b.valid());
    auto *first = new QSocketNotifier(a.fds[0], QSocketNotifier::Read);
    auto *second = new QSocketNotifier(b.fds[0], QSocketNotifier::Read);
    QList<int> activated;
    connect(first, &QSocketNotifier::activated, [&] {
        activated.append(a.fds[0]);
        a.drain();
        delete second;
        second = nullptr;
    });
    connect(second, &QSocketNotifier::activated, [&] {
        activated.append(b.fds[0]);
        b.drain();
        delete first;
        first = nullptr;
    });
    a.send("a");
    b.send("b");
    QVERIFY(runUntil([&] { return !activated.isEmpty(); }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(activated.size(), 1);
    QVERIFY(!first != !second); // exactly one is left
    delete first;
    delete second;
}

void TestEpollDispatcher::plainFileIsAlwaysReady()
{
    // epoll refuses plain files; poll() calls them ready at all times, and so does the dispatcher.
    QTemporaryFile file;
    QVERIFY(file.open());
    QSocketNotifier reader(file.handle(), QSocketNotifier::Read);
    int reads = 0;
    connect(&reader, &QSocketNotifier::activated, [&] { ++reads; });
    QVERIFY(runUntil([&] { return reads >= 2; }));
    reader.setEnabled(false);
    reads = 0;
    QCoreApplication::processEvents();
    QCOMPARE(reads, 0);
}

void TestEpollDispatcher::excludeFlags()
{
    SocketPair pair;
    QVERIFY(pair.valid());
    QSocketNotifier reader(pair.fds[0], QSocketNotifier::Read);
    int reads = 0;
    connect(&reader, &QSocketNotifier::activated, [&] {
        ++reads;
        pair.drain();
    });
    pair.send("x");
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    QCOMPARE(reads, 0);

    TimerTarget target;
    const int id = target.startTimer(0, Qt::PreciseTimer);
    QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
    QVERIFY(target.fired.isEmpty());
    QCOMPARE(reads, 1);

    QCoreApplication::processEvents();
    QVERIFY(target.fired.contains(id));
}

void TestEpollDispatcher::wakeUpFromAnotherThread()
{
    // The loop blocks with no timer due before the fallback: only the wake-up from the other
    // thread's posted call can end it in time.
    QEventLoop loop;
    bool arrived = false;
    bool fellBack = false;
    QObject receiver;
    QTimer fallback;
    fallback.setSingleShot(true);
    connect(&fallback, &QTimer::timeout, [&] {
        fellBack = true;
        loop.quit();
    });
    fallback.start(kWaitMs);
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QMetaObject::invokeMethod(
            &receiver,
            [&] {
                QVERIFY(QThread::currentThread() == receiver.thread());
                arrived = true;
                loop.quit();
            },
            Qt::QueuedConnection);
    }));
    thread->start();
    loop.exec();
    QVERIFY(thread->wait(kWaitMs));
    QVERIFY(arrived);
    QVERIFY(!fellBack);

    // quit() from the other thread interrupts a loop that waits.
    std::unique_ptr<QThread> quitter(QThread::create([&] { loop.quit(); }));
    QTimer::singleShot(0, &receiver, [&] { quitter->start(); }); // once the loop runs
    fallback.start(kWaitMs);
    loop.exec();
    QVERIFY(quitter->wait(kWaitMs));
    QVERIFY(!fellBack);
}

void TestEpollDispatcher::nestedLoopInTimerHandler()
{
    // A repeating timer runs a nested loop in its first handler. Inside it, other timers, queued
    // calls and sockets go on; the running timer itself does not fire again until its handler
    // has returned, and afterwards it goes on.
    QTimer repeating;
    repeating.setTimerType(Qt::PreciseTimer);
    SocketPair pair;
    QVERIFY(pair.valid());
    QSocketNotifier reader(pair.fds[0], QSocketNotifier::Read);
    bool readInside = false;
    connect(&reader, &QSocketNotifier::activated, [&] {
        readInside = true;
        pair.drain();
    });
    int runs = 0;
    int runsSeenInside = -1;
    bool queuedInside = false;
    connect(&repeating, &QTimer::timeout, [&] {
        if (++runs != 1) return;
        QEventLoop nested;
        QMetaObject::invokeMethod(
            &nested, [&] { queuedInside = true; }, Qt::QueuedConnection);
        pair.send("n");
        QTimer::singleShot(200, &nested, [&] {
            runsSeenInside = runs;
            nested.quit();
        });
        nested.exec();
    });
    repeating.start(10);
    QVERIFY(runUntil([&] { return runs >= 3; }));
    repeating.stop();
    QCOMPARE(runsSeenInside, 1);
    QVERIFY(readInside);
    QVERIFY(queuedInside);
}

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    TestEpollDispatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epoll_dispatcher.moc"
