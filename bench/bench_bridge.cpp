// quessa-bridge under load: many simulated boards in one quessa-sim process on loopback, a real
// mosquitto broker, and the bridge program polling them all. Prints the bridge's CPU share and
// memory over the run and the time from a /set publish to the confirmed state on the broker.
// Asserts nothing.
//
//   bench_bridge [--boards N] [--seconds S] [--commands C] [--broker-nodelay] [--wrapper CMD]
#include "Broker.h"
#include "MqttClient.h"
#include "ProcessFigures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace benchsupport;

// Sets up broker, simulator, driver and bridge in that order, waits until the boards have reported
// their states, then runs for a fixed time while reading the bridge's CPU use from outside. Each
// early return leaves through the QProcess destructors, which kill a child that is still running.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption boardsOption("boards", "Simulated boards.", "N", "250");
    const QCommandLineOption secondsOption("seconds", "Length of the measured run.", "S", "60");
    const QCommandLineOption commandsOption("commands", "Relay commands during the run.", "C",
                                            "1000");
    const QCommandLineOption noDelayOption("broker-nodelay",
                                           "Start the broker with set_tcp_nodelay true.");
    const QCommandLineOption wrapperOption(
        "wrapper", "Run the bridge under this command (a profiler), split at spaces.", "COMMAND");
    parser.addOptions({boardsOption, secondsOption, commandsOption, noDelayOption, wrapperOption});
    parser.process(app);
    // Text that is no number converts to 0 and so becomes 1 here.
    const int boards = std::clamp(parser.value(boardsOption).toInt(), 1, 250);
    const int seconds = std::max(1, parser.value(secondsOption).toInt());
    // At least 1, because the interval between commands is a division by this value.
    const int commands = std::max(1, parser.value(commandsOption).toInt());
    const QString bin = QCoreApplication::applicationDirPath();

    brokertest::Broker broker;
    QString error;
    brokertest::BrokerOptions brokerOptions;
    brokerOptions.tcpNoDelay = parser.isSet(noDelayOption);
    if (!broker.start(brokerOptions, &error)) {
        std::fprintf(stderr, "broker: %s\n", qPrintable(error));
        return 1;
    }

    // The boards: 127.0.0.2 and up, all on one TCP port, in one simulator process.
    const quint16 boardPort = brokertest::freeLoopbackPort();
    const SimulatedLan lan = simulatedBoards(boards, boardPort);
    const QStringList &ids = lan.ids;
    // Built only after the broker has started, since its port goes into the text.
    const QByteArray config =
        "[mqtt]\nhost = 127.0.0.1\nport = " + QByteArray::number(broker.port()) +
        "\nclient_id = bench-bridge\n[web]\nlisten =\n[bridge]\nsearch_interval = 0\n" +
        lan.configSections;
    QProcess sim;
    if (!startSimulator(sim, lan, bin)) return 1;

    // Declared before the bridge process and so destroyed after it: the configuration and the log
    // in this folder outlive the process that uses them.
    QTemporaryDir dir;
    QFile conf(dir.filePath(QStringLiteral("bridge.conf")));
    if (!writeConfig(conf, config)) return 1;

    // The driver: subscribes to every relay state and publishes the commands.
    bridge::MqttClientOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = broker.port();
    options.clientId = QStringLiteral("bench-driver");
    bridge::MqttClient driver(options);
    QHash<QString, QByteArray> state; // topic -> last payload
    // An entry exists only while a command waits for its confirmation, so an empty hash means
    // nothing is outstanding.
    QHash<QString, qint64> sentAt;    // state topic -> when its command went out (ns)
    QHash<QString, QByteArray> wanted;
    QList<double> latencies;
    QElapsedTimer clock;
    clock.start();
    // A message ends a measurement only if its payload is the wanted one; a repeat of the old
    // state updates the hash and leaves the command waiting. The latency is computed before the
    // erase, which invalidates the iterator.
    QObject::connect(&driver, &bridge::MqttClient::messageReceived,
                     [&](const QString &topic, const QByteArray &payload, bool) {
                         state.insert(topic, payload);
                         const auto sent = sentAt.constFind(topic);
                         if (sent != sentAt.constEnd() && wanted.value(topic) == payload) {
                             latencies.append(double(clock.nsecsElapsed() - *sent) / 1e6);
                             sentAt.erase(sent);
                         }
                     });
    // A plus sign matches exactly one topic level, so the driver's own publishes, which end in
    // /set one level deeper, do not come back as states.
    driver.subscribe(QStringLiteral("quessa/+/relay/+"));
    driver.subscribe(QStringLiteral("quessa/+/status"));
    if (!driver.start(&error)) return 1;

    QProcess bridge;
    bridge.setStandardOutputFile(QProcess::nullDevice());
    bridge.setStandardErrorFile(dir.filePath(QStringLiteral("bridge.log")));
    QElapsedTimer startup;
    startup.start();
    // A wrapper (a profiler) runs the bridge under it; the CPU figures are then the wrapper's.
    QStringList command = parser.value(wrapperOption).split(u' ', Qt::SkipEmptyParts);
    command << bin + QStringLiteral("/quessa-bridge") << QStringLiteral("--config")
            << conf.fileName();
    // With no wrapper the first entry is the bridge itself. With "prof -x" the program is prof,
    // and its arguments are -x, the bridge's path, --config and the file.
    bridge.start(command.takeFirst(), command);
    if (!bridge.waitForStarted()) return 1;
    // The memory figures and the final SIGTERM go by this process id too.
    const qint64 pid = bridge.processId();
    // For the relay states it looks at relay 12 alone, the highest number the run commands.
    const auto allOnline = [&] {
        for (const QString &id : std::as_const(ids)) {
            if (state.value(QStringLiteral("quessa/%1/status").arg(id)) != "online" ||
                !state.contains(QStringLiteral("quessa/%1/relay/12").arg(id)))
                return false;
        }
        return true;
    };
    if (!spin(allOnline, 120000)) {
        std::fprintf(stderr, "not every board came online\n");
        return 1;
    }
    std::printf("%d boards online with their relay states on the broker after %.1f s\n", boards,
                double(startup.elapsed()) / 1000);

    // The measured run: polls of every board, and one command every so often, round robin.
    const double cpu0 = cpuSeconds(pid);
    QElapsedTimer run;
    run.start();
    // Rounded down, so the last due time falls inside the run: 60 s and 1000 commands give 60 ms,
    // the last one due at 59,940 ms. More commands than milliseconds give 0, which means one
    // command per pass of the loop.
    const qint64 intervalMs = qint64(seconds) * 1000 / commands;
    int sent = 0;
    while (run.elapsed() < qint64(seconds) * 1000) {
        // Due times count from the start of the run, not from the previous command, so one late
        // pass does not push back the rest.
        if (sent < commands && run.elapsed() >= sent * intervalMs) {
            const QString &id = ids[sent % boards];
            // The relay number moves on after a full round of boards: with 250 boards, commands 0
            // to 249 go to relay 1, command 250 to relay 2 of the first board, and command 3000 is
            // back at relay 1.
            const int relay = (sent / boards) % 12 + 1;
            const QString topic = QStringLiteral("quessa/%1/relay/%2").arg(id).arg(relay);
            // The opposite of the last state seen, so that the confirmation is a change and cannot
            // be mistaken for a repeat of the old state.
            const QByteArray want = state.value(topic) == "ON" ? "OFF" : "ON";
            // Both entries are in place before the publish, so the handler finds them however soon
            // the answer comes, and the publish call itself counts in the latency.
            wanted.insert(topic, want);
            sentAt.insert(topic, clock.nsecsElapsed());
            driver.publish(topic + QStringLiteral("/set"), want, false);
            ++sent;
        }
        // Runs the event loop, without which the driver would handle no messages during the run.
        QTest::qWait(1);
    }
    // Wall time and CPU are read before the wait for stragglers, which would otherwise dilute the
    // share.
    const double wall = double(run.elapsed()) / 1000;
    const double cpu = cpuSeconds(pid) - cpu0;
    // Commands still unconfirmed after 5 s are missing from the latencies and show only as the gap
    // between sent and confirmed.
    spin([&] { return sentAt.isEmpty(); }, 5000);

    std::printf("run: %.1f s, %d commands sent, %lld confirmed on the broker\n", wall, sent,
                qlonglong(latencies.size()));
    std::printf("bridge CPU: %.2f s of %.1f s = %.1f %% of one core\n", cpu, wall,
                100 * cpu / wall);
    // Read while the process is alive, as its status entry in /proc goes away with it.
    std::printf("bridge memory: RSS %.1f MB now, peak %.1f MB\n",
                double(statusKb(pid, "VmRSS")) / 1024, double(statusKb(pid, "VmHWM")) / 1024);
    std::printf("/set publish to confirmed state: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));

    ::kill(pid_t(pid), SIGTERM);
    bridge.waitForFinished(10000);
    sim.terminate();
    sim.waitForFinished(10000);
    return 0;
}
