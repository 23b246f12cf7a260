// Weekly rules as pure functions: when they fire across a year of DST changes in three zones,
// the spring-forward gap and the repeated hour, days of the week, date ranges (also over New
// Year), random windows, and sun times on days without a sunset.
#include "Rule.h"

#include <QDateTime>
#include <QTest>

using namespace bridge::schedule;

namespace
{

Instant utc(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

QString text(std::optional<Instant> at)
{
    return at ? QDateTime::fromMSecsSinceEpoch(*at).toUTC().toString(Qt::ISODate)
              : QStringLiteral("none");
}

Rule dailyAt(QTime time)
{
    Rule rule;
    rule.at = {TimeBase::Clock, time, 0};
    return rule;
}

// Every firing in [from, to), walking nextFiring forward.
QList<Instant> firingsBetween(const Rule &rule, const Place &place, Instant from, Instant to)
{
    QList<Instant> out;
    for (std::optional<Instant> at = nextFiring(rule, place, from - 1); at && *at < to;
         at = nextFiring(rule, place, *at))
        out.append(*at);
    return out;
}

} // namespace

class tst_schedule_rule : public QObject
{
    Q_OBJECT

  private slots:
    void localInstantAcrossChanges_data();
    void localInstantAcrossChanges();
    void yearAcrossDst_data();
    void yearAcrossDst();
    void daysAndDateRanges_data();
    void daysAndDateRanges();
    void randomWindowIsFixedBySeed();
    void sunRulesSkipPolarDays();
};

void tst_schedule_rule::localInstantAcrossChanges_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("expected"); // UTC
    QTest::newRow("Berlin gap") << QByteArray("Europe/Berlin") << QDate(2026, 3, 29) << QTime(2, 30)
                                << "2026-03-29T01:00:00Z";
    QTest::newRow("Berlin repeated hour") << QByteArray("Europe/Berlin") << QDate(2026, 10, 25)
                                          << QTime(2, 30) << "2026-10-25T00:30:00Z";
    QTest::newRow("Berlin plain") << QByteArray("Europe/Berlin") << QDate(2026, 7, 1)
                                  << QTime(2, 30) << "2026-07-01T00:30:00Z";
    QTest::newRow("New York gap") << QByteArray("America/New_York") << QDate(2026, 3, 8)
                                  << QTime(2, 30) << "2026-03-08T07:00:00Z";
    QTest::newRow("New York repeated hour") << QByteArray("America/New_York") << QDate(2026, 11, 1)
                                            << QTime(1, 30) << "2026-11-01T05:30:00Z";
    QTest::newRow("Sydney gap") << QByteArray("Australia/Sydney") << QDate(2026, 10, 4)
                                << QTime(2, 30) << "2026-10-03T16:00:00Z";
    QTest::newRow("Sydney repeated hour") << QByteArray("Australia/Sydney") << QDate(2026, 4, 5)
                                          << QTime(2, 30) << "2026-04-04T15:30:00Z";
    // Half an hour forward at 02:00.
    QTest::newRow("Lord Howe gap") << QByteArray("Australia/Lord_Howe") << QDate(2026, 10, 4)
                                   << QTime(2, 15) << "2026-10-03T15:30:00Z";
}

void tst_schedule_rule::localInstantAcrossChanges()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDate, date);
    QFETCH(QTime, time);
    QFETCH(QString, expected);
    QCOMPARE(text(localInstant(date, time, QTimeZone(zone))), expected);
}

void tst_schedule_rule::yearAcrossDst_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QTime>("time");
    QTest::newRow("Berlin 02:30") << QByteArray("Europe/Berlin") << QTime(2, 30);
    QTest::newRow("Berlin 08:00") << QByteArray("Europe/Berlin") << QTime(8, 0);
    QTest::newRow("New York 01:30") << QByteArray("America/New_York") << QTime(1, 30);
    QTest::newRow("New York 02:30") << QByteArray("America/New_York") << QTime(2, 30);
    QTest::newRow("Sydney 02:30") << QByteArray("Australia/Sydney") << QTime(2, 30);
    QTest::newRow("Sydney 23:59") << QByteArray("Australia/Sydney") << QTime(23, 59);
}

// A daily rule fires exactly once on each local date of 2026; each firing is the instant the
// zone's own conversions and transitions give: the time itself, its first occurrence on the
// repeated day, the end of the change on the gap day. Walking back gives the same list.
void tst_schedule_rule::yearAcrossDst()
{
    QFETCH(QByteArray, zone);
    QFETCH(QTime, time);
    const Place place{QTimeZone(zone), std::nullopt};
    const Rule rule = dailyAt(time);
    const QDate first(2026, 1, 1);
    const Instant from = QDateTime(first, QTime(0, 0), place.zone).toMSecsSinceEpoch();
    const Instant to = QDateTime(first.addYears(1), QTime(0, 0), place.zone).toMSecsSinceEpoch();
    const QList<Instant> firings = firingsBetween(rule, place, from, to);
    QCOMPARE(firings.size(), first.daysInYear());

    const QTimeZone::OffsetDataList changes = place.zone.transitions(
        QDateTime::fromMSecsSinceEpoch(from - kDayMs), QDateTime::fromMSecsSinceEpoch(to + kDayMs));
    QCOMPARE(changes.size(), 2);
    QList<int> offsets;
    for (const QTimeZone::OffsetData &change : changes)
        offsets << change.offsetFromUtc;

    int gaps = 0;
    int repeats = 0;
    for (int i = 0; i < firings.size(); ++i) {
        const QDate date = first.addDays(i);
        // The instants that read as date + time in the zone, by its own conversion.
        QList<Instant> readings;
        for (const int offset : offsets) {
            const Instant candidate =
                QDateTime(date, time, QTimeZone::utc()).toMSecsSinceEpoch() - offset * 1000LL;
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(candidate, place.zone);
            if (local.date() == date && local.time() == time) readings << candidate;
        }
        std::sort(readings.begin(), readings.end());
        Instant expected = 0;
        if (readings.isEmpty()) {
            ++gaps;
            const auto change = std::find_if(changes.begin(), changes.end(), [&](const auto &c) {
                return c.atUtc.toTimeZone(place.zone).date() == date;
            });
            QVERIFY(change != changes.end());
            expected = change->atUtc.toMSecsSinceEpoch();
        } else {
            repeats += readings.size() > 1;
            expected = readings.first();
        }
        QVERIFY2(firings[i] == expected,
                 qPrintable(date.toString(Qt::ISODate) + ": " + text(firings[i]) + ", expected " +
                            text(expected)));
    }
    // Each zone's 02:30 (01:30 in New York) lies in the gap once and is repeated once.
    const bool inChangeHour = time == QTime(2, 30) || zone == "America/New_York";
    QCOMPARE(gaps, inChangeHour && time == QTime(2, 30) ? 1 : 0);
    QCOMPARE(repeats,
             inChangeHour && (time == QTime(2, 30)) != (zone == "America/New_York") ? 1 : 0);

    QList<Instant> backwards;
    for (std::optional<Instant> at = previousFiring(rule, place, to - 1); at && *at >= from;
         at = previousFiring(rule, place, *at - 1))
        backwards.prepend(*at);
    QCOMPARE(backwards, firings);
}

void tst_schedule_rule::daysAndDateRanges_data()
{
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("fromMonth");
    QTest::addColumn<int>("fromDay");
    QTest::addColumn<int>("toMonth");
    QTest::addColumn<int>("toDay");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("after");    // UTC
    QTest::addColumn<QString>("expected"); // UTC, or "none"
    const int weekend = dayBit(Qt::Saturday) | dayBit(Qt::Sunday);
    const int mondayWednesday = dayBit(Qt::Monday) | dayBit(Qt::Wednesday);
    // Thursday 1 January 2026, the zone UTC: the next Saturday is 3 January.
    QTest::newRow("weekend") << weekend << 0 << 0 << 0 << 0 << true << "2026-01-01T00:00:00Z"
                             << "2026-01-03T07:00:00Z";
    QTest::newRow("strictly after") << weekend << 0 << 0 << 0 << 0 << true << "2026-01-03T07:00:00Z"
                                    << "2026-01-04T07:00:00Z";
    // April–September starts on a Wednesday.
    QTest::newRow("April to September")
        << mondayWednesday << 4 << 1 << 9 << 30 << true << "2026-01-01T00:00:00Z"
        << "2026-04-01T07:00:00Z";
    QTest::newRow("April to September, at its end")
        << mondayWednesday << 4 << 1 << 9 << 30 << true << "2026-09-30T07:00:00Z"
        << "2027-04-05T07:00:00Z";
    QTest::newRow("over New Year, inside")
        << int(kEveryDay) << 11 << 15 << 2 << 15 << true << "2026-12-31T08:00:00Z"
        << "2027-01-01T07:00:00Z";
    QTest::newRow("over New Year, last day")
        << int(kEveryDay) << 11 << 15 << 2 << 15 << true << "2026-02-15T06:00:00Z"
        << "2026-02-15T07:00:00Z";
    QTest::newRow("over New Year, outside")
        << int(kEveryDay) << 11 << 15 << 2 << 15 << true << "2026-02-15T07:00:00Z"
        << "2026-11-15T07:00:00Z";
    QTest::newRow("29 February only")
        << int(kEveryDay) << 2 << 29 << 2 << 29 << true << "2026-01-01T00:00:00Z"
        << "2028-02-29T07:00:00Z";
    QTest::newRow("disabled") << int(kEveryDay) << 0 << 0 << 0 << 0 << false
                              << "2026-01-01T00:00:00Z"
                              << "none";
    QTest::newRow("no days") << 0 << 0 << 0 << 0 << 0 << true << "2026-01-01T00:00:00Z"
                             << "none";
}

void tst_schedule_rule::daysAndDateRanges()
{
    QFETCH(int, days);
    QFETCH(int, fromMonth);
    QFETCH(int, fromDay);
    QFETCH(int, toMonth);
    QFETCH(int, toDay);
    QFETCH(bool, enabled);
    QFETCH(QString, after);
    QFETCH(QString, expected);
    Rule rule = dailyAt(QTime(7, 0));
    rule.days = DayMask(days);
    rule.enabled = enabled;
    if (fromMonth) rule.dates = DateRange{{fromMonth, fromDay}, {toMonth, toDay}};
    const Place place{QTimeZone::utc(), std::nullopt};
    const std::optional<Instant> next = nextFiring(rule, place, utc(after.toLatin1()));
    QCOMPARE(text(next), expected);
    // The previous firing of the day after the next one is the next one again.
    if (next) QCOMPARE(text(previousFiring(rule, place, *next + kHourMs)), expected);
}

// Each day's draw lies within the window, is the same for the same seed and date, differs with
// the seed, and spreads over the window rather than sitting at one offset.
void tst_schedule_rule::randomWindowIsFixedBySeed()
{
    const Place place{QTimeZone("Europe/Berlin"), std::nullopt};
    Rule rule = dailyAt(QTime(19, 0));
    rule.randomMinutes = 20;
    rule.seed = 42;
    Rule other = rule;
    other.seed = 43;
    const qint64 window = 20 * kMinuteMs;
    qint64 lowest = window;
    qint64 highest = -window;
    int sameAsOtherSeed = 0;
    for (QDate date(2026, 1, 1); date.year() == 2026; date = date.addDays(1)) {
        const Instant plain = localInstant(date, QTime(19, 0), place.zone);
        const std::optional<Instant> at = firingOn(rule, place, date);
        QVERIFY(at);
        QCOMPARE(firingOn(rule, place, date), at);
        const qint64 offset = *at - plain;
        QVERIFY2(qAbs(offset) <= window, qPrintable(date.toString(Qt::ISODate)));
        lowest = qMin(lowest, offset);
        highest = qMax(highest, offset);
        sameAsOtherSeed += firingOn(other, place, date) == at;
    }
    QVERIFY(lowest < -window * 3 / 4);
    QVERIFY(highest > window * 3 / 4);
    QVERIFY(sameAsOtherSeed < 5);
    // nextFiring follows the drawn times.
    const Instant monday = localInstant(QDate(2026, 6, 1), QTime(0, 0), place.zone);
    QCOMPARE(nextFiring(rule, place, monday), firingOn(rule, place, QDate(2026, 6, 1)));
}

// At Svalbard a sunset rule fires on exactly the days that have a sunset, at the sunset moved by
// its offset; through the midnight sun it fires nothing, never a made-up time. Without a
// location sun rules never fire.
void tst_schedule_rule::sunRulesSkipPolarDays()
{
    const Place place{QTimeZone("Arctic/Longyearbyen"), GeoLocation{78.22, 15.65}};
    Rule rule;
    rule.at = {TimeBase::Sunset, {}, -15};
    const Instant from = localInstant(QDate(2026, 1, 1), QTime(0, 0), place.zone);
    const Instant to = localInstant(QDate(2027, 1, 1), QTime(0, 0), place.zone);
    QList<Instant> expected;
    for (QDate date(2026, 1, 1); date.year() == 2026; date = date.addDays(1)) {
        if (const auto sunset = sunEvent(SunEvent::Sunset, date, place.zone, *place.location))
            expected << *sunset - 15 * kMinuteMs;
    }
    QVERIFY(expected.size() < 250); // the midnight sun and the polar night are in the year
    QCOMPARE(firingsBetween(rule, place, from, to), expected);
    const Instant midsummer = localInstant(QDate(2026, 6, 21), QTime(0, 0), place.zone);
    const std::optional<Instant> next = nextFiring(rule, place, midsummer);
    QVERIFY(next);
    QVERIFY2(QDateTime::fromMSecsSinceEpoch(*next, place.zone).date() >= QDate(2026, 8, 20),
             qPrintable(text(next)));

    const Place nowhere{place.zone, std::nullopt};
    QCOMPARE(nextFiring(rule, nowhere, from), std::nullopt);
}

QTEST_GUILESS_MAIN(tst_schedule_rule)
#include "tst_schedule_rule.moc"
