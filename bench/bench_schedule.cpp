// The schedule engine with 1,000 rules over 250 relays: the planner's cost to find and hand out
// firings, a catch-up after a restart, a clock jump; how late firings are handed out on the
// injected clock and on the real one (the real timer), and the CPU the armed scheduler uses idle.
#include "Scheduler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace bridge::schedule;

namespace
{

constexpr int kRelays = 250;
constexpr int kRulesPerRelay = 4;

const QTimeZone kZone("Europe/Berlin");
const Place kPlace{kZone, GeoLocation{52.52, 13.405}};

// Per relay: on at a morning time or sunrise ± offset, off at an evening time or sunset, a
// pulse on some weekdays with a random window, and an on/off limited to April–September.
QList<Rule> manyRules()
{
    QList<Rule> rules;
    for (int relay = 0; relay < kRelays; ++relay) {
        const QString target = QStringLiteral("board%1/%2").arg(relay / 8).arg(relay % 8 + 1);
        Rule on;
        on.name = target + QStringLiteral(" on");
        on.target = target;
        on.at = relay % 2 ? TimeOfDay{TimeBase::Sunrise, {}, relay % 60 - 30}
                          : TimeOfDay{TimeBase::Clock, QTime(6, relay % 60), 0};
        Rule off = on;
        off.name = target + QStringLiteral(" off");
        off.action.kind = ActionKind::Off;
        off.at = relay % 3 ? TimeOfDay{TimeBase::Sunset, {}, relay % 45}
                           : TimeOfDay{TimeBase::Clock, QTime(22, relay % 60), 0};
        Rule pulse = on;
        pulse.name = target + QStringLiteral(" pulse");
        pulse.action = {ActionKind::Pulse, 1000, {}};
        pulse.at = {TimeBase::Clock, QTime(12 + relay % 6, relay % 60), 0};
        pulse.days = DayMask(1 + relay % 127);
        pulse.randomMinutes = 15;
        pulse.seed = quint64(relay);
        Rule summer = off;
        summer.name = target + QStringLiteral(" summer");
        summer.at = {TimeBase::Clock, QTime(15, relay % 60), 0};
        summer.dates = DateRange{{4, 1}, {9, 30}};
        rules << on << off << pulse << summer;
    }
    return rules;
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

qint64 percentile(QList<qint64> values, double p)
{
    if (values.isEmpty()) return 0;
    std::sort(values.begin(), values.end());
    return values[qMin(values.size() - 1, int(double(values.size()) * p))];
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void printLateness(const char *what, const QList<qint64> &late)
{
    std::printf("%-44s %6lld firings  p50 %5lld ms  p99 %5lld ms  max %5lld ms\n", what,
                static_cast<long long>(late.size()), static_cast<long long>(percentile(late, 0.5)),
                static_cast<long long>(percentile(late, 0.99)),
                static_cast<long long>(percentile(late, 1.0)));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QList<Rule> rules = manyRules();
    const Instant start = localInstant(QDate(2026, 3, 23), QTime(0, 0), kZone);
    std::printf("schedule engine: %lld rules over %d relays, Europe/Berlin, from 2026-03-23\n",
                static_cast<long long>(rules.size()), kRelays);

    QElapsedTimer timer;
    timer.start();
    Planner planner(kPlace, rules, start);
    std::printf("%-44s %8.1f ms\n", "planner built (next firing of every rule)", msSince(timer));

    // Four weeks, over the spring-forward Sunday, handed out by the planner alone.
    timer.restart();
    int firings = 0;
    int wakes = 0;
    while (const std::optional<Instant> next = planner.nextDue()) {
        if (*next > start + 28 * kDayMs) break;
        firings += int(planner.takeDue(*next).size());
        ++wakes;
    }
    const double handOut = msSince(timer);
    std::printf("%-44s %8.1f ms  (%d firings, %d wakes, %.1f us per firing)\n",
                "four weeks handed out (takeDue)", handOut, firings, wakes,
                handOut * 1e3 / qMax(1, firings));

    timer.restart();
    const QList<Firing> caught = planner.catchUp(start, start + 28 * kDayMs + 13 * kHourMs);
    std::printf("%-44s %8.1f ms  (%lld relays caught up)\n", "catch-up after a restart",
                msSince(timer), static_cast<long long>(caught.size()));

    // The scheduler on the injected clock, set to each due instant in turn, then two years on.
    {
        ManualClock clock(start);
        Scheduler scheduler(clock, kPlace);
        scheduler.setRules(rules);
        QList<qint64> late;
        int caughtUp = 0;
        QObject::connect(&scheduler, &Scheduler::due, [&](const Firing &firing) {
            if (firing.catchUp)
                ++caughtUp;
            else
                late << clock.now() - firing.at;
        });
        scheduler.start(start);
        timer.restart();
        while (const auto next = scheduler.planner().nextDue()) {
            if (*next > start + 7 * kDayMs) break;
            clock.set(*next);
        }
        const double week = msSince(timer);
        printLateness("injected clock, a week", late);
        std::printf("%-44s %8.1f ms  (%.1f us per firing)\n", "  the week's cost", week,
                    week * 1e3 / qMax(qsizetype(1), late.size()));
        timer.restart();
        clock.advance(2 * 365 * kDayMs);
        std::printf("%-44s %8.1f ms  (%d catch-up firings, no flood)\n",
                    "clock stepped forward two years", msSince(timer), caughtUp);
    }

    // The real clock and timer: 500 firings spread over the next 20 s.
    {
        SystemClock clock(SyncSource::Always);
        QList<Rule> soon = rules;
        const Instant base = clock.now() + 2000;
        for (int i = 0; i < 500; ++i) {
            const QDateTime at = QDateTime::fromMSecsSinceEpoch(base + i * 40, kZone);
            Rule &rule = soon[i];
            rule.at = {TimeBase::Clock, at.time(), 0};
            rule.days = kEveryDay;
            rule.dates.reset();
            rule.randomMinutes = 0;
        }
        Scheduler scheduler(clock, kPlace);
        scheduler.setRules(soon);
        QList<qint64> late;
        QObject::connect(&scheduler, &Scheduler::due, [&](const Firing &firing) {
            if (!firing.catchUp) late << clock.now() - firing.at;
        });
        scheduler.start(clock.now());
        spin(int(base + 500 * 40 - clock.now()) + 1500);
        printLateness("real clock and timer", late);

        // Armed with 1,000 rules and nothing due for a while: what the scheduler costs idle.
        const double cpuBefore = cpuMs();
        QElapsedTimer idle;
        idle.start();
        spin(10000);
        const double used = cpuMs() - cpuBefore;
        std::printf("%-44s %8.2f ms CPU in %.1f s (%.3f %% of a core)\n", "idle, 1,000 rules armed",
                    used, msSince(idle) / 1e3, used / msSince(idle) * 100.0);
    }
    return 0;
}
