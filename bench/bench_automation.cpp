// quessa-bridge with 250 simulated boards, with and without 1,000 weekly schedules and 50
// interlock groups: the service's idle CPU in both (no rule due in the window), and how late
// the schedules' commands are, firing after firing, on the service's test clock (its offset in
// a file the benchmark rewrites to a few seconds before each minute that has rules).
#include "ProcessFigures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdio>

using namespace benchsupport;

namespace
{

constexpr int kRelaysWithRules = 4; // per board: 250 × 4 = 1,000 rules
constexpr int kRuleMinutes = 100;   // the rules' times: 08:00 + 0..99 min, ten to a minute
constexpr int kInterlocks = 50;

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The rule of board i (1-based), relay k: its minute after 08:00.
int minuteOf(int board, int relay)
{
    return ((board - 1) * kRelaysWithRules + relay - 1) % kRuleMinutes;
}

QByteArray automationSections(int boards)
{
    QByteArray s;
    for (int i = 1; i <= boards; ++i) {
        for (int k = 1; k <= kRelaysWithRules; ++k) {
            const int m = minuteOf(i, k);
            s += QStringLiteral("[schedule:r%1_%2]\nrelay = b%1:%2\nat = %3:%4\naction = %5\n")
                     .arg(i)
                     .arg(k)
                     .arg(8 + m / 60, 2, 10, QLatin1Char('0'))
                     .arg(m % 60, 2, 10, QLatin1Char('0'))
                     .arg(k % 2 ? QStringLiteral("on") : QStringLiteral("off"))
                     .toLatin1();
        }
    }
    for (int i = 1; i <= std::min(kInterlocks, boards); ++i)
        s += "[interlock:m" + QByteArray::number(i) + "]\nrelays = b" + QByteArray::number(i) +
             ":5, b" + QByteArray::number(i) + ":6\n";
    return s;
}

// The service's clock reads `at` now: returns the offset written.
qint64 setClock(const QString &path, const QDateTime &at)
{
    const qint64 offset = at.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch();
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(offset) + "\n");
        file.commit();
    }
    return offset;
}

bool startBridge(BridgeRun &run, const QString &bin, const QString &dir, const QByteArray &sections,
                 const QString &clockFile, int boards)
{
    const QByteArray config = "[mqtt]\nhost =\n[web]\nlisten = 127.0.0.1:0\ntls = off\n"
                              "state_directory = " +
                              dir.toUtf8() + "/state\n[bridge]\nsearch_interval = 0\n" +
                              "[schedule]\ntimezone = UTC\nclock_sync = none\n" + sections;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUESSA_TEST_CLOCK_FILE"), clockFile);
    run.process.setProcessEnvironment(env);
    if (!startBridgeIn(run, bin, dir, config, boards)) return false;
    QTest::qWait(3000); // the first polls and catch-ups settle
    return true;
}

double idleCpuPercent(const BridgeRun &run, int seconds)
{
    const qint64 pid = run.process.processId();
    const double cpu0 = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    return 100 * (cpuSeconds(pid) - cpu0) / (double(wall.elapsed()) / 1000);
}

void stop(BridgeRun &run)
{
    run.process.terminate();
    run.process.waitForFinished(30000);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption boardsOption("boards", "Simulated boards.", "N", "250");
    const QCommandLineOption secondsOption("seconds", "Each idle window.", "S", "20");
    const QCommandLineOption minutesOption("minutes", "Rule minutes to fire (10 rules each).", "M",
                                           "10");
    parser.addOptions({boardsOption, secondsOption, minutesOption});
    parser.process(app);
    const int boards = std::clamp(parser.value(boardsOption).toInt(), 1, 250);
    const int seconds = std::max(1, parser.value(secondsOption).toInt());
    const int minutes = std::clamp(parser.value(minutesOption).toInt(), 1, kRuleMinutes);
    const QString bin = QCoreApplication::applicationDirPath();

    const SimulatedLan lan = simulatedBoards(boards, freePort());
    QProcess sim;
    if (!startSimulator(sim, lan, bin)) return 1;
    QTemporaryDir dir;
    const QString clockFile = dir.filePath(QStringLiteral("clock"));
    const QDate day(2026, 6, 15);
    const auto at = [day](int h, int m, int s) {
        return QDateTime(day, QTime(h, m, s), QTimeZone::utc());
    };
    // An hour before the rules: none due in the idle windows, none to catch up at the start.
    setClock(clockFile, at(7, 0, 0));

    QDir().mkpath(dir.filePath(QStringLiteral("without")));
    QDir().mkpath(dir.filePath(QStringLiteral("with")));
    BridgeRun without;
    if (!startBridge(without, bin, dir.filePath(QStringLiteral("without")), lan.configSections,
                     clockFile, boards))
        return 1;
    const double cpuWithout = idleCpuPercent(without, seconds);
    stop(without);

    BridgeRun with;
    if (!startBridge(with, bin, dir.filePath(QStringLiteral("with")),
                     lan.configSections + automationSections(boards), clockFile, boards))
        return 1;
    const double cpuWith = idleCpuPercent(with, seconds);

    // Lateness: the clock set to 5 s before each rule minute; each rule's audit line (written
    // when its board confirmed) against the real instant its time fell on.
    QHash<int, qint64> offsetOfMinute;
    for (int m = 0; m < minutes; ++m) {
        offsetOfMinute.insert(m, setClock(clockFile, at(8 + m / 60, m % 60, 0).addSecs(-5)));
        QTest::qWait(7000);
    }
    static const QRegularExpression line(
        QStringLiteral("audit time=(\\S+) user=\"schedule: r(\\d+)_(\\d+)\""));
    QList<double> late;
    const QString log = QString::fromUtf8(with.log());
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const int m = minuteOf(match.captured(2).toInt(), match.captured(3).toInt());
        if (!offsetOfMinute.contains(m)) continue;
        const qint64 written =
            QDateTime::fromString(match.captured(1), Qt::ISODateWithMs).toMSecsSinceEpoch();
        const qint64 due = at(8 + m / 60, m % 60, 0).toMSecsSinceEpoch() - offsetOfMinute[m];
        late.append(double(written - due));
    }
    stop(with);
    sim.terminate();
    sim.waitForFinished();

    std::printf("boards: %d; rules: %d; interlock groups: %d\n", boards, boards * kRelaysWithRules,
                std::min(kInterlocks, boards));
    std::printf("idle CPU without automation: %.3f %% of one core (%d s)\n", cpuWithout, seconds);
    std::printf("idle CPU with automation:    %.3f %% of one core (%d s), %+.3f points\n", cpuWith,
                seconds, cpuWith - cpuWithout);
    std::printf("firings measured: %lld of %d expected\n", qlonglong(late.size()), minutes * 10);
    if (!late.isEmpty())
        std::printf("lateness (due -> confirmed and audited): p50 %.1f ms, p99 %.1f ms, max %.1f "
                    "ms\n",
                    percentile(late, 0.5), percentile(late, 0.99), percentile(late, 1.0));
    return 0;
}
