// The panel's history on a running service: quessa-bridge with N simulated boards (one
// quessa-sim process, the bridge polling each) and a relay change every second somewhere among
// them (a toggle through the web API, board after board), its CPU (user + system time from
// /proc) over a fixed window with history_days = 30 and with history_days = 0. The two settings
// take turns, each run with a state folder of its own, so that a machine that gets busier
// weighs on both. Prints each run and the mean of each setting. Asserts nothing.
//
//   bench_history_cpu [--boards N] [--seconds S] [--rounds R] [--changes K]
#include "ProcessFigures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace benchsupport;

namespace
{

quint16 freeLoopbackPort()
{
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

struct Figures {
    double cpuPercent = 0;
    int changes = 0; // confirmed
    int refused = 0;
    double rssMb = 0;
};

// `changes` relay toggles a second for `seconds`, through one keep-alive connection to the
// panel; the bridge's CPU over exactly that window.
Figures measure(qint64 pid, quint16 port, const QStringList &ids, int seconds, int changes)
{
    net::io_context ioc;
    beast::tcp_stream api(ioc);
    api.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    beast::flat_buffer buffer;
    Figures f;
    const auto interval = std::chrono::microseconds(1'000'000 / changes);
    const int total = seconds * changes;
    const double cpu0 = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + interval * i);
        const QString &id = ids[i % ids.size()];
        const int relay = (i / int(ids.size())) % 8 + 1;
        http::request<http::string_body> request{
            http::verb::post,
            "/api/devices/" + id.toStdString() + "/relays/" + std::to_string(relay), 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::content_type, "application/json");
        request.body() = R"({"state":"toggle"})";
        request.prepare_payload();
        http::response<http::string_body> response;
        beast::error_code ec;
        http::write(api, request, ec);
        if (!ec) http::read(api, buffer, response, ec);
        if (ec) {
            std::fprintf(stderr, "change %d: %s\n", i, ec.message().c_str());
            break;
        }
        if (response.result_int() == 200)
            ++f.changes;
        else
            ++f.refused;
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpuPercent = 100 * (cpuSeconds(pid) - cpu0) / wall;
    f.rssMb = double(statusKb(pid, "VmRSS")) / 1024;
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption boardsOption("boards", "Simulated boards.", "N", "250");
    const QCommandLineOption secondsOption("seconds", "Each measured window.", "S", "60");
    const QCommandLineOption roundsOption("rounds", "Runs of each setting, taking turns.", "R",
                                          "2");
    const QCommandLineOption changesOption("changes", "Relay changes a second.", "K", "1");
    parser.addOptions({boardsOption, secondsOption, roundsOption, changesOption});
    parser.process(app);
    const int boards = std::clamp(parser.value(boardsOption).toInt(), 1, 250);
    const int seconds = std::max(1, parser.value(secondsOption).toInt());
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    const int changes = std::clamp(parser.value(changesOption).toInt(), 1, 100);
    const QString bin = QCoreApplication::applicationDirPath();

    const SimulatedLan lan = simulatedBoards(boards, freeLoopbackPort());
    QProcess sim;
    if (!startSimulator(sim, lan, bin)) return 1;
    QTemporaryDir dir;

    std::printf("%d boards, %d relay change(s) a second, %d s windows, %d rounds\n", boards,
                changes, seconds, rounds);
    double sum[2] = {0, 0};
    for (int round = 0; round < rounds; ++round) {
        for (const int days : {30, 0}) {
            const QString runDir = dir.filePath(QStringLiteral("run-%1-%2").arg(round).arg(days));
            QDir().mkpath(runDir);
            const QByteArray config =
                "[mqtt]\nhost =\n[web]\nlisten = 127.0.0.1:0\ntls = off\nhistory_days = " +
                QByteArray::number(days) + "\nstate_directory = " + runDir.toUtf8() +
                "/state\n[bridge]\nsearch_interval = 0\n" + lan.configSections;
            BridgeRun run;
            if (!startBridgeIn(run, bin, runDir, config, boards)) return 1;
            QTest::qWait(3000); // the first polls settle
            const Figures f =
                measure(run.process.processId(), run.panelPort(), lan.ids, seconds, changes);
            std::printf("history_days = %-2d  bridge CPU %.3f %% of one core, %d changes "
                        "confirmed, %d refused, RSS %.1f MB\n",
                        days, f.cpuPercent, f.changes, f.refused, f.rssMb);
            std::fflush(stdout);
            sum[days ? 0 : 1] += f.cpuPercent;
            run.process.terminate();
            run.process.waitForFinished(30000);
        }
    }
    std::printf("mean: history on %.3f %%, off %.3f %% of one core: %+.3f points for the "
                "history\n",
                sum[0] / rounds, sum[1] / rounds, (sum[0] - sum[1]) / rounds);
    sim.terminate();
    sim.waitForFinished(10000);
    return 0;
}
