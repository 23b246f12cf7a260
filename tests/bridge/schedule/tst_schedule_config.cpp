// The [schedule] section as the bridge's config reader takes it: each key's values and errors
// (with their line), the defaults, and the keys that go together.
#include "BridgeConfig.h"

#include <QTest>

using namespace bridge;

// Each test feeds text to the reader and compares what comes out. defaults() and section() go
// through parseConfig, which gives either a config or an error with its line and message, while
// durations() calls parseDurationMs directly. Qt Test runs each _data slot before the slot of the
// same name, and QFETCH looks columns up by name and type, so the two must change together. Rows
// that expect an error stop after the error checks, so their later columns are only fillers.
class tst_schedule_config : public QObject
{
    Q_OBJECT

  private slots:
    void defaults();
    void section_data();
    void section();
    void durations_data();
    void durations();
};

void tst_schedule_config::defaults()
{
    // There is no [schedule] section here, so the values below cannot come from the text.
    const ConfigResult result = parseConfig(QStringLiteral("[bridge]\n"));
    QVERIFY(result.config);
    const schedule::ScheduleSettings &s = result.config->schedule;
    QCOMPARE(s.zone, QTimeZone::systemTimeZone());
    QCOMPARE(s.place().location, std::nullopt);
    QCOMPARE(s.catchUpMs, 12 * schedule::kHourMs);
    QCOMPARE(s.clockSync, schedule::SyncSource::Auto);
}

void tst_schedule_config::section_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("errorLine"); // 0: no error
    QTest::addColumn<QString>("error"); // part of the message
    QTest::addColumn<QString>("zone");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<qint64>("catchUpMs");
    QTest::addColumn<int>("clockSync");
    const auto text = [](std::initializer_list<const char *> lines) {
        QString t = QStringLiteral("[schedule]\n");
        for (const char *line : lines)
            t += QString::fromUtf8(line) + QLatin1Char('\n');
        return t;
    };
    // Asked for at run time, so the row holds whatever zone the machine is set to.
    const QString system = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    QTest::newRow("all keys") << text({"timezone = Australia/Sydney", "latitude = -33.87",
                                       "longitude = 151.21", "catch_up = 90min",
                                       "clock_sync = kernel"})
                              << 0 << ""
                              << "Australia/Sydney" << -33.87 << 90 * 60 * 1000LL
                              << int(schedule::SyncSource::Kernel);
    // The word "none" in the file maps to SyncSource::Always.
    QTest::newRow("empty zone: the system's")
        << text({"timezone =", "clock_sync = none"}) << 0 << "" << system << 0.0
        << 12 * 3600 * 1000LL << int(schedule::SyncSource::Always);
    QTest::newRow("unknown zone") << text({"timezone = Europe/Atlantis"}) << 2
                                  << "unknown time zone 'Europe/Atlantis'"
                                  << "" << 0.0 << 0LL << 0;
    QTest::newRow("fixed offset is no zone name")
        << text({"timezone = +02:00"}) << 2 << "unknown time zone"
        << "" << 0.0 << 0LL << 0;
    // Qt accepts this id as a valid zone, so a validity check alone would let it through.
    QTest::newRow("fixed offset as Qt names it")
        << text({"timezone = UTC+02:00"}) << 2 << "is a fixed offset"
        << "" << 0.0 << 0LL << 0;
    // Both coordinates are given, so the range error is not mistaken for the one about a missing
    // partner.
    QTest::newRow("latitude past the pole")
        << text({"latitude = 91", "longitude = 0"}) << 2 << "from -90 to 90"
        << "" << 0.0 << 0LL << 0;
    QTest::newRow("decimal comma")
        << text({"latitude = 52,5", "longitude = 13"}) << 2 << "no number of degrees"
        << "" << 0.0 << 0LL << 0;
    QTest::newRow("longitude alone")
        << text({"", "longitude = 13.4"}) << 3 << "latitude and longitude go together"
        << "" << 0.0 << 0LL << 0;
    QTest::newRow("catch-up too long") << text({"catch_up = 8d"}) << 2 << "no duration"
                                       << "" << 0.0 << 0LL << 0;
    QTest::newRow("unknown sync source")
        << text({"clock_sync = ntp"}) << 2 << "none of auto, timesyncd, kernel, none"
        << "" << 0.0 << 0LL << 0;
    QTest::newRow("unknown key") << text({"sunrise = 06:00"}) << 2
                                 << "unknown key 'sunrise' in [schedule]"
                                 << "" << 0.0 << 0LL << 0;
}

void tst_schedule_config::section()
{
    QFETCH(QString, text);
    QFETCH(int, errorLine);
    QFETCH(QString, error);
    QFETCH(QString, zone);
    QFETCH(double, latitude);
    QFETCH(qint64, catchUpMs);
    QFETCH(int, clockSync);
    const ConfigResult result = parseConfig(text);
    if (errorLine) {
        QVERIFY(!result.config);
        QCOMPARE(result.error.line, errorLine);
        QVERIFY2(result.error.message.contains(error), qPrintable(result.error.message));
        return;
    }
    QVERIFY2(result.config, qPrintable(result.error.message));
    const schedule::ScheduleSettings &s = result.config->schedule;
    QCOMPARE(QString::fromUtf8(s.zone.id()), zone);
    QCOMPARE(s.place().zone, s.zone);
    // 0.0 means no location to compare, so a row needs a nonzero latitude to have its location
    // checked.
    if (latitude != 0.0) {
        QVERIFY(s.place().location);
        QCOMPARE(s.place().location->latitude, latitude);
    }
    QCOMPARE(s.catchUpMs, catchUpMs);
    QCOMPARE(int(s.clockSync), clockSync);
}

void tst_schedule_config::durations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms"); // -1: refused
    QTest::newRow("hours") << "12h" << 12 * 3600 * 1000LL;
    QTest::newRow("minutes, blank") << "90 min" << 90 * 60 * 1000LL;
    QTest::newRow("seconds") << "45s" << 45000LL;
    // A number without a unit counts as seconds: 3600 becomes 3,600,000 ms.
    QTest::newRow("plain seconds") << "3600" << 3600 * 1000LL;
    QTest::newRow("none") << "0" << 0LL;
    // Here -1 means refused; one hour below zero would be -3,600,000.
    QTest::newRow("negative") << "-1h" << -1LL;
    QTest::newRow("fraction") << "1.5h" << -1LL;
    QTest::newRow("unit alone") << "h" << -1LL;
}

void tst_schedule_config::durations()
{
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    // An empty result turns into -1, which keeps a refusal apart from the valid duration 0.
    QCOMPARE(schedule::parseDurationMs(text).value_or(-1), ms);
}

QTEST_GUILESS_MAIN(tst_schedule_config)
#include "tst_schedule_config.moc"
