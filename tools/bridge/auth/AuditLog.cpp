// Audit lines, and the pages of GET /api/audit from the state database or memory.
#include "AuditLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSet>
#include <QSqlQuery>

#include <algorithm>
#include <limits>

namespace auth
{
namespace
{

// Control characters, line and paragraph separators, marks that change the writing direction, and
// the byte order mark: each could split an audit line or make it look different from what it
// holds.
bool needsEscape(char32_t c)
{
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x200e && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

QString cut(const QString &text)
{
    if (text.size() <= AuditLog::kMaxFieldLength) return text;
    qsizetype n = AuditLog::kMaxFieldLength;
    // If the last unit kept is the first half of a surrogate pair, the cut moves back by one. The
    // dots come on top of the limit.
    if (text[n - 1].isHighSurrogate()) --n; // never half a character
    return text.left(n) + QStringLiteral("...");
}

} // namespace

AuditLog::AuditLog(Sink sink, int capacity) : m_sink(std::move(sink)), m_capacity(capacity) {}

// Moves the log from memory alone to the database, and returns how many rows were there already.
// The log keeps a pointer to db, so db must outlive its use here.
int AuditLog::keepIn(state::StateDb &db)
{
    QSqlQuery rows(db.database());
    qint64 count = 0;
    qint64 last = 0;
    if (rows.exec(QStringLiteral("SELECT count(*), coalesce(max(id), 0) FROM audit")) &&
        rows.next()) {
        count = rows.value(0).toLongLong();
        last = rows.value(1).toLongLong();
    }
    // Entries recorded before (none in the service: it keeps in before it serves) follow those
    // of the database.
    QList<AuditEntry> before;
    {
        QMutexLocker lock(&m_mutex);
        m_db = &db;
        m_writer = db.writer();
        // Taken out of memory because keep() appends each entry there again under a new ID: if the
        // highest ID in the table is 41, the first of them becomes 42.
        before.swap(m_memory);
        m_lastId = last;
    }
    QMutexLocker lock(&m_mutex);
    for (AuditEntry &entry : before)
        keep(std::move(entry));
    return int(count);
}

QString AuditLog::escaped(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // A whole pair is copied as it is and both halves are passed over, so that neither is
        // taken for a lone one below.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += text[i];
            out += text[i + 1];
            ++i;
            continue;
        }
        if (QChar::isSurrogate(c)) c = 0xfffd; // a lone half cannot be written as UTF-8
        if (c == u'"' || c == u'\\') {
            out += u'\\';
            out += QChar(c);
        } else if (needsEscape(c)) {
            // Four hex digits are enough, as every character needsEscape() picks is below 0x10000:
            // the escape character 0x1b is written with the digits 001b.
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        } else {
            out += QChar(c);
        }
    }
    return out;
}

QString AuditLog::line(const AuditEntry &e)
{
    // Quotes and backslashes inside a value are escaped, so a value cannot end its field early and
    // pass for another one.
    auto field = [](const char *name, const QString &value) {
        return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name), escaped(value));
    };
    return QStringLiteral("audit time=%1").arg(e.time.toString(Qt::ISODateWithMs)) +
           field("user", e.user) + field("client", e.client) + field("device", e.device) +
           field("what", e.what) + field("result", e.result) +
           (e.refused ? QStringLiteral(" refused") : QString());
}

void AuditLog::record(AuditEntry entry)
{
    // An entry without a time gets the present one. All times are turned to UTC, so the log line,
    // the table and the JSON agree.
    if (!entry.time.isValid()) entry.time = QDateTime::currentDateTimeUtc();
    entry.time = entry.time.toUTC();
    // Cut before both uses, so the line and the stored entry hold the same text.
    for (QString *s : {&entry.user, &entry.client, &entry.device, &entry.what, &entry.result})
        *s = cut(*s);
    QMutexLocker lock(&m_mutex); // the log's lines in the order of their IDs
    // The sink runs with the mutex held, so a slow one holds up other threads that record or read
    // entries.
    if (m_sink) m_sink(line(entry));
    keep(std::move(entry));
}

// The caller must hold m_mutex: the ID, the place in memory and the queued write have to follow
// the same order.
void AuditLog::keep(AuditEntry entry)
{
    entry.id = ++m_lastId;
    const qint64 ms = entry.time.toMSecsSinceEpoch();
    // The row is copied out before the entry is moved into memory below.
    const QVariantList row{entry.id,     ms,         entry.user,   entry.client,
                           entry.device, entry.what, entry.result, entry.refused};
    const qint64 id = entry.id;
    m_memory.append(std::move(entry));
    if (m_memory.size() > m_capacity) m_memory.removeFirst();
    // Without a database, memory is the only store, and it holds no more than the capacity.
    if (!m_writer) return;
    // Bounded by count and by age, both against the new entry, so the table's size holds
    // whatever the rate of commands and the clock.
    m_writer.write([row, id, ms](QSqlDatabase &db) {
        // Each step runs only if the one before succeeded, so a failed insert deletes nothing.
        // With a bound of 1000 rows, entry 1500 removes IDs up to 500 and leaves 501 to 1500.
        return state::exec(db,
                           QStringLiteral("INSERT INTO audit (id, time_ms, user, client, device, "
                                          "what, result, refused) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                           row) &&
               state::exec(db, QStringLiteral("DELETE FROM audit WHERE id <= ?"),
                           {id - kKeptRows}) &&
               state::exec(db, QStringLiteral("DELETE FROM audit WHERE time_ms < ?"),
                           {ms - qint64(kKeptDays) * 24 * 3600 * 1000});
    });
}

QList<AuditEntry> AuditLog::entries() const
{
    QMutexLocker lock(&m_mutex);
    // A copy of what is in memory alone: entries that page() found in the database are no longer
    // among them.
    return m_memory;
}

AuditPage AuditLog::page(std::optional<qint64> before, int limit) const
{
    // A limit of zero or less becomes 1, so a page that is cut below always has a last entry.
    limit = std::clamp(limit, 1, kPageMax);
    // Without a starting point every ID qualifies. The bound itself is excluded, so the entry that
    // ended one page is not repeated on the next.
    const qint64 below = before.value_or(std::numeric_limits<qint64>::max());
    QList<AuditEntry> found; // newest first
    // Held to the end, as this const method also removes entries from memory.
    QMutexLocker lock(&m_mutex);
    if (m_db) {
        QSqlDatabase db = m_db->database();
        QSqlQuery rows(db);
        rows.setForwardOnly(true);
        // One more than asked: whether an older page follows.
        if (rows.prepare(QStringLiteral("SELECT id, time_ms, user, client, device, what, result, "
                                        "refused FROM audit WHERE id < ? ORDER BY id DESC "
                                        "LIMIT ?")) &&
            state::exec(rows, {below, limit + 1})) {
            while (rows.next()) {
                AuditEntry e{QDateTime::fromMSecsSinceEpoch(rows.value(1).toLongLong(), Qt::UTC),
                             rows.value(2).toString(),
                             rows.value(3).toString(),
                             rows.value(4).toString(),
                             rows.value(5).toString(),
                             rows.value(6).toString(),
                             rows.value(7).toBool(),
                             rows.value(0).toLongLong()};
                found.append(std::move(e));
            }
        }
        // What the database holds leaves memory; what it could not write stays there and is
        // shown in its place.
        if (!m_memory.isEmpty()) {
            // Memory is in ascending order of ID, so its first entry gives the lowest ID to look
            // for, and the rest of the table need not be read.
            QSqlQuery held(db);
            QSet<qint64> written;
            if (held.prepare(QStringLiteral("SELECT id FROM audit WHERE id >= ?")) &&
                state::exec(held, {m_memory.constFirst().id})) {
                while (held.next())
                    written.insert(held.value(0).toLongLong());
            }
            m_memory.removeIf([&](const AuditEntry &e) { return written.contains(e.id); });
        }
    }
    for (auto it = m_memory.crbegin(); it != m_memory.crend(); ++it)
        if (it->id < below) found.append(*it);
    // An entry that could not be written may belong between two rows of the table, so appending
    // those from memory is not enough to keep the order.
    std::sort(found.begin(), found.end(),
              [](const AuditEntry &a, const AuditEntry &b) { return a.id > b.id; });
    AuditPage page;
    // With a limit of 2 and the IDs 9, 8 and 7 found, the page holds 9 and 8 and nextBefore is 8;
    // asking with before = 8 then starts at 7.
    if (found.size() > limit) {
        found.resize(limit);
        page.nextBefore = found.constLast().id;
    }
    page.entries = std::move(found);
    return page;
}

QByteArray AuditLog::toJson(const AuditPage &page)
{
    QJsonArray list;
    for (const AuditEntry &e : page.entries) {
        list.append(QJsonObject{{QStringLiteral("id"), e.id},
                                {QStringLiteral("time"), e.time.toString(Qt::ISODateWithMs)},
                                {QStringLiteral("user"), e.user},
                                {QStringLiteral("client"), e.client},
                                {QStringLiteral("device"), e.device},
                                {QStringLiteral("what"), e.what},
                                {QStringLiteral("result"), e.result},
                                {QStringLiteral("refused"), e.refused}});
    }
    // next_before is null when no older entry follows, which tells the reader to stop asking.
    return QJsonDocument(
               QJsonObject{{QStringLiteral("entries"), list},
                           {QStringLiteral("next_before"),
                            page.nextBefore ? QJsonValue(*page.nextBefore) : QJsonValue()}})
        .toJson(QJsonDocument::Compact);
}

} // namespace auth
