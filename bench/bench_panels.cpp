// Benchmark: how long the window's event loop goes without running while nine panels talk to
// boards that answer, refuse, cannot be reached or never reply. Prints figures; asserts nothing.
// With --look it instead opens three panels at a given window size and holds the window up for
// screenshots.
#include "../tests/link/UnreachableBoard.h"
#include "BenchSupport.h"
#include "RelayBoard.h"
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "link/PanelLink.h"
#include "panels/PanelArea.h"
#include "platform/Controls.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace
{

// Selects how run() builds its nine boards. Unreachable takes UnreachableBoard objects; the other
// three are RelayBoard objects that differ only in their connect mode, which Healthy leaves at its
// default.
enum class Boards { Healthy, Refusing, Unreachable, Silent };

const char *name(Boards b)
{
    switch (b) {
    case Boards::Healthy:
        return "healthy (answer every command)";
    case Boards::Refusing:
        return "refusing (connect refused)";
    case Boards::Unreachable:
        return "unreachable (connect never completes)";
    case Boards::Silent:
        return "silent (accept, never reply)";
    }
    return "";
}

// Runs the event loop for the given time instead of sleeping. In run() this is the loop under
// test: the probe, the clicks, the links and the painting all get their turn inside it.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Keeps the window's search on the loopback network, so that real boards neither see it nor add
// records. run() and look() count on that, as they open panels by fixed numbers.
app::Form2Options loopbackOptions()
{
    app::Form2Options o;
    o.search.targetHost = QStringLiteral("127.255.255.255");
    o.search.targetPort = 9;
    o.search.localPort = 0;
    return o;
}

// Processor time this thread has used.
qint64 threadCpuNs()
{
    // This clock advances only while the calling thread runs on a core, so time spent asleep or
    // waiting for a core does not count.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Appends a record and returns its table index. Callers here ignore the index and open panels from
// 1 upwards, so records must go into a fresh table in the order of the boards. The port is kept in
// a signed 16-bit field: 40000 becomes -25536.
int addRecord(discovery::DeviceTableData &table, const QString &ip, quint16 port,
              const QString &name)
{
    discovery::DeviceRecord r;
    r.Ip = ip;
    r.Name = name;
    r.Port = qint16(port);
    r.RelayCount = 12;
    return table.append(r);
}

// The result of one run(). The timing fields stay 0 if the probe recorded no gap.
struct Figures {
    double longestMs = 0;
    double p99Ms = 0;
    double longestAtS = 0;     // when the longest stall ended, from the probe's start
    double longestLaterMs = 0; // the longest one after the first second (panels drawn)
    // The most processor time this thread used within one gap after the first second: the part
    // of a stall that is the window's own work, not waiting for a core on a busy machine.
    double longestCpuLaterMs = 0;
    // Gaps recorded, one fewer than the probe's ticks. An unhindered loop comes near 1000 a
    // second, so a much lower number also tells of stalls.
    qint64 probes = 0;
    // Frames sent and dropped are summed over the links of the nine panels.
    qint64 sent = 0;
    qint64 dropped = 0;
    int logLines = 0;
};

// Measures one kind of board in a window of its own, so that no log, record or open panel carries
// over to the next kind. Boards and records come first, then the panels, and the clicks and the
// probe start last.
Figures run(Boards kind, int seconds)
{
    app::Form2 form(loopbackOptions());
    form.show();
    form.setWidth(12000);
    form.setHeight(8300);

    // These lists own the boards and keep them alive until the function returns. Without them each
    // board would be gone at the end of its loop step, before any panel opened.
    std::vector<std::unique_ptr<sim::RelayBoard>> sims;
    std::vector<std::unique_ptr<UnreachableBoard>> holes;
    for (int k = 1; k <= 9; ++k) {
        const QString ip = QStringLiteral("127.0.1.%1").arg(k);
        if (kind == Boards::Unreachable) {
            auto h = std::make_unique<UnreachableBoard>();
            // A board that fails to start is only reported. Its record is added all the same, so
            // that the indices 1 to 9 used below all exist.
            if (!h->start(ip))
                std::fprintf(stderr, "cannot make an unreachable board on %s\n", qPrintable(ip));
            addRecord(form.deviceTable(), ip, h->port(), QStringLiteral("B%1").arg(k));
            holes.push_back(std::move(h));
            continue;
        }
        auto b = std::make_unique<sim::RelayBoard>();
        b->setAddress(QHostAddress(ip));
        b->setDiscoveryEnabled(false);
        if (kind == Boards::Refusing) b->setConnectMode(sim::ConnectMode::Refuse);
        if (kind == Boards::Silent) b->setConnectMode(sim::ConnectMode::Silent);
        if (!b->start())
            std::fprintf(stderr, "board %s: %s\n", qPrintable(ip), qPrintable(b->errorString()));
        addRecord(form.deviceTable(), ip, b->tcpPort(), QStringLiteral("B%1").arg(k));
        sims.push_back(std::move(b));
    }

    // Line ends already in the log are counted before any panel opens, so that only lines added
    // from then on are reported.
    const int logBefore = int(form.logText().count(QStringLiteral("\r\n")));
    panels::PanelArea &area = *form.panelArea();
    for (int i = 1; i <= 9; ++i)
        form.DoNewFrame(i);

    // A user clicking a relay somewhere four times a second.
    int click = 0;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        // Both numbers come from one counter: click 0 is relay 1 of panel 1, click 9 relay 10 of
        // panel 1, click 12 relay 1 of panel 4. The pairs repeat after 36 clicks.
        const int panel = click % 9 + 1;
        const int relay = click % 12 + 1;
        ++click;
        if (platform::ImageControl *b = area.ImageButton(relay)[panel]) emit b->Click();
    });
    clicker.start(250);

    // The probe: a 1 ms timer; a gap between its ticks is time the loop did not run.
    std::vector<double> gaps;
    // Room for a tenth more than the 1000 ticks a second expected, so that the vector does not
    // reallocate inside the probe's handler and disturb what it measures.
    gaps.reserve(size_t(seconds) * 1100);
    QElapsedTimer clock;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    // Marks that there has been no tick yet. The first tick only sets the reference points and
    // records no gap.
    qint64 last = -1;
    double longest = 0;
    double longestAt = 0;
    double longestLater = 0;
    double longestCpuLater = 0;
    qint64 lastCpu = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        // A gap belongs to the moment it ends: one from 0.9 s to 1.2 s counts as after the first
        // second. The comparison must come before lastCpu is overwritten.
        if (last >= 0 && now > 1000000000LL)
            longestCpuLater = std::max(longestCpuLater, double(cpu - lastCpu) / 1e6);
        lastCpu = cpu;
        if (last >= 0) {
            // Ticks at 2.000 s and 2.035 s make a gap of 35 ms. The timer's own interval of 1 ms
            // is part of it, so an idle loop shows about 1, not 0.
            const double gap = double(now - last) / 1e6;
            gaps.push_back(gap);
            if (gap > longest) {
                longest = gap;
                longestAt = double(now) / 1e9;
            }
            if (now > 1000000000LL) longestLater = std::max(longestLater, gap);
        }
        last = now;
    });
    // Started before the probe, whose handler reads this clock on every tick.
    clock.start();
    probe.start(1);
    spin(seconds * 1000);
    probe.stop();
    clicker.stop();

    Figures f;
    f.probes = qint64(gaps.size());
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        f.longestMs = gaps.back();
        // Taken from the sorted gaps: with 10001 of them it is the one at index 9900. Using the
        // size less one keeps the index in range, down to a single gap at index 0.
        f.p99Ms = gaps[size_t(double(gaps.size() - 1) * 0.99)];
        f.longestAtS = longestAt;
        f.longestLaterMs = longestLater;
        f.longestCpuLaterMs = longestCpuLater;
    }
    for (int i = 1; i <= 9; ++i) {
        // A panel without a link adds nothing to the sums.
        if (boardlink::PanelLink *l = area.link(i)) {
            f.sent += l->framesSent();
            f.dropped += l->framesDropped();
        }
    }
    f.logLines = int(form.logText().count(QStringLiteral("\r\n"))) - logBefore;
    form.close();
    return f;
}

// Three panels on boards in different states, for looking at the window.
int look(double width, double height, int holdMs, const QString &grabPath)
{
    app::Form2 form(loopbackOptions());
    form.show();
    form.setWidth(width);
    form.setHeight(height);

    std::vector<std::unique_ptr<sim::RelayBoard>> sims;
    // Returns a plain pointer while the list keeps ownership. The pointer stays valid when the
    // list grows, since only the unique_ptr moves and not the board.
    auto board = [&](const QString &ip, const QByteArray &name) {
        auto b = std::make_unique<sim::RelayBoard>();
        b->setAddress(QHostAddress(ip));
        b->setDiscoveryEnabled(false);
        b->setName(name);
        b->start();
        sims.push_back(std::move(b));
        return sims.back().get();
    };
    sim::RelayBoard *a = board(QStringLiteral("127.0.1.1"), "Pump room");
    for (int n : {1, 2, 5, 9, 12})
        a->setRelay(n, true);
    a->setNormal(true);
    sim::RelayBoard *b = board(QStringLiteral("127.0.1.2"), "Hall B");
    // This board has 8 relays while its record, added below, says 12, so record and board disagree
    // when the panel opens.
    b->setRelayCount(8);
    b->setRelay(3, true);
    b->setBypass(true);
    sim::RelayBoard *c = board(QStringLiteral("127.0.1.3"), "Roof");
    // The third board refuses connections, which puts a failing panel beside the two that answer.
    c->setConnectMode(sim::ConnectMode::Refuse);
    for (sim::RelayBoard *s : {a, b, c}) {
        addRecord(form.deviceTable(), s->address().toString(), s->tcpPort(),
                  QString::fromLatin1(s->name()));
        // The exchange, for whoever reads along.
        const QString who = QString::fromLatin1(s->name());
        // The name is captured by value because the handler outlives this turn of the loop.
        QObject::connect(s, &sim::Device::frameReceived, s, [who](const QByteArray &f) {
            std::printf("%s <- %s\n", qPrintable(who), f.toHex(' ').constData());
        });
        QObject::connect(s, &sim::Device::replySent, s, [who](const QByteArray &r) {
            std::printf("%s -> %s\n", qPrintable(who), r.toHex(' ').constData());
        });
    }
    // Records were added in the order a, b, c, so panel 1 is the pump room, panel 2 the hall and
    // panel 3 the roof.
    for (int i = 1; i <= 3; ++i)
        form.DoNewFrame(i);
    // Board A's Normal and B's Bypass, as a user would switch them.
    spin(500);
    a->sendVoltage(231); // a board reporting its supply on its own
    spin(2000);
    emit form.panelArea()->ImageNormal[1]->Click(); // 04: all off, then ...
    spin(300);
    emit form.panelArea()->ImageNormal[1]->Click(); // ... 05: all on
    emit form.panelArea()->ImageButton(4)[1]->Click();
    emit form.panelArea()->ImageBypass[2]->Click();
    spin(1500);
    // The picture is taken after the wait above, which gives replies to the clicks time to arrive
    // and be drawn. Without a path no file is written.
    if (!grabPath.isEmpty()) form.grab().save(grabPath);
    std::printf("window %.0f x %.0f twips = %d x %d pixels; holding %d ms\n", form.Width(),
                form.Height(), form.width(), form.height(), holdMs);
    std::fflush(stdout);
    // The event loop keeps running while the window is held, so it still repaints and polls for
    // whoever takes the screenshot.
    spin(holdMs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to precede QApplication, which reads the variable when constructed. Without a display
    // the window is drawn off screen, where --grab can still save it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Longest event-loop stall with nine panels, per "
                                               "kind of board; or --look for screenshots."));
    p.addHelpOption();
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"),
                                        QStringLiteral("Run time per kind of board."),
                                        QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption lookOpt(QStringLiteral("look"),
                                     QStringLiteral("Open three panels and hold the window up."));
    const QCommandLineOption widthOpt(QStringLiteral("width"),
                                      QStringLiteral("Window width, twips."),
                                      QStringLiteral("twips"), QStringLiteral("12000"));
    const QCommandLineOption heightOpt(QStringLiteral("height"),
                                       QStringLiteral("Window height, twips."),
                                       QStringLiteral("twips"), QStringLiteral("8300"));
    const QCommandLineOption holdOpt(QStringLiteral("hold"), QStringLiteral("With --look: ms."),
                                     QStringLiteral("ms"), QStringLiteral("4000"));
    const QCommandLineOption grabOpt(QStringLiteral("grab"),
                                     QStringLiteral("With --look: save the window as PNG."),
                                     QStringLiteral("file"));
    p.addOptions({secondsOpt, lookOpt, widthOpt, heightOpt, holdOpt, grabOpt});
    p.process(app);

    AppFolder folder; // the program's files in a temporary folder; setting.ini lands there
    if (!benchsupport::programFilesReady(folder)) return 1;
    // Both modes build the window, so this choice comes only after the program's files are in
    // place.
    if (p.isSet(lookOpt))
        return look(p.value(widthOpt).toDouble(), p.value(heightOpt).toDouble(),
                    p.value(holdOpt).toInt(), p.value(grabOpt));

    const int seconds = std::max(1, p.value(secondsOpt).toInt());
    std::printf("nine panels, %d s each, a relay click every 250 ms, 1 ms probe timer\n", seconds);
    // The column widths are repeated in the row format below; the two must change together.
    std::printf("%-40s %12s %6s %10s %10s %8s %8s %8s %8s %6s\n", "boards", "longest ms", "at s",
                "after 1 s", "cpu ms", "p99 ms", "probes", "sent", "dropped", "log");
    for (Boards kind : {Boards::Healthy, Boards::Refusing, Boards::Unreachable, Boards::Silent}) {
        const Figures f = run(kind, seconds);
        std::printf("%-40s %12.2f %6.2f %10.2f %10.2f %8.2f %8lld %8lld %8lld %6d\n", name(kind),
                    f.longestMs, f.longestAtS, f.longestLaterMs, f.longestCpuLaterMs, f.p99Ms,
                    f.probes, f.sent, f.dropped, f.logLines);
        // Shows each row as soon as its run ends, even when the output goes to a pipe or a file
        // and would otherwise be held in the buffer.
        std::fflush(stdout);
    }
    return 0;
}
