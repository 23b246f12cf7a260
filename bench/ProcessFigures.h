// What the service benchmarks share: another process's CPU time and memory from /proc, waiting
// in the event loop, percentiles, and the simulated boards of a benchmark LAN.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace benchsupport
{

// User + system CPU time of a process, in seconds.
inline double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    // Fields after the command name in parentheses: utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
inline qint64 statusKb(qint64 pid, const QByteArray &key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Runs the event loop until cond() holds; false after timeoutMs.
inline bool spin(const std::function<bool()> &cond, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs) return false;
        QTest::qWait(5);
    }
    return true;
}

inline double percentile(QList<double> values, double p)
{
    if (values.isEmpty()) return 0;
    std::sort(values.begin(), values.end());
    const qsizetype i =
        std::min<qsizetype>(values.size() - 1, qsizetype(p * double(values.size())));
    return values[i];
}

// n boards for one quessa-sim process, on 127.0.0.2 and up, all on one TCP port: the simulator's
// arguments, and the bridge's [board:bN] sections for them (IDs b1, b2, ...).
struct SimulatedLan {
    QStringList simArguments;
    QByteArray configSections;
    QStringList ids;
};
inline SimulatedLan simulatedBoards(int n, quint16 port)
{
    SimulatedLan lan;
    for (int i = 0; i < n; ++i) {
        const QString address = QStringLiteral("127.0.0.%1").arg(i + 2);
        lan.simArguments << QStringLiteral("--board")
                         << QStringLiteral("name=B%1,address=%2,tcp-port=%3,no-discovery")
                                .arg(i + 1)
                                .arg(address)
                                .arg(port);
        const QString id = QStringLiteral("b%1").arg(i + 1);
        lan.ids << id;
        lan.configSections += "[board:" + id.toLatin1() + "]\naddress = " + address.toLatin1() +
                              "\nport = " + QByteArray::number(port) + "\n";
    }
    return lan;
}

// Starts quessa-sim (beside this program) with the LAN's boards and gives it a second to listen.
inline bool startSimulator(QProcess &sim, const SimulatedLan &lan, const QString &bin)
{
    sim.setStandardOutputFile(QProcess::nullDevice());
    sim.setStandardErrorFile(QProcess::nullDevice());
    sim.start(bin + QStringLiteral("/quessa-sim"), lan.simArguments);
    if (!sim.waitForStarted()) {
        std::fprintf(stderr, "quessa-sim did not start\n");
        return false;
    }
    QTest::qWait(1000);
    return true;
}

// Writes a config file; false when it cannot.
inline bool writeConfig(QFile &file, const QByteArray &config)
{
    const bool written =
        file.open(QIODevice::WriteOnly) && file.write(config) == qint64(config.size());
    file.close();
    return written;
}

// A quessa-bridge a benchmark runs: the process, and the file its output goes to.
struct BridgeRun {
    QProcess process;
    QString logPath;
    QByteArray log() const
    {
        QFile f(logPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The panel's port, once its line is in the output; 0 before.
    quint16 panelPort() const
    {
        static const QRegularExpression panel(
            QStringLiteral("web: the panel is at http://[^:]+:(\\d+)/"));
        const QRegularExpressionMatch m = panel.match(QString::fromUtf8(log()));
        return m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
    }
    qint64 onlineCount() const { return log().count(": online\n"); }
};

// Starts quessa-bridge (beside this program) with `config`, written to dir/bridge.conf, its
// output in dir/bridge.log; waits until `boards` boards are online (two minutes at most).
inline bool startBridgeIn(BridgeRun &run, const QString &bin, const QString &dir,
                          const QByteArray &config, int boards)
{
    QFile conf(dir + QStringLiteral("/bridge.conf"));
    if (!writeConfig(conf, config)) return false;
    run.logPath = dir + QStringLiteral("/bridge.log");
    run.process.setStandardOutputFile(QProcess::nullDevice());
    run.process.setStandardErrorFile(run.logPath);
    run.process.start(bin + QStringLiteral("/quessa-bridge"),
                      {QStringLiteral("--config"), conf.fileName()});
    if (!run.process.waitForStarted()) return false;
    const bool online = spin([&] { return run.onlineCount() >= boards; }, 120000);
    if (!online)
        std::fprintf(stderr, "%lld of %d boards came online\n", qlonglong(run.onlineCount()),
                     boards);
    return online;
}

} // namespace benchsupport
