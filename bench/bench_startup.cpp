// Benchmark: time from starting a program to its first painted window, for quessa (both windows)
// and for a minimal Qt Widgets program that shows one empty window, and their ratio. Each program
// reports its first paint itself (QUESSA_REPORT_FIRST_PAINT) on the clock this runner read just
// before starting it. Prints figures; asserts nothing.
#include "app/FirstPaint.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

// Times are milliseconds counted from the clock reading runOnce takes before the start. While `ok`
// is false the zeros are not measurements: column() drops such samples, and main checks `ok`
// before it uses one directly.
struct Sample {
    bool ok = false;
    double toMainMs = 0;    // start -> main() entered (loading the program and its libraries)
    double toPaintMs = 0;   // start -> first paint began
    double toPaintedMs = 0; // start -> first paint done, the event loop free again
    qint64 rssKib = 0;      // resident memory at that moment
};

// Gets one sample per round in run order, failed ones included, so `samples.front()` is the first
// round and not the first that succeeded.
struct Program {
    QString label;
    QString path;
    QStringList args;
    std::vector<Sample> samples;
};

// Starts the program once, waits for it to exit by itself and reads its report from standard
// output. The child reports absolute nanoseconds, so both sides must read the same clock: with t0
// = 5,000,000,000 a reported main of 5,040,000,000 becomes 40.0 ms.
Sample runOnce(const Program &p)
{
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUESSA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
    proc.setProcessEnvironment(env);
    // Only standard output is matched; standard error is discarded so that warnings cannot get
    // into that text.
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.setStandardErrorFile(QProcess::nullDevice());
    // Read before start(), so that creating the process counts as start-up time.
    const qint64 t0 = app::monotonicNs();
    proc.start(p.path, p.args);
    Sample s;
    // A program that paints but does not exit within 60 s counts as failed, as does one that could
    // not be started. After kill() the second wait lets the process end before `proc` is
    // destroyed.
    if (!proc.waitForFinished(60000)) {
        proc.kill();
        proc.waitForFinished();
        return s;
    }
    // Not anchored, so other output around the report does no harm. The memory figure may be
    // negative; the times may not.
    static const QRegularExpression line(
        QStringLiteral("first-paint main=(\\d+) paint=(\\d+) painted=(\\d+) rss-kib=(-?\\d+)"));
    const QRegularExpressionMatch m = line.match(QString::fromLatin1(proc.readAllStandardOutput()));
    if (!m.hasMatch()) return s;
    // The subtraction is done in 64-bit integers, and only the small difference becomes a double,
    // so no nanoseconds are lost to rounding.
    auto ms = [&](int group) { return double(m.captured(group).toLongLong() - t0) / 1e6; };
    s.ok = true;
    s.toMainMs = ms(1);
    s.toPaintMs = ms(2);
    s.toPaintedMs = ms(3);
    s.rssKib = m.captured(4).toLongLong();
    return s;
}

// Works on its own copy, since it sorts. An even count averages the middle pair: 10, 20, 30, 50
// gives 25. Empty input gives 0.
double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Applies `f` to the successful samples only, so the result can be shorter than `samples`, or
// empty.
template <class F> std::vector<double> column(const Program &p, F f)
{
    std::vector<double> v;
    for (const Sample &s : p.samples)
        if (s.ok) v.push_back(f(s));
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Start-up to the first painted window: quessa beside a minimal Qt "
                       "Widgets program. QT_QPA_PLATFORM and DISPLAY are passed on."));
    parser.addHelpOption();
    const QCommandLineOption runsOpt(QStringLiteral("runs"), QStringLiteral("Runs per program."),
                                     QStringLiteral("n"), QStringLiteral("7"));
    parser.addOption(runsOpt);
    parser.process(app);
    // Text that is no number parses as 0 and becomes 1; at least one round is needed for
    // `samples.front()` below.
    const int runs = std::max(1, parser.value(runsOpt).toInt());

    const QDir bin(QCoreApplication::applicationDirPath());
    // The order matters: the ratios at the end pick their programs by index.
    std::vector<Program> programs{
        {QStringLiteral("quessa"), bin.filePath(QStringLiteral("quessa")), {}, {}},
        {QStringLiteral("minimal_window"), bin.filePath(QStringLiteral("minimal_window")), {}, {}},
        {QStringLiteral("minimal --text"),
         bin.filePath(QStringLiteral("minimal_window")),
         {QStringLiteral("--text")},
         {}},
        {QStringLiteral("quessa --wifi-io"),
         bin.filePath(QStringLiteral("quessa")),
         {QStringLiteral("--wifi-io")},
         {}},
        {QStringLiteral("minimal controls"),
         bin.filePath(QStringLiteral("minimal_controls")),
         {},
         {}},
    };
    // Interleaved, so that whatever else the machine does falls on every program alike.
    for (int r = 0; r < runs; ++r)
        for (Program &p : programs)
            p.samples.push_back(runOnce(p));

    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    std::printf("start-up to the first painted window, platform %s, %d runs each\n",
                platform.isEmpty() ? "default" : platform.constData(), runs);
    std::printf("%-18s %10s %10s %8s %8s %12s %12s %10s\n", "program", "run 1 ms", "median ms",
                "min ms", "max ms", "to main ms", "paint ms", "RSS KiB");
    for (const Program &p : programs) {
        const std::vector<double> painted =
            column(p, [](const Sample &s) { return s.toPaintedMs; });
        if (painted.empty()) {
            std::printf("%-18s no report (did %s start?)\n", qPrintable(p.label),
                        qPrintable(p.path));
            continue;
        }
        // The first round has a column of its own because a first start can find less in the
        // system's file cache than later ones. It shows -1.0 if that round failed but a later one
        // succeeded.
        const Sample &first = p.samples.front();
        std::printf("%-18s %10.1f %10.1f %8.1f %8.1f %12.1f %12.1f %10.0f\n", qPrintable(p.label),
                    first.ok ? first.toPaintedMs : -1.0, median(painted),
                    *std::min_element(painted.begin(), painted.end()),
                    *std::max_element(painted.begin(), painted.end()),
                    median(column(p, [](const Sample &s) { return s.toMainMs; })),
                    median(column(p, [](const Sample &s) { return s.toPaintedMs - s.toPaintMs; })),
                    median(column(p, [](const Sample &s) { return double(s.rssKib); })));
    }
    const Program &q = programs[0];
    auto painted = [](const Sample &s) { return s.toPaintedMs; };
    auto rss = [](const Sample &s) { return double(s.rssKib); };
    // Index 3 is left out: it is quessa itself with another option, not a program to compare with.
    for (const Program *m : {&programs[1], &programs[2], &programs[4]}) {
        // Both first rounds must have succeeded. That also guarantees each column below at least
        // one value, so no median falls back to 0 as a divisor.
        if (!q.samples.front().ok || !m->samples.front().ok) continue;
        std::printf("ratio quessa / %s: run 1 %.2f, medians %.2f; memory %+.0f KiB\n",
                    qPrintable(m->label),
                    q.samples.front().toPaintedMs / m->samples.front().toPaintedMs,
                    median(column(q, painted)) / median(column(*m, painted)),
                    median(column(q, rss)) - median(column(*m, rss)));
    }
    std::printf("(to main: exec and loading of the libraries; paint: the first paint itself)\n");
    return 0;
}
