// quessa-cli as a whole process: `quessa-cli status ADDRESS:PORT` against one simulated board
// (a child quessa-sim on loopback) beside minimal_tcp, the smallest Qt Core program that opens
// one TCP connection to the same board. Runs both in turn (interleaved), each from fork to exit,
// and prints the median and fastest wall time and the peak RSS (getrusage of the child). Asserts
// nothing. Instruction counts come from run.sh (callgrind) or perf, where the machine has them.
//
//   bench_cli [--runs N] [--port P]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace
{

struct Run {
    double ms = 0;
    long maxRssKb = 0;
    int status = -1;
};

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// One run from spawn to exit, its output to /dev/null.
Run runOnce(const QStringList &command)
{
    std::vector<QByteArray> storage;
    std::vector<char *> argv;
    for (const QString &a : command)
        storage.push_back(a.toLocal8Bit());
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    const double start = nowMs();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            r.ms = nowMs() - start;
            r.maxRssKb = usage.ru_maxrss;
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption runsOpt("runs", "Runs of each program (default 15).", "N", "15");
    const QCommandLineOption portOpt("port", "The board's TCP port (default 2300).", "P", "2300");
    parser.addOptions({runsOpt, portOpt});
    parser.process(app);
    const int runs = std::max(1, parser.value(runsOpt).toInt());
    const QString port = parser.value(portOpt);
    const QString address = QStringLiteral("127.0.0.2");
    const QString bin = QCoreApplication::applicationDirPath();

    QProcess sim;
    sim.setStandardOutputFile(QProcess::nullDevice());
    sim.setStandardErrorFile(QProcess::nullDevice());
    sim.start(bin + QStringLiteral("/quessa-sim"),
              {QStringLiteral("--board"),
               QStringLiteral("address=%1,tcp-port=%2,relays=12").arg(address, port)});
    if (!sim.waitForStarted()) {
        std::fprintf(stderr, "quessa-sim did not start\n");
        return 1;
    }
    // Until the board takes connections.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QTcpSocket probe;
        probe.connectToHost(address, port.toUShort());
        if (probe.waitForConnected(200)) break;
        if (waited.elapsed() > 5000) {
            std::fprintf(stderr, "the board does not take connections\n");
            return 1;
        }
        QThread::msleep(20);
    }

    struct Program {
        const char *name;
        QStringList command;
        std::vector<double> ms;
        std::vector<double> rss;
        int failures = 0;
    };
    std::vector<Program> programs{
        {"quessa-cli status",
         {bin + QStringLiteral("/quessa-cli"), QStringLiteral("status"), address + u':' + port},
         {},
         {}},
        {"minimal_tcp", {bin + QStringLiteral("/minimal_tcp"), address, port}, {}, {}},
    };
    // One unmeasured run each, so that both start with the files in the page cache.
    for (Program &p : programs)
        runOnce(p.command);
    for (int i = 0; i < runs; ++i) {
        for (Program &p : programs) {
            const Run r = runOnce(p.command);
            if (r.status != 0) ++p.failures;
            p.ms.push_back(r.ms);
            p.rss.push_back(double(r.maxRssKb));
        }
    }
    std::printf("%d runs each, interleaved, board in a child quessa-sim on %s:%s\n", runs,
                qPrintable(address), qPrintable(port));
    std::printf("%-20s %12s %12s %14s %9s\n", "program", "median ms", "fastest ms", "peak RSS KiB",
                "failures");
    for (const Program &p : programs)
        std::printf("%-20s %12.2f %12.2f %14.0f %9d\n", p.name, median(p.ms),
                    *std::min_element(p.ms.begin(), p.ms.end()), median(p.rss), p.failures);
    const Program &cli = programs[0], &floor = programs[1];
    std::printf("ratio quessa-cli / minimal_tcp: median %.2f, fastest %.2f, peak RSS +%.0f KiB\n",
                median(cli.ms) / median(floor.ms),
                *std::min_element(cli.ms.begin(), cli.ms.end()) /
                    *std::min_element(floor.ms.begin(), floor.ms.end()),
                median(cli.rss) - median(floor.rss));
    sim.terminate();
    sim.waitForFinished(2000);
    return 0;
}
