// Benchmark: resident memory of the network-controller window after start and with nine open
// panels, and the CPU time the window uses over a minute while the nine panels poll healthy
// boards. The boards run in a child quessa-sim process, so the window's own figures stand apart
// from the boards'. Prints figures; asserts nothing.
#include "BenchSupport.h"
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "link/PanelLink.h"
#include "panels/PanelArea.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// Boards and panels are numbered 1 to kPanels throughout: board k listens on 127.0.1.k, its record
// is named Bk, and the readiness check reads the panels' counters at 1 to 9.
constexpr int kPanels = 9;

// Waits in a nested event loop, so timers, sockets and painting go on meanwhile. A plain sleep
// would stop the very polling that is measured.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0. The time is looked at only between turns of 10 ms, so a slow condition can overrun the
// limit.
bool spinUntil(const std::function<bool()> &cond, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs) return false;
        spin(10);
    }
    return true;
}

// A pid of 0 stands for this process. From "VmRSS:   51200 kB" the label is cut off and the first
// word kept, giving 51200. The result is -1 if the file cannot be opened or has no such line.
qint64 residentKib(qint64 pid = 0)
{
    QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ')[0].toLongLong();
    return -1;
}

// User + system CPU time of this process, ms.
double ownCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Seconds and microseconds are summed apart: 1.25 s user and 0.50 s system give 1000 ms + 750
    // ms = 1750 ms.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// User + system CPU time of another process, ms, from /proc/<pid>/stat.
double cpuMsOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray s = f.readAll();
    // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
    const QList<QByteArray> rest = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // The command name may itself hold spaces or parentheses, hence the cut at the last one. The
    // list then starts at field 3, so fields 14 and 15 are at 11 and 12.
    const double ticks = double(rest.value(11).toLongLong() + rest.value(12).toLongLong());
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2500 ms.
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Points the window's search at the loopback broadcast address, so that its datagrams stay on this
// machine and no real board joins the measurement.
app::Form2Options loopbackOptions()
{
    app::Form2Options o;
    o.search.targetHost = QStringLiteral("127.255.255.255");
    o.search.targetPort = 9;
    o.search.localPort = 0;
    return o;
}

QString boardAddress(int k)
{
    return QStringLiteral("127.0.1.%1").arg(k);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform plugin while it is constructed. A
    // platform set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Memory and CPU of the window with nine panels."));
    p.addHelpOption();
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"),
                                        QStringLiteral("How long the CPU time is taken over."),
                                        QStringLiteral("s"), QStringLiteral("60"));
    p.addOption(secondsOpt);
    p.process(app);
    // Text that is not a number reads as 0, so it and negative values become 1 and the window is
    // never empty.
    const int seconds = std::max(1, p.value(secondsOpt).toInt());

    AppFolder folder; // the program's files in a temporary folder; setting.ini lands there
    if (!benchsupport::programFilesReady(folder)) return 1;

    app::Form2 form(loopbackOptions());
    form.show();
    spin(1000); // shown, painted, settled
    const qint64 rssStart = residentKib();

    // Nine boards in a child process, each on its own address and one port number.
    quint16 port = 0;
    {
        // Port 0 lets the system choose a free port. The block ends before the simulator starts,
        // so the probe has let go of the port by then.
        QTcpServer probe;
        probe.listen(QHostAddress(boardAddress(1)), 0);
        port = probe.serverPort();
    }
    QStringList args;
    for (int k = 1; k <= kPanels; ++k)
        args << QStringLiteral("--board")
             << QStringLiteral("address=%1,tcp-port=%2,no-discovery,name=B%3")
                    .arg(boardAddress(k))
                    .arg(port)
                    .arg(k);
    QProcess sim;
    sim.setStandardOutputFile(QProcess::nullDevice()); // it prints every frame
    sim.setStandardErrorFile(QProcess::nullDevice());
    sim.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quessa-sim")),
              args);
    if (!sim.waitForStarted()) {
        std::fprintf(stderr, "quessa-sim did not start\n");
        return 1;
    }
    // A started process need not be listening yet. Each board is tried with connections of up to
    // 200 ms, for about 10 s, before a panel may open on it.
    for (int k = 1; k <= kPanels; ++k) {
        const bool up = spinUntil(
            [&] {
                QTcpSocket s;
                s.connectToHost(boardAddress(k), port);
                return s.waitForConnected(200);
            },
            10000);
        if (!up) {
            std::fprintf(stderr, "board %d of quessa-sim does not answer\n", k);
            return 1;
        }
    }

    panels::PanelArea &area = *form.panelArea();
    // One element more than there are panels, so that a table index can be used directly; element
    // 0 stays 0.
    QList<qint64> blocks(kPanels + 1, 0);
    for (int k = 1; k <= kPanels; ++k) {
        discovery::DeviceRecord r;
        r.Ip = boardAddress(k);
        r.Name = QStringLiteral("B%1").arg(k);
        // The field is a signed 16-bit number: port 40000 is stored as -25536, with the same bits.
        r.Port = qint16(port);
        r.RelayCount = 12;
        const int i = form.deviceTable().append(r);
        form.DoNewFrame(i);
        QObject::connect(area.link(i), &boardlink::PanelLink::blockHandled, &form,
                         [&blocks, i] { ++blocks[i]; });
    }
    // Every panel has its count and its first status reply.
    if (!spinUntil(
            [&] {
                for (int i = 1; i <= kPanels; ++i)
                    if (blocks[i] < 2) return false;
                return true;
            },
            15000))
        std::fprintf(stderr, "not every panel got its replies\n");
    // Two more seconds keep the work of opening the panels out of the CPU window.
    spin(2000);
    const qint64 rssPanels = residentKib();

    qint64 blocksBefore = 0;
    for (qint64 b : blocks)
        blocksBefore += b;
    const double ownBefore = ownCpuMs();
    const double simBefore = cpuMsOf(sim.processId());
    QElapsedTimer wall;
    wall.start();
    spin(seconds * 1000);
    // The time really elapsed is the divisor below, because the wait can end later than asked.
    const double wallMs = double(wall.elapsed());
    const double own = ownCpuMs() - ownBefore;
    // Read while the child still runs, since its /proc entry goes away with it.
    const double simCpu = cpuMsOf(sim.processId()) - simBefore;
    qint64 blocksAfter = 0;
    for (qint64 b : blocks)
        blocksAfter += b;
    const qint64 rssEnd = residentKib();
    const qint64 rssSim = residentKib(sim.processId());

    std::printf("network-controller window, nine panels on healthy boards in a child quessa-sim\n");
    std::printf("resident memory after start (window shown)      %8lld KiB\n", rssStart);
    std::printf("resident memory with nine open panels            %8lld KiB (+%lld KiB)\n",
                rssPanels, rssPanels - rssStart);
    std::printf("resident memory after %3d s of polling           %8lld KiB\n", seconds, rssEnd);
    std::printf(
        "CPU time of the window over %.1f s                %8.0f ms (%.2f %% of one core)\n",
        wallMs / 1e3, own, 100.0 * own / wallMs);
    std::printf("replies handled meanwhile                        %8lld (%.1f per s)\n",
                blocksAfter - blocksBefore, double(blocksAfter - blocksBefore) * 1e3 / wallMs);
    // The floor of 1 avoids a division by zero when no reply came. 600 ms over 1200 replies gives
    // 500 us each, painting and polling included.
    std::printf("CPU time per handled reply, all included         %8.1f us\n",
                own * 1e3 / double(std::max<qint64>(1, blocksAfter - blocksBefore)));
    std::printf("for comparison, the simulator: CPU %.0f ms, resident memory %lld KiB\n", simCpu,
                rssSim);
    std::fflush(stdout);

    form.close();
    sim.terminate();
    sim.waitForFinished(5000);
    return 0;
}
