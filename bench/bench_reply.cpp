// Benchmark: what handling one reply costs a panel - the echo, the decode and the change on the
// display (marks and pictures) - for replies that change the display and for the steady status
// reply of a board whose relays stay as they are. Runs the panel's own handler on an open panel
// of a real window, without a socket; painting comes later in the event loop and is not part of
// it. Prints nanoseconds per reply; asserts nothing. Under callgrind (see run.sh) each case also
// dumps its instruction count.
#include "BenchSupport.h"
#include "Callgrind.h"
#include "RelayBoard.h"
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "link/PanelLink.h"
#include "link/RelayProtocol.h"
#include "panels/PanelArea.h"
#include "platform/Controls.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{
using benchsupport::spin;

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

struct Case {
    const char *name;
    QList<QByteArray> replies; // handled in turn, over and over
    bool decodeOnly = false;   // only the pure decode, no panel
};

// Nanoseconds per reply: the median of a few batches of n replies.
double timeCase(const Case &c, boardlink::PanelLink *link, int n)
{
    std::vector<double> batches;
    for (int b = 0; b < 5; ++b) {
        QElapsedTimer t;
        t.start();
        for (int k = 0; k < n; ++k) {
            const QByteArray &r = c.replies[k % c.replies.size()];
            if (c.decodeOnly) {
                const boardlink::ReplyEffect e = boardlink::effectOf(boardlink::decodeReply(r));
                if (e.relays.size() > 99) std::puts(""); // keeps the work from being dropped
            } else {
                link->handleBlock(r);
            }
        }
        batches.push_back(double(t.nsecsElapsed()) / n);
        // Let the window paint between batches, as it would between replies.
        QCoreApplication::processEvents();
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

// Under callgrind: instructions of exactly n replies, dumped under the case's name.
void countCase(const Case &c, boardlink::PanelLink *link, int n)
{
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    for (int k = 0; k < n; ++k) {
        const QByteArray &r = c.replies[k % c.replies.size()];
        if (c.decodeOnly) {
            const boardlink::ReplyEffect e = boardlink::effectOf(boardlink::decodeReply(r));
            if (e.relays.size() > 99) std::puts("");
        } else {
            link->handleBlock(r);
        }
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(c.name);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Cost of handling one reply on a panel."));
    p.addHelpOption();
    const QCommandLineOption countOpt(QStringLiteral("replies"),
                                      QStringLiteral("Replies per batch (callgrind: per case)."),
                                      QStringLiteral("n"), QStringLiteral("2000"));
    p.addOption(countOpt);
    p.process(app);
    const bool underValgrind = RUNNING_ON_VALGRIND;
    const int n = std::max(2, p.value(countOpt).toInt());

    AppFolder folder;
    if (!benchsupport::programFilesReady(folder)) return 1;
    app::Form2 form(benchsupport::loopbackWindowOptions());
    form.show();

    // An open panel on a board that never answers, its poll stopped: only the benchmark's
    // replies reach the display.
    sim::RelayBoard board;
    board.setAddress(QHostAddress(QStringLiteral("127.0.1.1")));
    board.setDiscoveryEnabled(false);
    board.setConnectMode(sim::ConnectMode::Silent);
    if (!board.start()) {
        std::fprintf(stderr, "board: %s\n", qPrintable(board.errorString()));
        return 1;
    }
    discovery::DeviceRecord r;
    r.Ip = board.address().toString();
    r.Name = QStringLiteral("BENCH");
    r.Port = qint16(board.tcpPort());
    r.RelayCount = 12;
    const int i = form.deviceTable().append(r);
    form.DoNewFrame(i);
    panels::PanelArea &area = *form.panelArea();
    area.Timer_Socket[i]->stop();
    board.waitForConnection();
    spin(500);
    boardlink::PanelLink *link = area.link(i);

    const std::vector<Case> cases{
        {"8A, all twelve relays change", {hex("8a5505"), hex("8aaa0a")}},
        {"8A, unchanged (steady board)", {hex("8a5505")}},
        {"83, one relay changes", {hex("830501"), hex("830500")}},
        {"83, unchanged", {hex("830501")}},
        {"FD, voltage changes", {hex("fd00dc"), hex("fd00dd")}},
        {"FE, same count (relays arranged)", {hex("fe0c")}},
        {"84 00 / 85 01, all and Normal change", {hex("8400"), hex("8501")}},
        {"8A decode only, no panel", {hex("8a5505")}, true},
    };

    if (underValgrind) {
        // Everything is warm before counting: the pictures have been read once each.
        for (const Case &c : cases)
            for (const QByteArray &reply : c.replies)
                link->handleBlock(reply);
        for (const Case &c : cases)
            countCase(c, link, n);
        std::printf("callgrind: %d replies per case, one dump per case\n", n);
        return 0;
    }

    std::printf("cost of handling one reply on an open panel (echo, decode, marks, pictures;\n"
                "painting excluded), median of 5 batches of %d replies\n",
                n);
    std::printf("%-40s %14s\n", "reply", "ns per reply");
    for (const Case &c : cases) {
        timeCase(c, link, std::max(2, n / 10)); // warm up
        std::printf("%-40s %14.0f\n", c.name, timeCase(c, link, n));
        std::fflush(stdout);
    }
    form.close();
    return 0;
}
