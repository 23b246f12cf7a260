// Benchmark: one round of the busiest moment of a window with nine panels - every relay of all
// nine panels changes (a status reply to each, as after the first poll or a switch of all), and
// then the window paints what changed. Runs the panels' own handlers without sockets and paints
// with the window's own update, the way the event loop does it. Prints microseconds per round
// (median of the rounds); under callgrind (see run.sh), the instructions of the rounds.
#include "BenchSupport.h"
#include "Callgrind.h"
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
#include <vector>

using benchsupport::spin;

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("Nine panels: every relay changes on all nine, then the window paints."));
    p.addHelpOption();
    const QCommandLineOption roundsOpt(QStringLiteral("rounds"), QStringLiteral("Rounds."),
                                       QStringLiteral("n"), QStringLiteral("200"));
    p.addOption(roundsOpt);
    p.process(app);
    const int rounds = std::max(2, p.value(roundsOpt).toInt());

    AppFolder folder;
    if (!benchsupport::programFilesReady(folder)) return 1;
    app::Form2 form(benchsupport::loopbackWindowOptions());
    form.show();

    // Nine open panels on boards that never answer, their polls stopped: only the benchmark's
    // replies reach the display.
    std::vector<std::unique_ptr<sim::RelayBoard>> boards;
    std::vector<boardlink::PanelLink *> links;
    panels::PanelArea &area = *form.panelArea();
    for (int k = 1; k <= 9; ++k) {
        auto b = std::make_unique<sim::RelayBoard>();
        b->setAddress(QHostAddress(QStringLiteral("127.0.1.%1").arg(k)));
        b->setDiscoveryEnabled(false);
        b->setConnectMode(sim::ConnectMode::Silent);
        if (!b->start()) {
            std::fprintf(stderr, "board: %s\n", qPrintable(b->errorString()));
            return 1;
        }
        discovery::DeviceRecord r;
        r.Ip = b->address().toString();
        r.Name = QStringLiteral("B%1").arg(k);
        r.Port = qint16(b->tcpPort());
        r.RelayCount = 12;
        const int i = form.deviceTable().append(r);
        form.DoNewFrame(i);
        area.Timer_Socket[i]->stop();
        boards.push_back(std::move(b));
        links.push_back(area.link(i));
    }
    spin(500);

    // Alternately all relays on and all off (the numbers of the 8A reply: relays 1-8, 9-12).
    const QByteArray states[2] = {QByteArray::fromHex("8aff0f"), QByteArray::fromHex("8a0000")};
    auto round = [&](int k) {
        for (boardlink::PanelLink *l : links)
            l->handleBlock(states[k % 2]);
        // What the event loop does next: the window paints the regions that changed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
    };
    for (int k = 0; k < 4; ++k) // every picture read and scaled once
        round(k);

    if (RUNNING_ON_VALGRIND) {
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (int k = 0; k < rounds; ++k)
            round(k);
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT("nine panels, every relay changes, then paint");
        std::printf("callgrind: %d rounds\n", rounds);
        return 0;
    }
    std::vector<double> us;
    for (int k = 0; k < rounds; ++k) {
        QElapsedTimer t;
        t.start();
        round(k);
        us.push_back(double(t.nsecsElapsed()) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    std::printf("nine panels, every relay changes, then the window paints: median %.0f us, "
                "fastest %.0f us, p90 %.0f us (%d rounds)\n",
                us[us.size() / 2], us.front(), us[us.size() * 9 / 10], rounds);
    form.close();
    return 0;
}
