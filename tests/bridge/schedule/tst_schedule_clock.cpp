// The scheduler on an injected clock: a year stepped in minutes fires exactly the planned
// firings, each once and on time; nothing fires while the clock is unsynchronised; a clock
// stepped forward two years fires no flood and one stepped back an hour fires nothing twice. The
// system clock's own timer and synchronisation sources on the real machine.
#include "Scheduler.h"

#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace bridge::schedule;

namespace
{

const QTimeZone kBerlin("Europe/Berlin");
const Place kPlace{kBerlin, GeoLocation{52.52, 13.405}};

Instant berlin(int year, int month, int day, int hour, int minute = 0)
{
    return localInstant(QDate(year, month, day), QTime(hour, minute), kBerlin);
}

Rule rule(const char *target, TimeOfDay at, ActionKind kind)
{
    Rule r;
    r.name = QString::fromLatin1(target);
    r.target = QString::fromLatin1(target);
    r.at = at;
    r.action.kind = kind;
    return r;
}

// A valve on at 02:30 (in the gap and the repeated hour once a year) and off at 22:00, a gate
// pulsed at sunset -15 min, a scene at 07:00 on weekdays, and a pump on at 12:00.
QList<Rule> sampleRules()
{
    Rule scene = rule("", {TimeBase::Clock, QTime(7, 0), 0}, ActionKind::Scene);
    scene.action.scene = QStringLiteral("Morning");
    scene.days = kEveryDay & ~(dayBit(Qt::Saturday) | dayBit(Qt::Sunday));
    return {rule("valve", {TimeBase::Clock, QTime(2, 30), 0}, ActionKind::On),
            rule("valve", {TimeBase::Clock, QTime(22, 0), 0}, ActionKind::Off),
            rule("gate", {TimeBase::Sunset, {}, -15}, ActionKind::Pulse), scene,
            rule("pump", {TimeBase::Clock, QTime(12, 0), 0}, ActionKind::On)};
}

// What a scheduler hands out, with how late the clock was when it did.
struct Recorder {
    explicit Recorder(Scheduler &scheduler, const Clock &clock)
    {
        QObject::connect(&scheduler, &Scheduler::due, [this, &clock](const Firing &firing) {
            firings << firing;
            latest = std::max(latest, clock.now() - firing.at);
        });
    }
    QList<Firing> firings;
    qint64 latest = 0;
};

void stepMinutes(ManualClock &clock, Instant to)
{
    while (clock.now() < to)
        clock.set(std::min(clock.now() + kMinuteMs, to));
}

} // namespace

class tst_schedule_clock : public QObject
{
    Q_OBJECT

  private slots:
    void yearInMinutes();
    void yearInThreeZones_data();
    void yearInThreeZones();
    void nothingWhileUnsynchronised();
    void steppedForwardTwoYears();
    void steppedBackOneHour();
    void systemClockTimerAndSync();
};

void tst_schedule_clock::yearInMinutes()
{
    const Instant from = berlin(2026, 1, 1, 0);
    const Instant to = berlin(2027, 1, 1, 0);
    ManualClock clock(from);
    Scheduler scheduler(clock, kPlace);
    scheduler.setRules(sampleRules());
    Recorder recorder(scheduler, clock);
    scheduler.start(from);
    stepMinutes(clock, to);

    Planner planned(kPlace, sampleRules(), from);
    const QList<Firing> expected = planned.takeDue(to);
    QCOMPARE(expected.size(), 365 * 2 + 365 + 261 + 365); // the sun sets every day in Berlin
    QVERIFY(recorder.firings == expected);
    QVERIFY(recorder.latest < kMinuteMs);
}

// The instant a local date and clock time name, read off the zone's own conversion rather than
// the code under test: of the instants that read back as date + time under the offsets in force
// around that date, the first (a repeated hour); none of them (a spring-forward gap): the end of
// the change that day.
Instant expectedClockFiring(const QTimeZone &zone, QDate date, QTime time)
{
    const QDateTime noon(date, QTime(12, 0), QTimeZone::utc());
    QList<int> offsets;
    for (const QDateTime &around : {noon.addDays(-1), noon, noon.addDays(1)})
        if (!offsets.contains(zone.offsetFromUtc(around))) offsets << zone.offsetFromUtc(around);
    std::optional<Instant> first;
    for (const int offset : std::as_const(offsets)) {
        const Instant candidate =
            QDateTime(date, time, QTimeZone::utc()).toMSecsSinceEpoch() - offset * 1000LL;
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(candidate, zone);
        if (local.date() == date && local.time() == time && (!first || candidate < *first))
            first = candidate;
    }
    if (first) return *first;
    const QTimeZone::OffsetData change =
        zone.nextTransition(QDateTime(date, QTime(0, 0), QTimeZone::utc()).addDays(-1));
    return change.atUtc.toMSecsSinceEpoch();
}

void tst_schedule_clock::yearInThreeZones_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<int>("repeats0230"); // days 02:30 happens twice
    QTest::addColumn<int>("repeats0130");
    QTest::newRow("Berlin") << QByteArray("Europe/Berlin") << 52.52 << 13.405 << 1 << 0;
    QTest::newRow("New York") << QByteArray("America/New_York") << 40.71 << -74.01 << 0 << 1;
    QTest::newRow("Sydney") << QByteArray("Australia/Sydney") << -33.87 << 151.21 << 1 << 0;
}

// The real scheduler, its clock stepped a minute at a time through a year in three zones: a
// daily 02:30 (in the spring gap in all three, repeated in Berlin and Sydney), a daily 01:30
// (repeated in New York) and a daily sunrise each fire exactly once on every local date of the
// year, none early, none more than the step late, none caught up. Each clock time is the
// instant the tz database gives; the gap's is the end of the change (03:00 local). The sunrise
// moves by minutes from day to day, and by an hour of wall time on the two days the zone
// changes.
void tst_schedule_clock::yearInThreeZones()
{
    QFETCH(QByteArray, zone);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(int, repeats0230);
    QFETCH(int, repeats0130);
    const QTimeZone tz(zone);
    const Place place{tz, GeoLocation{latitude, longitude}};
    const QList<Rule> rules{rule("gap", {TimeBase::Clock, QTime(2, 30), 0}, ActionKind::On),
                            rule("repeat", {TimeBase::Clock, QTime(1, 30), 0}, ActionKind::Off),
                            rule("sun", {TimeBase::Sunrise, {}, 0}, ActionKind::On)};
    const QDate first(2026, 1, 1);
    const Instant from = QDateTime(first, QTime(0, 0), tz).toMSecsSinceEpoch();
    const Instant to = QDateTime(first.addYears(1), QTime(0, 0), tz).toMSecsSinceEpoch();

    ManualClock clock(from);
    Scheduler scheduler(clock, place);
    scheduler.setRules(rules);
    struct Seen {
        Firing firing;
        Instant when;
    };
    QList<Seen> seen;
    QObject::connect(&scheduler, &Scheduler::due, [&](const Firing &firing) {
        seen.append({firing, clock.now()});
    });
    scheduler.start(from);
    stepMinutes(clock, to);

    const int days = first.daysInYear();
    QCOMPARE(seen.size(), 3 * days);
    QHash<QDate, QList<Instant>> byDate[3];
    for (const Seen &s : std::as_const(seen)) {
        QVERIFY(!s.firing.catchUp);
        QVERIFY2(s.when >= s.firing.at && s.when - s.firing.at < kMinuteMs,
                 qPrintable(QDateTime::fromMSecsSinceEpoch(s.firing.at, tz).toString()));
        byDate[s.firing.rule][QDateTime::fromMSecsSinceEpoch(s.firing.at, tz).date()]
            << s.firing.at;
    }
    int gaps = 0;
    int repeats[2] = {0, 0};
    int sunChanges = 0;
    std::optional<int> sunBefore; // yesterday's sunrise, in minutes of local wall time
    for (QDate date = first; date < first.addYears(1); date = date.addDays(1)) {
        const QString day = date.toString(Qt::ISODate);
        for (int r = 0; r < 3; ++r)
            QVERIFY2(byDate[r].value(date).size() == 1,
                     qPrintable(QStringLiteral("%1: rule %2 fired %3 times")
                                    .arg(day)
                                    .arg(r)
                                    .arg(byDate[r].value(date).size())));
        for (int r = 0; r < 2; ++r) {
            const QTime time = rules[r].at.clock;
            const Instant fired = byDate[r].value(date).constFirst();
            QVERIFY2(fired == expectedClockFiring(tz, date, time), qPrintable(day));
            const QTime local = QDateTime::fromMSecsSinceEpoch(fired, tz).time();
            if (local != time) {
                // The gap: once, just after it.
                QCOMPARE(local, QTime(3, 0));
                ++gaps;
            }
            // The repeated hour: the same wall time an hour later was not fired.
            if (QDateTime::fromMSecsSinceEpoch(fired + kHourMs, tz).time() == time) ++repeats[r];
        }
        const Instant sunrise = byDate[2].value(date).constFirst();
        QCOMPARE(sunrise, sunEvent(SunEvent::Sunrise, date, tz, *place.location));
        const QTime local = QDateTime::fromMSecsSinceEpoch(sunrise, tz).time();
        QVERIFY2(local > QTime(3, 30) && local < QTime(9, 0), qPrintable(day));
        const int minutes = local.hour() * 60 + local.minute();
        if (sunBefore) {
            const int moved = std::abs(minutes - *sunBefore);
            if (moved > 30) {
                QVERIFY2(std::abs(moved - 60) <= 4, qPrintable(day));
                ++sunChanges;
            } else {
                QVERIFY2(moved <= 4, qPrintable(day));
            }
        }
        sunBefore = minutes;
    }
    QCOMPARE(gaps, 1);
    QCOMPARE(repeats[0], repeats0230);
    QCOMPARE(repeats[1], repeats0130);
    QCOMPARE(sunChanges, 2);
}

// A board without a clock battery boots in 1970: while unsynchronised nothing fires, however the
// clock moves; once synchronised, each relay's latest on/off since the last run is applied once
// (the valve's 02:30 on and the pump's 12:00 on), never the pulses or the scene. A board that
// comes back asks what its relay should be.
void tst_schedule_clock::nothingWhileUnsynchronised()
{
    ManualClock clock(0);
    clock.setSynchronised(false);
    Scheduler scheduler(clock, kPlace);
    scheduler.setRules(sampleRules());
    Recorder recorder(scheduler, clock);
    QSignalSpy waiting(&scheduler, &Scheduler::clockNotSynchronised);
    scheduler.start(berlin(2026, 6, 1, 1)); // the service last ran at 01:00
    stepMinutes(clock, 2 * kHourMs);
    clock.set(berlin(2026, 6, 1, 12, 30)); // NTP's step, the flag not yet up
    stepMinutes(clock, berlin(2026, 6, 1, 13));
    QVERIFY(recorder.firings.isEmpty());
    QCOMPARE(waiting.size(), 1);
    QVERIFY(!scheduler.running());
    QCOMPARE(scheduler.stateNow(QStringLiteral("valve")), std::nullopt);

    clock.setSynchronised(true);
    QVERIFY(scheduler.running());
    QCOMPARE(recorder.firings.size(), 2);
    QCOMPARE(recorder.firings[0], (Firing{berlin(2026, 6, 1, 2, 30), 0, true}));
    QCOMPARE(recorder.firings[1], (Firing{berlin(2026, 6, 1, 12), 4, true}));
    const std::optional<ScheduledState> valve = scheduler.stateNow(QStringLiteral("valve"));
    QVERIFY(valve);
    QVERIFY(valve->on);
    QCOMPARE(valve->since, berlin(2026, 6, 1, 2, 30));
}

// Two years forward at once: at most one firing per relay, each a catch-up within 12 h; then the
// next day runs as planned.
void tst_schedule_clock::steppedForwardTwoYears()
{
    ManualClock clock(berlin(2026, 6, 1, 12, 30));
    Scheduler scheduler(clock, kPlace);
    scheduler.setRules(sampleRules());
    Recorder recorder(scheduler, clock);
    QSignalSpy jumped(&scheduler, &Scheduler::clockJumped);
    scheduler.start(clock.now());
    QVERIFY(recorder.firings.isEmpty());

    const Instant later = berlin(2028, 6, 1, 23, 30); // a Thursday
    clock.set(later);
    QCOMPARE(jumped.size(), 1);
    QCOMPARE(recorder.firings.size(), 2);
    QCOMPARE(recorder.firings[0], (Firing{berlin(2028, 6, 1, 12), 4, true}));
    QCOMPARE(recorder.firings[1], (Firing{berlin(2028, 6, 1, 22), 1, true}));

    recorder.firings.clear();
    stepMinutes(clock, later + kDayMs);
    Planner planned(kPlace, sampleRules(), later);
    QVERIFY(recorder.firings == planned.takeDue(later + kDayMs));
    QCOMPARE(recorder.firings.size(), 5);
}

// An hour back after the 12:00 on: walking forward again over 12:00 does not fire it again.
// Set back further than the catch-up limit, the scheduler starts from the new time.
void tst_schedule_clock::steppedBackOneHour()
{
    ManualClock clock(berlin(2026, 6, 1, 11));
    Scheduler scheduler(clock, kPlace);
    scheduler.setRules(sampleRules());
    Recorder recorder(scheduler, clock);
    QSignalSpy jumped(&scheduler, &Scheduler::clockJumped);
    scheduler.start(clock.now());
    stepMinutes(clock, berlin(2026, 6, 1, 12, 30));
    QCOMPARE(recorder.firings, (QList<Firing>{{berlin(2026, 6, 1, 12), 4, false}}));

    clock.set(clock.now() - kHourMs);
    QCOMPARE(jumped.size(), 1);
    QCOMPARE(jumped.first().first().toLongLong(), -kHourMs);
    stepMinutes(clock, berlin(2026, 6, 1, 13));
    QCOMPARE(recorder.firings.size(), 1);

    clock.set(berlin(2026, 5, 1, 11, 59)); // a month back
    clock.set(berlin(2026, 5, 1, 12, 1));
    QCOMPARE(recorder.firings.size(), 2);
    QCOMPARE(recorder.firings.last(), (Firing{berlin(2026, 5, 1, 12), 4, false}));
}

// The real clock: the watcher is armed, the timer fires a rule a few seconds ahead (after its
// instant, not long after), and each synchronisation source reads what it should.
void tst_schedule_clock::systemClockTimerAndSync()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString flag = dir.filePath(QStringLiteral("synchronized"));
    SystemClock timesyncd(SyncSource::Timesyncd, flag);
    QVERIFY(timesyncd.watching());
    QVERIFY(!timesyncd.synchronised());
    QFile file(flag);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(timesyncd.synchronised());
    QCOMPARE(SystemClock(SyncSource::Kernel, flag).synchronised(), kernelClockSynchronised());

    SystemClock clock(SyncSource::Always);
    QVERIFY(clock.synchronised());
    const QDateTime soon = QDateTime::fromMSecsSinceEpoch(clock.now() + 2000, kBerlin).addMSecs(0);
    Rule pulse = rule("gate", {TimeBase::Clock, soon.time(), 0}, ActionKind::Pulse);
    pulse.days = dayBit(Qt::DayOfWeek(soon.date().dayOfWeek()));
    Scheduler scheduler(clock, kPlace);
    scheduler.setRules({pulse});
    Recorder recorder(scheduler, clock);
    scheduler.start(clock.now());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.firings.size(), 1, 30000);
    QCOMPARE(recorder.firings.first().at, soon.toMSecsSinceEpoch());
    QVERIFY(recorder.latest >= 0);
    QVERIFY2(recorder.latest < 20000, qPrintable(QString::number(recorder.latest)));
}

QTEST_GUILESS_MAIN(tst_schedule_clock)
#include "tst_schedule_clock.moc"
