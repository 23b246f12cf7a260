// The service's state in one SQLite file, through Qt SQL, in its state folder: WAL, a schema
// version and ordered migrations (Migrations.cpp), mode 0600, every write in a transaction.
//
// The connection belongs to the thread that made the object (the service's Qt thread): reads
// run there, at the start. Writes are handed in from any thread through a Writer and run there
// on the next turn of its event loop, all those handed in meanwhile in one transaction. A
// caller never waits for the disk: a failed write (a full disk) is logged once and costs the
// caller nothing. A file that cannot be opened, is damaged or is of a newer schema is reported
// in one line and left as it is; its tenants then keep their state in memory only.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace state
{

using Log = std::function<void(const QString &line)>;
// One write's statements on the connection; false when one failed (the transaction it is in is
// rolled back, and it is tried again alone).
using Work = std::function<bool(QSqlDatabase &db)>;

// Runs one statement with its values bound in order; false (nothing thrown) when it failed.
// Inside a write (Work) the statement is prepared once and kept for the next writes.
bool exec(QSqlDatabase &db, const QString &sql, const QVariantList &values = {});
bool exec(QSqlQuery &query, const QVariantList &values = {});

// Hands writes to the database from any thread. One made before the database opened, or used
// after it closed, drops them.
class Writer
{
  public:
    Writer() = default;
    void write(Work work) const;
    explicit operator bool() const { return bool(m_channel); }

    struct Channel;

  private:
    friend class StateDb;
    explicit Writer(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}
    std::shared_ptr<Channel> m_channel;
};

class StateDb : public QObject
{
    Q_OBJECT

  public:
    static constexpr char kFileName[] = "state.db";

    StateDb(QString path, Log log, QObject *parent = nullptr);
    ~StateDb() override; // runs the writes still waiting, then closes

    // Creates the file (0600) and its folder if missing, checks it, switches to WAL and brings
    // the schema up to date. False with one line logged: the database stays closed.
    bool open();
    bool isOpen() const { return m_open; }
    const QString &path() const { return m_path; }
    // The connection, on the owning thread, once open.
    QSqlDatabase database() const;
    Writer writer() const;

    // Runs the writes handed in so far, now. Owning thread.
    void flush();
    // Writes go in one transaction at the next turn of the event loop, or, within kGatherFor of
    // the last one, together at its end: a burst of commands costs a few commits a second rather
    // than one each, and a write waits at most that long (a commit is not synced to the disk
    // either: the WAL runs with synchronous = NORMAL).
    static constexpr std::chrono::milliseconds kGatherFor{1000};
    // Copies the WAL's pages into the file (the one step that waits for the disk). Runs on its
    // own kCheckpointEvery after a write, and at the close, rather than inside a command's write
    // whenever the WAL reaches SQLite's page count. Owning thread.
    void checkpoint();
    static constexpr std::chrono::seconds kCheckpointEvery{10};

    // What the writes have cost so far, for the benchmark and the log.
    struct Figures {
        qint64 writes = 0;
        qint64 transactions = 0;
        qint64 failed = 0;
        std::chrono::nanoseconds time{0};
        qint64 checkpoints = 0;
        std::chrono::nanoseconds checkpointTime{0};
    };
    Figures figures() const { return m_figures; }

  private:
    bool openFile(QString *why);
    bool migrate(QSqlDatabase &db, QString *why);
    friend class Writer;
    bool runBatch(const QList<Work> &batch);
    void flushSoon();
    void reportWrite(bool ok, const QString &error);

    const QString m_path;
    const Log m_log;
    const QString m_connection; // Qt SQL's name for this object's connection
    std::shared_ptr<Writer::Channel> m_channel;
    bool m_open = false;
    bool m_failing = false; // a write failed and nothing has succeeded since
    QTimer *m_flushTimer;
    QElapsedTimer m_sinceFlush;
    QTimer *m_checkpointTimer;
    Figures m_figures;
    QHash<QString, QSqlQuery> m_statements; // the writes' statements, prepared once (exec)
};

} // namespace state
