// Sunrise and sunset for a year of days at places from the equator to the polar circles, against
// python3-astral's solar equations run as a separate program: times within two minutes, and
// the same days without a sunrise or a sunset.
#include "Sun.h"

#include <QDateTime>
#include <QProcess>
#include <QTest>

using namespace bridge::schedule;

namespace
{

constexpr int kYear = 2026;
constexpr qint64 kToleranceMs = 2 * kMinuteMs;

QString timeText(std::optional<Instant> at, const QTimeZone &zone)
{
    return at ? QDateTime::fromMSecsSinceEpoch(*at, zone).toString(Qt::ISODate)
              : QStringLiteral("none");
}

std::optional<Instant> referenceValue(const QByteArray &field)
{
    if (field == "-") return std::nullopt;
    return field.toLongLong() * 1000;
}

} // namespace

class tst_schedule_sun : public QObject
{
    Q_OBJECT

  private slots:
    void yearAgainstAstral_data();
    void yearAgainstAstral();
    void polarDayAndNight_data();
    void polarDayAndNight();
};

void tst_schedule_sun::yearAgainstAstral_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<QByteArray>("zoneName");
    QTest::newRow("Berlin") << 52.52 << 13.405 << QByteArray("Europe/Berlin");
    QTest::newRow("Sydney") << -33.87 << 151.21 << QByteArray("Australia/Sydney");
    QTest::newRow("Quito") << -0.18 << -78.47 << QByteArray("America/Guayaquil");
    QTest::newRow("Svalbard") << 78.22 << 15.65 << QByteArray("Arctic/Longyearbyen");
    QTest::newRow("McMurdo") << -77.85 << 166.67 << QByteArray("Antarctica/McMurdo");
    // UTC+14 at 157° W: local noon is a UTC day away from the longitude's own.
    QTest::newRow("Kiritimati") << 1.87 << -157.4 << QByteArray("Pacific/Kiritimati");
}

void tst_schedule_sun::yearAgainstAstral()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(QByteArray, zoneName);
    const QTimeZone zone(zoneName);
    QVERIFY(zone.isValid());

    QProcess reference;
    reference.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(QUESSA_SUN_REFERENCE), QString::number(latitude, 'f', 4),
                     QString::number(longitude, 'f', 4), QString::fromLatin1(zoneName),
                     QString::number(kYear)});
    QVERIFY2(reference.waitForFinished(60000), "the astral reference did not finish");
    QVERIFY2(reference.exitCode() == 0,
             qPrintable("the astral reference failed (python3-astral installed?): " +
                        QString::fromUtf8(reference.readAllStandardError())));
    const QList<QByteArray> lines = reference.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), QDate(kYear, 1, 1).daysInYear());

    int daysWithoutBoth = 0;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        QCOMPARE(fields.size(), 3);
        const QDate date = QDate::fromString(QString::fromLatin1(fields[0]), Qt::ISODate);
        const std::optional<Instant> expected[] = {referenceValue(fields[1]),
                                                   referenceValue(fields[2])};
        const std::optional<Instant> ours[] = {
            sunEvent(SunEvent::Sunrise, date, zone, {latitude, longitude}),
            sunEvent(SunEvent::Sunset, date, zone, {latitude, longitude})};
        for (int i = 0; i < 2; ++i) {
            const bool agree = expected[i].has_value() == ours[i].has_value() &&
                               (!ours[i] || qAbs(*ours[i] - *expected[i]) <= kToleranceMs);
            QVERIFY2(agree,
                     qPrintable(QStringLiteral("%1 %2: ours %3, astral %4")
                                    .arg(date.toString(Qt::ISODate), i == 0 ? "sunrise" : "sunset",
                                         timeText(ours[i], zone), timeText(expected[i], zone))));
        }
        if (!ours[0] && !ours[1]) ++daysWithoutBoth;
    }
    // The polar places must show their polar days and nights, the others none.
    QCOMPARE(daysWithoutBoth > 0, qAbs(latitude) > 66.6);
}

// Known days checked by hand: the midnight sun and the polar night have no event at all, and a
// sunrise is a morning time in the place's own zone (not 02:00 from a wrong offset).
void tst_schedule_sun::polarDayAndNight_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("sunrise"); // local hh:mm, empty: none
    QTest::addColumn<QString>("sunset");
    QTest::newRow("Svalbard midsummer") << 78.22 << 15.65 << QByteArray("Arctic/Longyearbyen")
                                        << QDate(2026, 6, 21) << QString() << QString();
    QTest::newRow("Svalbard midwinter") << 78.22 << 15.65 << QByteArray("Arctic/Longyearbyen")
                                        << QDate(2026, 12, 21) << QString() << QString();
    QTest::newRow("Berlin midsummer")
        << 52.52 << 13.405 << QByteArray("Europe/Berlin") << QDate(2026, 6, 21) << "04:43"
        << "21:33";
    QTest::newRow("Sydney midsummer")
        << -33.87 << 151.21 << QByteArray("Australia/Sydney") << QDate(2026, 12, 21) << "05:41"
        << "20:05";
}

void tst_schedule_sun::polarDayAndNight()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(QByteArray, zone);
    QFETCH(QDate, date);
    QFETCH(QString, sunrise);
    QFETCH(QString, sunset);
    const QTimeZone tz(zone);
    // Within a minute of the hand-checked time (its seconds are not known).
    const auto near = [&](SunEvent which, const QString &expected) {
        const std::optional<Instant> at = sunEvent(which, date, tz, {latitude, longitude});
        if (!at || expected.isEmpty()) return !at && expected.isEmpty();
        const QTime local = QDateTime::fromMSecsSinceEpoch(*at, tz).time();
        return qAbs(QTime::fromString(expected, QStringLiteral("hh:mm")).secsTo(local)) <= 60;
    };
    QVERIFY(near(SunEvent::Sunrise, sunrise));
    QVERIFY(near(SunEvent::Sunset, sunset));
}

QTEST_GUILESS_MAIN(tst_schedule_sun)
#include "tst_schedule_sun.moc"
