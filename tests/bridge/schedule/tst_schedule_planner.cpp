// Schedules as state and the planner: a relay's state from its rules and a catch-up window, a
// restart in the middle of an "on" period, and the firings of many rules handed out in order,
// each once, however the time between is cut.
#include "Planner.h"

#include <QDateTime>
#include <QTest>

#include <limits>

using namespace bridge::schedule;

namespace
{

const QTimeZone kBerlin("Europe/Berlin");
constexpr Instant kNever = std::numeric_limits<Instant>::min();

Instant berlin(int month, int day, int hour, int minute = 0)
{
    return localInstant(QDate(2026, month, day), QTime(hour, minute), kBerlin);
}

Rule rule(const char *target, QTime time, ActionKind kind, DayMask days = kEveryDay)
{
    Rule r;
    r.name = QString::fromLatin1(target) + QLatin1Char(' ') + time.toString();
    r.target = QString::fromLatin1(target);
    r.days = days;
    r.at = {TimeBase::Clock, time, 0};
    r.action.kind = kind;
    if (kind == ActionKind::Pulse) r.action.pulseMs = 1000;
    return r;
}

// Garden valve on 07:00, off 22:00; hall light pulsed at 09:00 and on at 18:00 at weekends;
// a disabled off at 12:00 for the valve.
QList<Rule> sampleRules()
{
    Rule disabled = rule("valve", QTime(12, 0), ActionKind::Off);
    disabled.enabled = false;
    return {rule("valve", QTime(7, 0), ActionKind::On),
            rule("valve", QTime(22, 0), ActionKind::Off),
            rule("hall", QTime(9, 0), ActionKind::Pulse),
            rule("hall", QTime(18, 0), ActionKind::On, dayBit(Qt::Saturday) | dayBit(Qt::Sunday)),
            disabled};
}

const Place kPlace{kBerlin, std::nullopt};

} // namespace

class tst_schedule_planner : public QObject
{
    Q_OBJECT

  private slots:
    void scheduledState_data();
    void scheduledState();
    void catchUpAfterRestart_data();
    void catchUpAfterRestart();
    void takeDueInAnyCuts();
    void clockSetBackFiresNothingTwice();
};

void tst_schedule_planner::scheduledState_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<Instant>("now");
    QTest::addColumn<qint64>("catchUpMs");
    QTest::addColumn<QString>("expected"); // "on HH:MM", "off HH:MM" or "none"
    // Monday 1 June 2026.
    QTest::newRow("inside the on period")
        << "valve" << berlin(6, 1, 12) << kDefaultCatchUpMs << "on 07:00";
    QTest::newRow("at the on instant")
        << "valve" << berlin(6, 1, 7) << kDefaultCatchUpMs << "on 07:00";
    QTest::newRow("after the off")
        << "valve" << berlin(6, 1, 23) << kDefaultCatchUpMs << "off 22:00";
    QTest::newRow("next morning, off within 12 h")
        << "valve" << berlin(6, 2, 6) << kDefaultCatchUpMs << "off 22:00";
    QTest::newRow("next morning, older than the limit")
        << "valve" << berlin(6, 2, 6) << 6 * kHourMs << "none";
    // The pulse at 09:00 is no state; the weekend on at 18:00 is Saturday's.
    QTest::newRow("pulse is no state") << "hall" << berlin(6, 1, 10) << kDefaultCatchUpMs << "none";
    QTest::newRow("weekend only") << "hall" << berlin(6, 6, 19) << kDefaultCatchUpMs << "on 18:00";
    QTest::newRow("other relay") << "pump" << berlin(6, 1, 12) << kDefaultCatchUpMs << "none";
}

void tst_schedule_planner::scheduledState()
{
    QFETCH(QString, target);
    QFETCH(Instant, now);
    QFETCH(qint64, catchUpMs);
    QFETCH(QString, expected);
    const std::optional<ScheduledState> state =
        bridge::schedule::scheduledState(sampleRules(), kPlace, target, now, now - catchUpMs - 1);
    const QString actual =
        state ? QStringLiteral("%1 %2").arg(state->on ? "on" : "off",
                                            QDateTime::fromMSecsSinceEpoch(state->since, kBerlin)
                                                .toString(QStringLiteral("hh:mm")))
              : QStringLiteral("none");
    QCOMPARE(actual, expected);
}

// The service stops and starts again: per relay, the latest on/off that fell while it was away
// (and within the limit) is applied once; pulses are not; what fell before the stop is not
// repeated.
void tst_schedule_planner::catchUpAfterRestart_data()
{
    QTest::addColumn<Instant>("lastRun");
    QTest::addColumn<Instant>("now");
    QTest::addColumn<QStringList>("expected"); // rule names
    QTest::newRow("down over the on")
        << berlin(6, 1, 6) << berlin(6, 1, 12) << QStringList{"valve 07:00:00"};
    QTest::newRow("on fired before the stop")
        << berlin(6, 1, 8) << berlin(6, 1, 12) << QStringList{};
    QTest::newRow("down for days: the latest only")
        << berlin(5, 20, 12) << berlin(6, 6, 19) << QStringList{"valve 07:00:00", "hall 18:00:00"};
    QTest::newRow("first start ever")
        << kNever << berlin(6, 1, 23) << QStringList{"valve 22:00:00"};
}

void tst_schedule_planner::catchUpAfterRestart()
{
    QFETCH(Instant, lastRun);
    QFETCH(Instant, now);
    QFETCH(QStringList, expected);
    const Planner planner(kPlace, sampleRules(), now);
    QStringList names;
    Instant previous = kNever;
    for (const Firing &firing : planner.catchUp(lastRun, now)) {
        QVERIFY(firing.catchUp);
        QVERIFY(firing.at >= previous);
        previous = firing.at;
        names << planner.rules()[firing.rule].name;
    }
    QCOMPARE(names, expected);
}

// Two weeks of firings taken in one go and in cuts of every size, some landing exactly on a
// firing: the same list, in order, without repeats; it matches each rule's own nextFiring walk.
void tst_schedule_planner::takeDueInAnyCuts()
{
    const Instant from = berlin(3, 23, 0); // over the spring-forward Sunday
    const Instant to = berlin(4, 6, 0);
    Planner whole(kPlace, sampleRules(), from);
    const QList<Firing> all = whole.takeDue(to);
    QCOMPARE(whole.cursor(), to);

    QList<Firing> expected;
    for (int i = 0; i < sampleRules().size(); ++i) {
        for (auto at = nextFiring(sampleRules()[i], kPlace, from); at && *at <= to;
             at = nextFiring(sampleRules()[i], kPlace, *at))
            expected.append({*at, i, false});
    }
    std::sort(expected.begin(), expected.end(), [](const Firing &a, const Firing &b) {
        return a.at != b.at ? a.at < b.at : a.rule < b.rule;
    });
    QCOMPARE(all.size(), 14 + 14 + 14 + 4);
    QVERIFY(all == expected);

    for (const qint64 step : {kMinuteMs, 7 * kMinuteMs, kHourMs, 3 * kHourMs + 17, kDayMs}) {
        Planner cut(kPlace, sampleRules(), from);
        QList<Firing> pieces;
        for (Instant t = from; t < to;) {
            t = std::min(t + step, to);
            QVERIFY(cut.nextDue().value_or(to + 1) > cut.cursor());
            pieces += cut.takeDue(t);
        }
        QVERIFY2(pieces == all, qPrintable(QString::number(step)));
    }
}

void tst_schedule_planner::clockSetBackFiresNothingTwice()
{
    Planner planner(kPlace, sampleRules(), berlin(6, 1, 6));
    QCOMPARE(planner.takeDue(berlin(6, 1, 7, 30)).size(), 1);
    QCOMPARE(planner.takeDue(berlin(6, 1, 6, 30)).size(), 0); // an hour back
    QCOMPARE(planner.cursor(), berlin(6, 1, 7, 30));
    QCOMPARE(planner.takeDue(berlin(6, 1, 7, 30)).size(), 0);
    const QList<Firing> next = planner.takeDue(berlin(6, 1, 9, 30));
    QCOMPARE(next.size(), 1);
    QCOMPARE(planner.rules()[next.first().rule].name, QStringLiteral("hall 09:00:00"));
    // "Next under the relay": the valve's off at 22:00.
    const std::optional<Firing> valve = planner.nextFor(QStringLiteral("valve"), berlin(6, 1, 12));
    QVERIFY(valve);
    QCOMPARE(valve->at, berlin(6, 1, 22));
}

QTEST_GUILESS_MAIN(tst_schedule_planner)
#include "tst_schedule_planner.moc"
