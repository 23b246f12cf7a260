// The state database's cost per command: logins and commands as the web panel makes them (a
// session created, then per command the session used and an audit entry recorded), each
// written in a transaction of its own as when commands come one per turn of the event loop,
// on a real SQLite file. Prints the database time per login and per command (median, p99,
// worst) and the file's size. Asserts nothing.
//
//   bench_state [--commands N] [--dir FOLDER]   (FOLDER: where the file goes; default a
//                                                temporary folder)
#include "AuditLog.h"
#include "SessionStore.h"
#include "StateDb.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace auth;
using namespace std::chrono_literals;

namespace
{

struct Spread {
    double median, p99, worst;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption commandsOption(QStringLiteral("commands"),
                                            QStringLiteral("Commands (default 5000)."),
                                            QStringLiteral("N"), QStringLiteral("5000"));
    const QCommandLineOption dirOption(
        QStringLiteral("dir"), QStringLiteral("Folder for the file."), QStringLiteral("FOLDER"));
    parser.addOptions({commandsOption, dirOption});
    parser.process(app);
    const int commands = std::max(100, parser.value(commandsOption).toInt());
    QTemporaryDir temporary(parser.isSet(dirOption)
                                ? parser.value(dirOption) + QStringLiteral("/bench-state-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/bench-state-XXXXXX"));
    const QString path = temporary.filePath(QStringLiteral("state.db"));

    state::StateDb db(path,
                      [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    if (!db.open()) return 1;
    SessionStore sessions;
    AuditLog audit({});
    sessions.keepIn(db, 0ms);
    audit.keepIn(db);

    const auto timed = [&db](auto &&work) {
        work();
        const auto before = db.figures().time;
        db.flush();
        return double((db.figures().time - before).count()) / 1e3; // µs
    };

    // The checkpoint runs on a timer (StateDb::kCheckpointEvery) after writes; here once per
    // 1000 commands, as at 100 commands a second.
    constexpr int kCommandsPerCheckpoint = 1000;
    std::vector<double> logins, perCommand;
    QList<NewSession> open;
    for (int i = 0; i < 20; ++i) {
        logins.push_back(timed([&] {
            open.append(sessions.create(QStringLiteral("user%1").arg(i % 4), 1, Millis(i)));
        }));
    }
    QElapsedTimer wall;
    wall.start();
    for (int n = 0; n < commands; ++n) {
        // A command a minute apart in the session's clock, so that each use is written too.
        const Millis now = Millis(20) + Millis(n) * 60'000 / 100;
        perCommand.push_back(timed([&] {
            const NewSession &s = open[n % open.size()];
            sessions.use(s.token, now);
            audit.record({{},
                          QStringLiteral("user (operator)"),
                          QStringLiteral("192.168.1.20"),
                          QStringLiteral("hall"),
                          QStringLiteral("relay %1 on").arg(n % 8 + 1),
                          QStringLiteral("200 confirmed")});
        }));
        if ((n + 1) % kCommandsPerCheckpoint == 0) db.checkpoint();
    }
    const double wallMs = double(wall.nsecsElapsed()) / 1e6;
    const Spread l = spread(logins);
    const Spread c = spread(perCommand);
    std::printf("state database %s\n", qPrintable(path));
    std::printf("login (session written):   median %.0f us, p99 %.0f us, worst %.0f us (%zu)\n",
                l.median, l.p99, l.worst, logins.size());
    std::printf("command (audit + session): median %.0f us, p99 %.0f us, worst %.0f us (%d)\n",
                c.median, c.p99, c.worst, commands);
    double mean = 0;
    for (double v : perCommand)
        mean += v / double(perCommand.size());
    std::printf("command mean %.0f us; all %d commands: %.0f ms of wall time with the stores' "
                "own work\n",
                mean, commands, wallMs);
    const auto f = db.figures();
    std::printf("checkpoints (one per %d commands, off the commands' path): %lld, %.1f ms each "
                "on average\n",
                kCommandsPerCheckpoint, f.checkpoints,
                f.checkpoints ? double(f.checkpointTime.count()) / 1e6 / double(f.checkpoints)
                              : 0.0);
    std::printf("file: %lld KiB, WAL %lld KiB, %lld writes in %lld transactions, %lld failed\n",
                QFileInfo(path).size() / 1024,
                QFileInfo(path + QStringLiteral("-wal")).size() / 1024, db.figures().writes,
                db.figures().transactions, db.figures().failed);
    return 0;
}
