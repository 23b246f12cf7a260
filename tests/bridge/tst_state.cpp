// The state database as a real SQLite file: sessions and the audit kept across a "restart" (a
// new store and a new connection on the same file), their bounds, the file's mode, and files
// that cannot be used (garbage, truncated, of a newer schema, no folder to be had), each left
// as it was and reported in one line; a full database loses nothing the service does.
#include "AuditLog.h"
#include "SessionStore.h"
#include "StateDb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace auth;
using namespace std::chrono_literals;

namespace
{

// The database at path with its log lines kept; writes reach the file at flush().
struct Opened {
    explicit Opened(const QString &path)
        : db(path, [this](const QString &line) { log.append(line); })
    {
    }
    QStringList log;
    state::StateDb db;
};

// The tables the tests count, each with its own fixed statement: a table's name is no value a
// query can bind.
enum class Table { Sessions, Audit };

qint64 rowCount(state::StateDb &db, Table table)
{
    QSqlQuery q(db.database());
    q.prepare(table == Table::Sessions ? QStringLiteral("SELECT count(*) FROM sessions")
                                       : QStringLiteral("SELECT count(*) FROM audit"));
    if (!q.exec() || !q.next()) return -1;
    return q.value(0).toLongLong();
}

AuditEntry entry(int n, const QDateTime &time)
{
    return {time,
            QStringLiteral("alice (operator)"),
            QStringLiteral("127.0.0.1"),
            QStringLiteral("hall"),
            QStringLiteral("relay %1 on").arg(n),
            QStringLiteral("200")};
}

} // namespace

class tst_state : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void sessionsOutliveARestart();
    void expiryCountsOnAcrossARestart_data();
    void expiryCountsOnAcrossARestart();
    void auditKeptAndBounded();
    void fileIsPrivate();
    void unusableFiles_data();
    void unusableFiles();
    void fullDatabaseLosesNoCommand();

  private:
    QString path() const { return dir.filePath(QStringLiteral("state/state.db")); }
    QTemporaryDir dir;
};

void tst_state::init()
{
    QVERIFY(dir.isValid());
    QDir(dir.filePath(QStringLiteral("state"))).removeRecursively();
    QFile::remove(dir.filePath(QStringLiteral("state")));
}

// What a page holds (its cookie's token and its CSRF token) still works after a restart; a
// logout, a removed user and a session pushed out by the bound per user stay ended.
void tst_state::sessionsOutliveARestart()
{
    NewSession kept, loggedOut, removed, first;
    QList<NewSession> carol;
    qint64 wall = 1'000'000'000'000;
    const auto wallClock = [&] { return wall; };
    {
        Opened o(path());
        QVERIFY(o.db.open());
        SessionStore store;
        QCOMPARE(store.keepIn(o.db, 0ms, wallClock), 0);
        kept = store.create(QStringLiteral("alice"), 7, 0ms);
        loggedOut = store.create(QStringLiteral("alice"), 7, 0ms);
        removed = store.create(QStringLiteral("bob"), 8, 0ms);
        for (int i = 0; i < store.limits().perUser + 1; ++i)
            carol.append(store.create(QStringLiteral("carol"), 9, Millis(i + 1)));
        QVERIFY(store.end(loggedOut.token));
        QCOMPARE(store.endUser(QStringLiteral("bob")), 1);
        o.db.flush();
        QCOMPARE(rowCount(o.db, Table::Sessions), 1 + store.limits().perUser);
        QVERIFY(o.log.isEmpty());
    }
    wall += 60'000; // a minute later, on another boot: the store's own clock starts again
    Opened o(path());
    QVERIFY(o.db.open());
    SessionStore store;
    QCOMPARE(store.keepIn(o.db, 5ms, wallClock), 1 + store.limits().perUser);
    const auto info = store.use(kept.token, 6ms);
    QVERIFY(info);
    QCOMPARE(info->user, QStringLiteral("alice"));
    QCOMPARE(info->stamp, quint64(7));
    QCOMPARE(info->csrf, kept.csrf);
    QVERIFY(!store.use(loggedOut.token, 6ms));
    QVERIFY(!store.use(removed.token, 6ms));
    QVERIFY(!store.use(carol.first().token, 6ms)); // the oldest of eleven went at the bound
    QVERIFY(store.use(carol.last().token, 6ms));
    // The bound holds on with the sessions taken in: one more login pushes one out.
    store.create(QStringLiteral("carol"), 9, 7ms);
    o.db.flush();
    QCOMPARE(rowCount(o.db, Table::Sessions), 1 + store.limits().perUser);
    // The table has only digests: no token a page holds is in the file.
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    QFile wal(path() + QStringLiteral("-wal"));
    if (wal.open(QIODevice::ReadOnly)) bytes += wal.readAll();
    QVERIFY(bytes.contains(kept.csrf));
    QVERIFY(!bytes.contains(kept.token));
}

// Idle time and lifetime count on while the service is down, by the wall clock; a wall clock
// set back counts as no time gone.
void tst_state::expiryCountsOnAcrossARestart_data()
{
    QTest::addColumn<qint64>("lastUseAfterMs"); // after the login, before the restart
    QTest::addColumn<qint64>("downMs");         // from the last use to the restart
    QTest::addColumn<bool>("alive");
    const qint64 h = 3600'000;
    QTest::newRow("idle just short") << 0LL << 12 * h - 120'000 << true;
    QTest::newRow("idle over") << 0LL << 12 * h << false;
    QTest::newRow("used late, idle short") << 30 * h << 11 * h << true;
    QTest::newRow("lifetime just short") << 160 * h << 7 * h << true;
    QTest::newRow("lifetime over") << 160 * h << 8 * h << false;
    QTest::newRow("clock set back") << 0LL << -48 * h << true;
}

void tst_state::expiryCountsOnAcrossARestart()
{
    QFETCH(qint64, lastUseAfterMs);
    QFETCH(qint64, downMs);
    QFETCH(bool, alive);
    const qint64 login = 1'700'000'000'000;
    qint64 wall = login;
    const auto wallClock = [&] { return wall; };
    NewSession s;
    {
        Opened o(path());
        QVERIFY(o.db.open());
        SessionStore store;
        store.keepIn(o.db, 0ms, wallClock);
        s = store.create(QStringLiteral("alice"), 1, 0ms);
        // Used every 11 hours up to lastUseAfterMs: alive throughout.
        for (qint64 t = 0; t <= lastUseAfterMs; t += 11 * 3600'000) {
            wall = login + t;
            QVERIFY(store.use(s.token, Millis(t)));
        }
        if (lastUseAfterMs > 0) {
            wall = login + lastUseAfterMs;
            QVERIFY(store.use(s.token, Millis(lastUseAfterMs)));
        }
        o.db.flush();
    }
    wall = login + lastUseAfterMs + downMs;
    Opened o(path());
    QVERIFY(o.db.open());
    SessionStore store;
    QCOMPARE(store.keepIn(o.db, 3ms, wallClock), int(alive));
    QCOMPARE(bool(store.use(s.token, 4ms)), alive);
    o.db.flush();
    QCOMPARE(rowCount(o.db, Table::Sessions), qint64(alive)); // an ended one is gone
}

// The audit comes back after a restart, page by page, newest first, and the table keeps the
// last kKeptRows entries and none older than kKeptDays.
void tst_state::auditKeptAndBounded()
{
    const QDateTime start =
        QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    const int total = AuditLog::kKeptRows + 50;
    QStringList lines;
    {
        Opened o(path());
        QVERIFY(o.db.open());
        AuditLog audit([&](const QString &line) { lines.append(line); });
        QCOMPARE(audit.keepIn(o.db), 0);
        for (int n = 1; n <= total; ++n) {
            AuditEntry e = entry(n, start.addSecs(n));
            e.refused = n == total;
            if (e.refused) e.device = QString(); // a failed login names no device
            audit.record(e);
        }
        o.db.flush();
        QCOMPARE(rowCount(o.db, Table::Audit), qint64(AuditLog::kKeptRows));
    }
    QCOMPARE(lines.size(), total); // the journal's line for each, as before
    {
        Opened o(path());
        QVERIFY(o.db.open());
        AuditLog audit({});
        QCOMPARE(audit.keepIn(o.db), AuditLog::kKeptRows);
        QVERIFY(audit.entries().isEmpty()); // read from the file, not kept in memory
        // Page by page, newest first, back to the oldest the table keeps.
        QList<AuditEntry> all;
        std::optional<qint64> before;
        int pages = 0;
        do {
            const AuditPage page = audit.page(before, AuditLog::kPageMax);
            QVERIFY(!page.entries.isEmpty());
            all += page.entries;
            before = page.nextBefore;
            QVERIFY(++pages <= AuditLog::kKeptRows / AuditLog::kPageMax);
        } while (before);
        QCOMPARE(all.size(), AuditLog::kKeptRows);
        QCOMPARE(all.constFirst().what, QStringLiteral("relay %1 on").arg(total));
        QCOMPARE(all.constFirst().time, start.addSecs(total));
        QVERIFY(all.constFirst().refused);
        QCOMPARE(all.constFirst().device, QString());
        QVERIFY(!all[1].refused);
        QCOMPARE(all.constLast().what, QStringLiteral("relay 51 on"));
        for (int i = 1; i < all.size(); ++i)
            QVERIFY(all[i].id < all[i - 1].id);
        QSqlQuery q(o.db.database());
        QVERIFY(q.exec(QStringLiteral("SELECT min(what) FROM audit WHERE what = 'relay 51 on' "
                                      "OR what = 'relay 50 on'")) &&
                q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("relay 51 on")); // the 50 oldest went
        // A new entry after the days the table keeps takes every older one with it.
        audit.record(entry(0, start.addDays(AuditLog::kKeptDays).addSecs(total + 1)));
        o.db.flush();
        QCOMPARE(rowCount(o.db, Table::Audit), 1);
        const AuditPage page = audit.page({}, AuditLog::kPageMax);
        QCOMPARE(page.entries.size(), 1);
        QCOMPARE(page.entries.first().id, all.constFirst().id + 1); // IDs go on, never reused
        QCOMPARE(QByteArray(audit.toJson()).count("\"time\""), 1);
    }
}

void tst_state::fileIsPrivate()
{
    Opened o(path());
    QVERIFY(o.db.open());
    AuditLog audit({});
    audit.keepIn(o.db);
    audit.record(entry(1, {}));
    o.db.flush();
    for (const QString &file : {path(), path() + QStringLiteral("-wal")}) {
        struct stat st {
        };
        QVERIFY2(::stat(QFile::encodeName(file).constData(), &st) == 0, qPrintable(file));
        QCOMPARE(st.st_mode & 0777, 0600u);
    }
}

// A file the service cannot use: one line names it and why, it is left byte for byte as it
// was, and the stores go on in memory.
void tst_state::unusableFiles_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("why"); // in the log line
    QTest::newRow("garbage") << "garbage"
                             << "not a database";
    QTest::newRow("truncated") << "truncated"
                               << "malformed";
    QTest::newRow("newer schema") << "future"
                                  << "schema version 99 is newer than this program's";
    QTest::newRow("no folder to be had") << "folder is a file"
                                         << "cannot make the folder";
}

void tst_state::unusableFiles()
{
    QFETCH(QString, damage);
    QFETCH(QString, why);
    QDir().mkpath(QFileInfo(path()).absolutePath());
    if (damage == QLatin1String("garbage")) {
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray bytes;
        for (int i = 0; i < 8192; ++i)
            bytes.append(char((i * 7919) >> 3));
        f.write(bytes);
    } else if (damage == QLatin1String("truncated") || damage == QLatin1String("future")) {
        {
            Opened o(path());
            QVERIFY(o.db.open());
            AuditLog audit({});
            audit.keepIn(o.db);
            for (int n = 0; n < 2000; ++n)
                audit.record(entry(n, {}));
            if (damage == QLatin1String("future")) {
                o.db.writer().write([](QSqlDatabase &db) {
                    return state::exec(db,
                                       QStringLiteral("UPDATE schema_version SET version = 99"));
                });
            }
            o.db.flush();
        }
        if (damage == QLatin1String("truncated")) {
            QFile f(path());
            QVERIFY(f.size() > 64 * 1024);
            QVERIFY(f.resize(f.size() / 2));
        }
    } else {
        QDir(dir.filePath(QStringLiteral("state"))).removeRecursively();
        QFile f(dir.filePath(QStringLiteral("state")));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString target =
        QFileInfo(path()).isFile() ? path() : dir.filePath(QStringLiteral("state"));
    QFile before(target);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray bytes = before.readAll();
    before.close();

    {
        Opened o(path());
        QVERIFY(!o.db.open());
        QCOMPARE(o.log.size(), 1);
        QVERIFY2(o.log.first().startsWith(QStringLiteral("state: cannot use ") + path()),
                 qPrintable(o.log.first()));
        QVERIFY2(o.log.first().contains(why), qPrintable(o.log.first()));
        // Without it, the stores work as they always did, in memory.
        SessionStore store;
        const NewSession s = store.create(QStringLiteral("alice"), 1, 0ms);
        QVERIFY(store.use(s.token, 1ms));
        o.db.writer().write([](QSqlDatabase &) { return false; }); // dropped, never run
        o.db.flush();
        QVERIFY(o.log.size() == 1);
    }
    QFile after(target);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), bytes);
}

// A database that cannot grow (as on a full disk): every command's audit line and its place in
// memory are there; the failure is logged once, and once more when writes work again.
void tst_state::fullDatabaseLosesNoCommand()
{
    Opened o(path());
    QVERIFY(o.db.open());
    QStringList lines;
    AuditLog audit([&](const QString &line) { lines.append(line); });
    audit.keepIn(o.db);
    QSqlQuery q(o.db.database());
    QVERIFY(q.exec(QStringLiteral("PRAGMA page_count")) && q.next());
    const int pages = q.value(0).toInt();
    QVERIFY(q.exec(QStringLiteral("PRAGMA max_page_count = %1").arg(pages)));
    for (int n = 0; n < 300; ++n) {
        audit.record(entry(n, {}));
        if (n % 10 == 0) o.db.flush();
    }
    o.db.flush();
    QCOMPARE(lines.size(), 300);
    // Those the file could not take are read from memory in their places.
    const AuditPage page = audit.page({}, AuditLog::kPageMax);
    QCOMPARE(page.entries.size(), 300);
    for (int n = 0; n < 300; ++n)
        QCOMPARE(page.entries[n].what, QStringLiteral("relay %1 on").arg(299 - n));
    QCOMPARE(o.log.size(), 1);
    QVERIFY2(o.log.first().contains(QStringLiteral("full")), qPrintable(o.log.first()));
    QVERIFY(o.db.figures().failed > 0);
    QVERIFY(q.exec(QStringLiteral("PRAGMA max_page_count = 1000000")));
    audit.record(entry(300, {}));
    o.db.flush();
    QCOMPARE(o.log.size(), 2);
    QVERIFY2(o.log.last().contains(QStringLiteral("work again")), qPrintable(o.log.last()));
}

QTEST_GUILESS_MAIN(tst_state)
#include "tst_state.moc"
