// The state database: opening and checking the file, the migrations, and the write queue.
#include "StateDb.h"

#include "Migrations.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace state
{

struct Writer::Channel {
    QMutex mutex;
    StateDb *db = nullptr; // null once closed
    QList<Work> pending;
    bool flushPosted = false;
};

void Writer::write(Work work) const
{
    if (!m_channel) return;
    QMutexLocker lock(&m_channel->mutex);
    if (!m_channel->db) return;
    m_channel->pending.append(std::move(work));
    if (std::exchange(m_channel->flushPosted, true)) return;
    // The object outlives this call: its destructor closes the channel under the same lock.
    QMetaObject::invokeMethod(m_channel->db, &StateDb::flushSoon, Qt::QueuedConnection);
}

namespace
{
// The last failed statement's error on this thread, for the log line of a failed write.
thread_local QString t_lastError;
} // namespace

bool exec(QSqlQuery &query, const QVariantList &values)
{
    for (const QVariant &v : values) {
        // A null QString (a field nobody filled: a login's device) binds as NULL, which the
        // NOT NULL text columns refuse, and the whole batch with it: an empty text is ''.
        if (v.typeId() == QMetaType::QString && v.toString().isNull())
            query.addBindValue(QStringLiteral(""));
        else
            query.addBindValue(v);
    }
    if (query.exec()) return true;
    t_lastError = query.lastError().text();
    return false;
}

namespace
{
// The statements of the batch running on this thread, prepared once and kept by their text (the
// writes repeat a handful of statements many times a second, and preparing one costs more than
// running it); null outside a batch.
thread_local QHash<QString, QSqlQuery> *t_statements = nullptr;
} // namespace

bool exec(QSqlDatabase &db, const QString &sql, const QVariantList &values)
{
    QSqlQuery *kept = nullptr;
    if (t_statements) {
        if (const auto it = t_statements->find(sql); it != t_statements->end()) kept = &*it;
    }
    if (!kept) {
        QSqlQuery query(db);
        if (!query.prepare(sql)) {
            t_lastError = query.lastError().text();
            return false;
        }
        if (!t_statements) return exec(query, values); // outside a write: for this once
        kept = &*t_statements->insert(sql, std::move(query));
    }
    const bool ok = exec(*kept, values); // exec() starts the binding over at the first value
    kept->finish();                      // kept prepared, its values bound anew next time
    return ok;
}

namespace
{

QString errorOf(const QSqlQuery &query)
{
    return query.lastError().text();
}

// One value of a PRAGMA, or an empty string with *why set.
QString pragma(QSqlDatabase &db, const QString &statement, QString *why)
{
    QSqlQuery query(db);
    if (!query.exec(statement) || !query.next()) {
        *why = errorOf(query);
        if (why->isEmpty()) *why = QStringLiteral("%1 gave no answer").arg(statement);
        return {};
    }
    return query.value(0).toString();
}

} // namespace

StateDb::StateDb(QString path, Log log, QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_log(std::move(log)),
      m_connection(QStringLiteral("quessa-state-%1").arg(quintptr(this), 0, 16)),
      m_channel(std::make_shared<Writer::Channel>()), m_flushTimer(new QTimer(this)),
      m_checkpointTimer(new QTimer(this))
{
    m_flushTimer->setSingleShot(true);
    connect(m_flushTimer, &QTimer::timeout, this, &StateDb::flush);
    m_sinceFlush.start();
    m_checkpointTimer->setSingleShot(true);
    m_checkpointTimer->setInterval(kCheckpointEvery);
    connect(m_checkpointTimer, &QTimer::timeout, this, &StateDb::checkpoint);
}

StateDb::~StateDb()
{
    {
        QMutexLocker lock(&m_channel->mutex);
        m_channel->db = nullptr; // writes handed in from now on are dropped
    }
    if (m_open) {
        flush();
        m_open = false; // closing the last connection checkpoints the WAL into the file
    }
    m_statements.clear(); // before the connection they were prepared on goes
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool StateDb::open()
{
    QString why;
    if (openFile(&why)) {
        m_open = true;
        QMutexLocker lock(&m_channel->mutex);
        m_channel->db = this;
        return true;
    }
    if (QSqlDatabase::contains(m_connection)) QSqlDatabase::removeDatabase(m_connection);
    if (m_log) {
        m_log(QStringLiteral("state: cannot use %1: %2; the file is left as it is, and sessions "
                             "and the audit are kept in memory only until the service restarts")
                  .arg(m_path, why));
    }
    return false;
}

bool StateDb::openFile(QString *why)
{
    const QFileInfo info(m_path);
    if (!QDir().mkpath(info.absolutePath())) {
        *why = QStringLiteral("cannot make the folder %1").arg(info.absolutePath());
        return false;
    }
    // Made 0600 before SQLite writes to it; SQLite gives its -wal and -shm files the same mode.
    const QByteArray native = QFile::encodeName(m_path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const bool modeSet = ::fchmod(fd, 0600) == 0;
    const int modeError = errno;
    ::close(fd);
    if (!modeSet) {
        *why = QString::fromLocal8Bit(std::strerror(modeError));
        return false;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *why = QStringLiteral("Qt SQL has no SQLite driver (package libqt6sql6-sqlite)");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(m_path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000"));
    if (!db.open()) {
        *why = db.lastError().text();
        return false;
    }
    // A file that is no database, or a damaged one, shows here.
    const QString check = pragma(db, QStringLiteral("PRAGMA quick_check"), why);
    if (check != QLatin1String("ok")) {
        if (why->isEmpty()) *why = QStringLiteral("damaged (%1)").arg(check);
    } else if (pragma(db, QStringLiteral("PRAGMA journal_mode = WAL"), why) !=
               QLatin1String("wal")) {
        if (why->isEmpty()) *why = QStringLiteral("cannot switch to WAL");
    } else {
        // In WAL, NORMAL loses nothing on a crash of the service; a power cut may lose the last
        // transactions, never the file. The checkpoints are ours (checkpoint()).
        exec(db, QStringLiteral("PRAGMA synchronous = NORMAL"));
        exec(db, QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
        // After a burst, the WAL file is cut back to this once a checkpoint has copied it all.
        exec(db, QStringLiteral("PRAGMA journal_size_limit = 16777216"));
        if (migrate(db, why)) return true;
    }
    db.close();
    return false;
}

bool StateDb::migrate(QSqlDatabase &db, QString *why)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"))) {
        *why = errorOf(query);
        return false;
    }
    if (!query.exec(QStringLiteral("SELECT max(version) FROM schema_version")) || !query.next()) {
        *why = errorOf(query);
        return false;
    }
    const int version = query.value(0).toInt(); // NULL: a new file, version 0
    if (version > latestVersion()) {
        *why = QStringLiteral("its schema version %1 is newer than this program's %2 (made by a "
                              "later release)")
                   .arg(version)
                   .arg(latestVersion());
        return false;
    }
    for (const Migration &step : migrations()) {
        if (step.version <= version) continue;
        bool ok = db.transaction();
        for (const char *sql : step.sql) {
            if (!ok) break;
            ok = query.exec(QString::fromLatin1(sql));
        }
        if (ok) ok = exec(db, QStringLiteral("DELETE FROM schema_version"));
        if (ok)
            ok = exec(db, QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"),
                      {step.version});
        if (ok) ok = db.commit();
        if (!ok) {
            *why = QStringLiteral("migration to version %1 (%2): %3")
                       .arg(step.version)
                       .arg(QLatin1String(step.what),
                            query.lastError().isValid() ? errorOf(query) : db.lastError().text());
            db.rollback();
            return false;
        }
    }
    return true;
}

QSqlDatabase StateDb::database() const
{
    return QSqlDatabase::database(m_connection, false);
}

Writer StateDb::writer() const
{
    return Writer(m_channel);
}

bool StateDb::runBatch(const QList<Work> &batch)
{
    QSqlDatabase db = database();
    t_lastError.clear();
    t_statements = &m_statements;
    const auto outside = qScopeGuard([] { t_statements = nullptr; });
    if (!db.transaction()) {
        t_lastError = db.lastError().text();
        return false;
    }
    for (const Work &work : batch) {
        if (!work(db)) {
            db.rollback();
            return false;
        }
    }
    if (db.commit()) return true;
    t_lastError = db.lastError().text();
    db.rollback();
    return false;
}

void StateDb::flushSoon()
{
    if (m_flushTimer->isActive()) return;
    const auto since = std::chrono::milliseconds(m_sinceFlush.elapsed());
    if (since >= kGatherFor)
        flush();
    else
        m_flushTimer->start(kGatherFor - since);
}

void StateDb::flush()
{
    m_flushTimer->stop();
    m_sinceFlush.restart();
    QList<Work> batch;
    {
        QMutexLocker lock(&m_channel->mutex);
        batch.swap(m_channel->pending);
        m_channel->flushPosted = false;
    }
    if (batch.isEmpty() || !m_open) return;
    QElapsedTimer timer;
    timer.start();
    m_figures.writes += batch.size();
    ++m_figures.transactions;
    bool ok = runBatch(batch);
    if (!ok && batch.size() > 1) {
        // One write that cannot be made takes none of the others with it.
        ok = true;
        for (const Work &work : batch) {
            ++m_figures.transactions;
            if (!runBatch({work})) {
                ok = false;
                ++m_figures.failed;
            }
        }
    } else if (!ok) {
        ++m_figures.failed;
    }
    reportWrite(ok, ok ? QString() : t_lastError);
    m_figures.time += std::chrono::nanoseconds(timer.nsecsElapsed());
    if (!m_checkpointTimer->isActive()) m_checkpointTimer->start();
}

void StateDb::checkpoint()
{
    if (!m_open) return;
    QElapsedTimer timer;
    timer.start();
    QSqlDatabase db = database();
    // PASSIVE: never waits for a reader; what it cannot copy now goes at the next one.
    exec(db, QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
    ++m_figures.checkpoints;
    m_figures.checkpointTime += std::chrono::nanoseconds(timer.nsecsElapsed());
}

void StateDb::reportWrite(bool ok, const QString &error)
{
    // Once when writes begin to fail (a full disk fails every one), once when they work again.
    if (ok == !m_failing) return;
    m_failing = !ok;
    if (!m_log) return;
    m_log(ok ? QStringLiteral("state: writes to %1 work again").arg(m_path)
             : QStringLiteral("state: a write to %1 failed: %2; the service goes on, and what "
                              "was not written is kept in memory only (logged once until writes "
                              "work again)")
                   .arg(m_path, error.isEmpty() ? QStringLiteral("unknown error") : error));
}

} // namespace state
