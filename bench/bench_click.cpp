// Benchmark: from a click on a relay image to the image following the board's answer, on
// loopback, with the board in a child quessa-sim process. Two figures per click: until the panel
// has applied the board's 83 reply (mark and picture changed), and until the image has been
// painted with it. The panel's poll is stopped so that only the click's own answer moves the
// image. Prints median, p99 and the longest; asserts nothing.
#include "BenchSupport.h"
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "link/PanelLink.h"
#include "panels/PanelArea.h"
#include "platform/Controls.h"
#include "platform/Tag.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{
using benchsupport::spin;

// Records when an image is painted.
class PaintWatch : public QObject
{
  public:
    // May be null; the paint is then recorded without ending a loop.
    QEventLoop *loop = nullptr;
    qint64 armedAt = -1; // paints before this (ns on the clock) do not count
    // Stays -1 until the first paint that counts; later paints do not change it.
    qint64 paintedAt = -1;
    // Must be set before armedAt, as the filter uses it unchecked, and must be the clock armedAt
    // was read from.
    QElapsedTimer *clock = nullptr;

  protected:
    // A filter sees the event before its target does, so the time taken is that of the paint event
    // reaching the image.
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && armedAt >= 0 && paintedAt < 0) {
            paintedAt = clock->nsecsElapsed();
            if (loop) loop->quit();
        }
        // False passes the event on; true would swallow it and the image would not be drawn.
        return false;
    }
};

// All zeros when there are no samples.
struct Stats {
    double median = 0, p99 = 0, longest = 0;
};

// Takes a copy because it sorts. With 200 values the median is index 100 and p99 index 198, the
// second longest; with 100 values or fewer p99 is the longest.
Stats stats(std::vector<double> v)
{
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
    s.longest = v.back();
    return s;
}

} // namespace

// Starts the board, opens the real window with one panel for it, silences the poll, then measures
// one click at a time, each with its own event loop and paint watch.
int main(int argc, char **argv)
{
    // Has to come before the QApplication, whose constructor picks the platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Relay click to image, on loopback."));
    p.addHelpOption();
    const QCommandLineOption clicksOpt(QStringLiteral("clicks"), QStringLiteral("Clicks."),
                                       QStringLiteral("n"), QStringLiteral("200"));
    p.addOption(clicksOpt);
    p.process(app);
    const int clicks = std::max(1, p.value(clicksOpt).toInt());

    AppFolder folder;
    if (!benchsupport::programFilesReady(folder)) return 1;

    const QString address = QStringLiteral("127.0.1.1");
    quint16 port = 0;
    {
        // Port 0 lets the system choose a free port. The block closes the probe, so that the
        // simulator can listen there.
        QTcpServer probe;
        probe.listen(QHostAddress(address), 0);
        port = probe.serverPort();
    }
    QProcess sim;
    sim.setStandardOutputFile(QProcess::nullDevice());
    sim.setStandardErrorFile(QProcess::nullDevice());
    sim.start(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quessa-sim")),
        {QStringLiteral("--board"),
         QStringLiteral("address=%1,tcp-port=%2,no-discovery,name=CLICK").arg(address).arg(port)});
    if (!sim.waitForStarted()) {
        std::fprintf(stderr, "quessa-sim did not start\n");
        return 1;
    }
    bool up = false;
    // A started process need not be listening yet, so connections are tried up to 50 times, 100 ms
    // apart.
    for (int k = 0; k < 50 && !up; ++k) {
        QTcpSocket s;
        s.connectToHost(address, port);
        up = s.waitForConnected(200);
        if (!up) spin(100);
    }
    if (!up) {
        std::fprintf(stderr, "the board of quessa-sim does not answer\n");
        return 1;
    }

    app::Form2 form(benchsupport::loopbackWindowOptions());
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) std::fprintf(stderr, "window not exposed\n");
    discovery::DeviceRecord r;
    r.Ip = address;
    r.Name = QStringLiteral("CLICK");
    // The cast keeps the 16 bits but not the sign: port 40000 is stored as -25536.
    r.Port = qint16(port);
    r.RelayCount = 12;
    // This row index also selects the panel's link, poll timer and images below.
    const int i = form.deviceTable().append(r);
    form.DoNewFrame(i);
    panels::PanelArea &area = *form.panelArea();
    boardlink::PanelLink *link = area.link(i);
    int blocks = 0;
    QObject::connect(link, &boardlink::PanelLink::blockHandled, &form, [&] { ++blocks; });
    // The count and the first status reply, then no more polls.
    for (int k = 0; k < 100 && blocks < 2; ++k)
        spin(50);
    area.Timer_Socket[i]->stop();
    // Lets a reply to the last poll arrive now, so that it is not taken for the answer to the
    // first click.
    spin(300);

    QElapsedTimer clock;
    clock.start();
    std::vector<double> toReply;
    std::vector<double> toPaint;
    int lost = 0;
    for (int c = 0; c < clicks; ++c) {
        // Cycles through relays 1 to 12, so click 13 switches relay 1 back.
        const int relay = c % 12 + 1;
        platform::ImageControl *image = area.ImageButton(relay)[i];
        // The tag before the click; a different one later shows that the reply was applied.
        const QString before = platform::tag(image);
        QEventLoop loop;
        PaintWatch watch;
        watch.clock = &clock;
        watch.loop = &loop;
        image->installEventFilter(&watch);
        qint64 appliedAt = -1;
        // Blocks that leave the tag as it was are ignored, and only the first change counts.
        // Arming the watch here keeps out paints caused by the click itself, before the answer.
        const auto conn = QObject::connect(link, &boardlink::PanelLink::blockHandled, &loop, [&] {
            if (appliedAt < 0 && platform::tag(image) != before) {
                appliedAt = clock.nsecsElapsed();
                watch.armedAt = appliedAt;
            }
        });
        // The loop is the timer's context, so a timeout left over from a finished click dies with
        // it and cannot end the next one.
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        // Read before the click is sent, so the window's own handling of the mouse events is
        // included.
        const qint64 clickedAt = clock.nsecsElapsed();
        QTest::mouseClick(image, Qt::LeftButton);
        loop.exec();
        // The handler refers to locals of this pass, so it is cut off before they go and before
        // the pause below runs events again.
        QObject::disconnect(conn);
        image->removeEventFilter(&watch);
        // A click needs both times; one with a reply but no paint is also counted as lost and
        // enters neither list, which keeps the two figures over the same clicks.
        if (appliedAt < 0 || watch.paintedAt < 0) {
            ++lost;
            continue;
        }
        // Nanoseconds to microseconds, the unit of the printed table.
        toReply.push_back(double(appliedAt - clickedAt) / 1e3);
        toPaint.push_back(double(watch.paintedAt - clickedAt) / 1e3);
        spin(5); // a pause between clicks, as a hand makes
    }

    const Stats a = stats(toReply);
    const Stats b = stats(toPaint);
    std::printf("relay click to image on loopback, board in a child quessa-sim, %d clicks "
                "(%d without an answer in 2 s)\n",
                clicks, lost);
    std::printf("%-44s %10s %10s %10s\n", "", "median us", "p99 us", "longest us");
    std::printf("%-44s %10.0f %10.0f %10.0f\n", "click -> reply applied (mark and picture)",
                a.median, a.p99, a.longest);
    std::printf("%-44s %10.0f %10.0f %10.0f\n", "click -> image painted", b.median, b.p99,
                b.longest);
    std::fflush(stdout);
    // The window closes while the board is still running; the simulator is ended after it.
    form.close();
    sim.terminate();
    sim.waitForFinished(5000);
    return 0;
}
