// A relay's one-shot and auto-off timers as a state machine: auto-off counts from the first
// time the relay is seen on, whoever switched it; a one-shot is cancelled by a command from
// elsewhere; an unconfirmed switch is retried with a growing wait and never forgotten.
#include "RelayTimers.h"

#include <QTest>

using namespace bridge::schedule;

namespace
{
constexpr Instant kT0 = 1'780'000'000'000;
constexpr qint64 kMaxOn = 2 * kHourMs;
} // namespace

class tst_schedule_timers : public QObject
{
    Q_OBJECT

  private slots:
    void autoOffCountsFromFirstSeenOn();
    void autoOffEndsWhenSeenOff();
    void unconfirmedSwitchIsRetried();
    void oneShotAndCommandsFromElsewhere();
    void retryDelays_data();
    void retryDelays();
};

// Switched on by the board's own button (the poll shows it): off two hours later, however often
// the poll sees it on meanwhile.
void tst_schedule_timers::autoOffCountsFromFirstSeenOn()
{
    RelayTimers timers(kMaxOn);
    QCOMPARE(timers.nextDeadline(), std::nullopt);
    timers.seen(true, kT0);
    timers.seen(true, kT0 + kHourMs);
    QCOMPARE(timers.nextDeadline(), kT0 + kMaxOn);
    QCOMPARE(timers.due(kT0 + kMaxOn - 1), std::nullopt);
    QCOMPARE(timers.due(kT0 + kMaxOn), (TimerSwitch{false, TimerReason::AutoOff, 1}));
    QVERIFY(timers.inFlight());
    QCOMPARE(timers.due(kT0 + kMaxOn + 10), std::nullopt); // one switch at a time
    timers.confirmed(false, kT0 + kMaxOn + 100);
    QCOMPARE(timers.nextDeadline(), std::nullopt);
    QCOMPARE(timers.failures(), 0);
    // On again later: a new two hours.
    timers.seen(true, kT0 + 3 * kHourMs);
    QCOMPARE(timers.nextDeadline(), kT0 + 5 * kHourMs);
}

void tst_schedule_timers::autoOffEndsWhenSeenOff()
{
    RelayTimers timers(kMaxOn);
    timers.seen(true, kT0);
    timers.seen(false, kT0 + kHourMs);
    QCOMPARE(timers.nextDeadline(), std::nullopt);
    QCOMPARE(timers.due(kT0 + 3 * kHourMs), std::nullopt);
    RelayTimers none;
    none.seen(true, kT0);
    QCOMPARE(none.due(kT0 + 1000 * kHourMs), std::nullopt);
}

// The board is gone: each failed off waits longer before the next attempt, every attempt is
// counted, and the off is still wanted after many; it ends when the relay is seen off (the
// board back, switched by hand), or a command from elsewhere switches the relay on again.
void tst_schedule_timers::unconfirmedSwitchIsRetried()
{
    RelayTimers timers(kMaxOn);
    timers.seen(true, kT0);
    Instant now = kT0 + kMaxOn;
    for (int attempt = 1; attempt <= 20; ++attempt) {
        const std::optional<TimerSwitch> sw = timers.due(now);
        QVERIFY2(sw, qPrintable(QString::number(attempt)));
        QCOMPARE(*sw, (TimerSwitch{false, TimerReason::AutoOff, attempt}));
        timers.failed(now);
        QCOMPARE(timers.failures(), attempt);
        QCOMPARE(timers.nextDeadline(), now + retryDelayMs(attempt));
        QCOMPARE(timers.due(now + retryDelayMs(attempt) - 1), std::nullopt);
        now += retryDelayMs(attempt);
    }
    timers.seen(false, now - 1);
    QCOMPARE(timers.nextDeadline(), std::nullopt);
    QCOMPARE(timers.failures(), 0);

    timers.seen(true, now);
    timers.due(now + kMaxOn);
    timers.failed(now + kMaxOn);
    timers.commandFromElsewhere(true); // someone wants it on: the retried off is dropped...
    QCOMPARE(timers.failures(), 0);
    QCOMPARE(timers.nextDeadline(), now + kMaxOn); // ...and auto-off still counts from the on
}

// "On for 10 min" is an on now and a one-shot off; "off at 22:30" a one-shot alone. A later
// contrary command from any face cancels it; without one it fires once.
void tst_schedule_timers::oneShotAndCommandsFromElsewhere()
{
    RelayTimers timers;
    timers.setOneShot(false, kT0 + 10 * kMinuteMs);
    timers.seen(true, kT0);
    QCOMPARE(timers.nextDeadline(), kT0 + 10 * kMinuteMs);
    QCOMPARE(timers.due(kT0 + 10 * kMinuteMs), (TimerSwitch{false, TimerReason::OneShot, 1}));
    timers.confirmed(false, kT0 + 10 * kMinuteMs + 50);
    QCOMPARE(timers.due(kT0 + kHourMs), std::nullopt);
    QCOMPARE(timers.oneShotAt(), std::nullopt);

    // Only a contrary command cancels: an off leaves "off at ..." waiting, an on ends it.
    timers.setOneShot(false, kT0 + 2 * kHourMs);
    timers.commandFromElsewhere(false);
    QCOMPARE(timers.nextDeadline(), kT0 + 2 * kHourMs);
    timers.commandFromElsewhere(true);
    QCOMPARE(timers.nextDeadline(), std::nullopt);
    timers.setOneShot(true, kT0 + 2 * kHourMs);
    timers.commandFromElsewhere(false);
    QCOMPARE(timers.due(kT0 + 3 * kHourMs), std::nullopt);

    // A one-shot before auto-off's time comes first; auto-off then counts from the on.
    RelayTimers both(kMaxOn);
    both.setOneShot(true, kT0);
    QCOMPARE(both.due(kT0), (TimerSwitch{true, TimerReason::OneShot, 1}));
    both.confirmed(true, kT0 + 20);
    QCOMPARE(both.nextDeadline(), kT0 + 20 + kMaxOn);
}

void tst_schedule_timers::retryDelays_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<qint64>("delayMs");
    QTest::newRow("first") << 1 << 5000LL;
    QTest::newRow("second") << 2 << 10000LL;
    QTest::newRow("fifth") << 5 << 80000LL;
    QTest::newRow("capped") << 7 << 300000LL;
    QTest::newRow("many") << 1000 << 300000LL;
}

void tst_schedule_timers::retryDelays()
{
    QFETCH(int, failures);
    QFETCH(qint64, delayMs);
    QCOMPARE(retryDelayMs(failures), delayMs);
}

QTEST_GUILESS_MAIN(tst_schedule_timers)
#include "tst_schedule_timers.moc"
