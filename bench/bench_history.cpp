// The panel's history at its size: 250 boards, a relay change every second (somewhere among
// them) and every board's voltage once a minute, for 30 simulated days, in a real SQLite file
// through the history's own schema. Prints the time to fill it, the file's size, the time of the
// API's query for a week of one board (the answer's JSON included), and what the history costs
// the service's thread per change and per minute's voltage, with history on and off (the CPU
// share at a change a second follows). Asserts nothing.
//
//   bench_history [--boards N] [--days N] [--dir FOLDER]
#include "History.h"
#include "ProcessFigures.h"
#include "StateDb.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace
{

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

QString boardId(int n)
{
    return QStringLiteral("board_%1").arg(n, 3, 10, QLatin1Char('0'));
}

// Rows as the history writes them, in large transactions: the fill is the benchmark's set-up,
// not what the service does (it writes a few rows a second).
void fill(state::StateDb &db, int boards, int days, qint64 endMs)
{
    QSqlDatabase c = db.database();
    const qint64 start = endMs - days * kDayMs;
    QRandomGenerator random(29);
    std::vector<std::vector<bool>> relays(boards, std::vector<bool>(8, false));
    QSqlQuery change(c), volts(c);
    change.prepare(QStringLiteral(
        "INSERT INTO history_changes (time_ms, device, target, number, state, face, user, "
        "client, label) VALUES (?, ?, 'relay', ?, ?, ?, ?, ?, '')"));
    volts.prepare(
        QStringLiteral("INSERT INTO history_voltage (device, minute, volts) VALUES (?, ?, ?)"));
    QStringList ids;
    for (int b = 0; b < boards; ++b)
        ids.append(boardId(b));
    // The set-up waits for no disk: a crash of the benchmark loses nothing worth keeping.
    state::exec(c, QStringLiteral("PRAGMA synchronous = OFF"));
    c.transaction();
    qint64 inTransaction = 0;
    for (qint64 second = 0; second < days * 86400LL; ++second) {
        const qint64 at = start + second * 1000;
        const int b = int(random.bounded(boards));
        const int r = int(random.bounded(8));
        relays[b][r] = !relays[b][r];
        const bool web = random.bounded(3) == 0;
        state::exec(change, {at, ids[b], r + 1, relays[b][r] ? 1 : 0,
                             web ? QStringLiteral("web") : QStringLiteral("schedule"),
                             web ? QStringLiteral("alice") : QString(),
                             web ? QStringLiteral("192.168.1.20") : QString()});
        if (second % 60 == 0) {
            for (int v = 0; v < boards; ++v)
                state::exec(volts, {ids[v], at, 230.0 + double(random.bounded(40)) / 10});
            inTransaction += boards;
        }
        if (++inTransaction >= 200000) {
            c.commit();
            db.checkpoint(); // the WAL's pages into the file, so that it stays small
            c.transaction();
            inTransaction = 0;
        }
    }
    c.commit();
    // The newest change of each relay, as the service keeps it beside the rows.
    state::exec(c,
                QStringLiteral(
                    "INSERT OR REPLACE INTO history_last (time_ms, device, target, number, state, "
                    "face, user, client, label) SELECT time_ms, device, target, number, state, "
                    "face, user, client, label FROM history_changes WHERE id IN (SELECT MAX(id) "
                    "FROM history_changes GROUP BY device, target, number)"));
}

struct Spread {
    double median, p99, worst;
};

Spread spread(const std::vector<double> &v)
{
    const QList<double> values(v.cbegin(), v.cend());
    using benchsupport::percentile;
    return {percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0)};
}

// What observing a board's change and recording it costs the service's thread, with the
// history keeping `days` (0: off), per change; and per minute's voltage of every board.
std::pair<double, double> costs(const QString &path, int days, int boards)
{
    state::StateDb db(path, [](const QString &) {});
    if (!db.open()) return {-1, -1};
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    panel::History history([&now] { return now; }, days);
    history.keepIn(db);
    QList<QJsonObject> states;
    for (int b = 0; b < boards; ++b) {
        QJsonObject o{{QStringLiteral("relays"),
                       QJsonArray{false, false, false, false, false, false, false, false}},
                      {QStringLiteral("voltage"), 230},
                      {QStringLiteral("online"), true}};
        history.observe(boardId(b), o);
        states.append(o);
    }
    db.flush();
    const int changes = 5000;
    QRandomGenerator random(7);
    const double before = threadCpuMs();
    for (int i = 0; i < changes; ++i) {
        const int b = int(random.bounded(boards));
        QJsonArray relays = states[b].value(QStringLiteral("relays")).toArray();
        const int r = int(random.bounded(8));
        relays[r] = !relays[r].toBool();
        states[b].insert(QStringLiteral("relays"), relays);
        core::Command c;
        c.device = boardId(b);
        c.number = r + 1;
        c.action = relays[r].toBool() ? core::Action::On : core::Action::Off;
        c.who = {QStringLiteral("web"), QStringLiteral("alice"), QStringLiteral("127.0.0.1"), {}};
        history.noteCommand(c);
        history.noteEnded(c, {core::Reason::Confirmed, {}, true});
        now += 1000;
        history.observe(boardId(b), states[b]);
        db.flush(); // a change a second: each in a transaction of its own
    }
    const double perChange = (threadCpuMs() - before) / changes;
    const int minutes = 50;
    const double voltageBefore = threadCpuMs();
    for (int m = 0; m < minutes; ++m) {
        now += 60000;
        history.sampleVoltage();
        db.flush();
    }
    return {perChange, (threadCpuMs() - voltageBefore) / minutes};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as it comes
    QCommandLineParser parser;
    const QCommandLineOption boardsOption(QStringLiteral("boards"),
                                          QStringLiteral("Boards (default 250)."),
                                          QStringLiteral("N"), QStringLiteral("250"));
    const QCommandLineOption daysOption(QStringLiteral("days"),
                                        QStringLiteral("Days of history (default 30)."),
                                        QStringLiteral("N"), QStringLiteral("30"));
    const QCommandLineOption dirOption(
        QStringLiteral("dir"), QStringLiteral("Folder for the file."), QStringLiteral("FOLDER"));
    parser.addOptions({boardsOption, daysOption, dirOption});
    parser.process(app);
    const int boards = std::max(1, parser.value(boardsOption).toInt());
    const int days = std::max(7, parser.value(daysOption).toInt());
    QTemporaryDir temporary((parser.isSet(dirOption) ? parser.value(dirOption) : QDir::tempPath()) +
                            QStringLiteral("/bench-history-XXXXXX"));
    const QString path = temporary.filePath(QStringLiteral("state.db"));
    const qint64 end = QDateTime::currentMSecsSinceEpoch();

    {
        state::StateDb db(
            path, [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
        if (!db.open()) return 1;
        QElapsedTimer filling;
        filling.start();
        fill(db, boards, days, end);
        db.checkpoint();
        std::printf("history of %d boards, a relay change a second, voltage a minute, %d days: "
                    "%lld changes and %lld voltages written in %.1f s\n",
                    boards, days, days * 86400LL, days * 1440LL * boards,
                    double(filling.elapsed()) / 1000);
    }
    std::printf("database size: %.1f MB (%s)\n", double(QFileInfo(path).size()) / (1024 * 1024),
                qPrintable(path));

    {
        state::StateDb db(path, [](const QString &) {});
        if (!db.open()) return 1;
        panel::History history([end] { return end; }, days);
        QElapsedTimer taking;
        taking.start();
        const int last = history.keepIn(db);
        std::printf("start: the last change of %d relays taken in, %.0f ms\n", last,
                    double(taking.nsecsElapsed()) / 1e6);
        std::vector<double> ms;
        qint64 changes = 0, voltages = 0, bytes = 0;
        QRandomGenerator random(3);
        for (int i = 0; i < 60; ++i) {
            const QString id = boardId(int(random.bounded(boards)));
            QElapsedTimer t;
            t.start();
            const QJsonObject week = history.query(id, end - 7 * kDayMs, end);
            const QByteArray json = QJsonDocument(week).toJson(QJsonDocument::Compact);
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
            changes += week.value(u"changes").toArray().size();
            voltages += week.value(u"voltage").toArray().size();
            bytes += json.size();
        }
        const Spread s = spread(ms);
        std::printf("API query, a week of one board (%lld changes, %lld voltages, %.0f kB of JSON "
                    "each on average): median %.1f ms, p99 %.1f ms, worst %.1f ms (goal < 20 ms)\n",
                    changes / 60, voltages / 60, double(bytes) / 60 / 1024, s.median, s.p99,
                    s.worst);
    }

    for (const int keep : {days, 0}) {
        QTemporaryDir fresh(temporary.path() + QStringLiteral("/cost-XXXXXX"));
        const auto [perChange, perMinute] =
            costs(fresh.filePath(QStringLiteral("state.db")), keep, boards);
        // A change a second and the voltage once a minute: CPU share of one core.
        const double share = (perChange * 1 + perMinute / 60) / 1000 * 100;
        std::printf("history %s: %.3f ms of CPU per change (observe, record, its transaction), "
                    "%.2f ms per minute's voltage of %d boards: %.3f %% of a core at a change a "
                    "second\n",
                    keep ? "on " : "off", perChange, perMinute, boards, share);
    }
    return 0;
}
