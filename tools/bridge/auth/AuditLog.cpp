// Audit lines and the ring behind GET /api/audit.
#include "AuditLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSqlQuery>

namespace auth
{
namespace
{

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
    if (text[n - 1].isHighSurrogate()) --n; // never half a character
    return text.left(n) + QStringLiteral("...");
}

} // namespace

AuditLog::AuditLog(Sink sink, int capacity) : m_sink(std::move(sink)), m_capacity(capacity) {}

int AuditLog::keepIn(state::StateDb &db)
{
    QSqlQuery rows(db.database());
    rows.setForwardOnly(true);
    QList<AuditEntry> newest;
    if (rows.prepare(QStringLiteral("SELECT time_ms, user, client, device, what, result "
                                    "FROM audit ORDER BY id DESC LIMIT ?")) &&
        state::exec(rows, {m_capacity})) {
        while (rows.next()) {
            newest.append({QDateTime::fromMSecsSinceEpoch(rows.value(0).toLongLong(), Qt::UTC),
                           rows.value(1).toString(), rows.value(2).toString(),
                           rows.value(3).toString(), rows.value(4).toString(),
                           rows.value(5).toString()});
        }
    }
    QMutexLocker lock(&m_mutex);
    m_writer = db.writer();
    // Older than anything recorded since the start: before it in the ring.
    QList<AuditEntry> ring(newest.crbegin(), newest.crend());
    ring += entriesLocked();
    if (ring.size() > m_capacity) ring = ring.mid(ring.size() - m_capacity);
    m_ring = std::move(ring);
    m_next = 0;
    return int(newest.size());
}

QString AuditLog::escaped(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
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
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        } else {
            out += QChar(c);
        }
    }
    return out;
}

QString AuditLog::line(const AuditEntry &e)
{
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
    if (!entry.time.isValid()) entry.time = QDateTime::currentDateTimeUtc();
    entry.time = entry.time.toUTC();
    for (QString *s : {&entry.user, &entry.client, &entry.device, &entry.what, &entry.result})
        *s = cut(*s);
    const QString text = line(entry);
    const qint64 ms = entry.time.toMSecsSinceEpoch();
    const QVariantList row{ms, entry.user, entry.client, entry.device, entry.what, entry.result};
    QMutexLocker lock(&m_mutex); // the log's lines in the ring's order
    if (m_ring.size() < m_capacity) {
        m_ring.append(std::move(entry));
    } else {
        m_ring[m_next] = std::move(entry);
        m_next = (m_next + 1) % m_capacity;
    }
    if (m_sink) m_sink(text);
    if (!m_writer) return;
    // Bounded by count and by age, both against the new entry, so the table's size holds
    // whatever the rate of commands and the clock.
    m_writer.write([row, ms](QSqlDatabase &db) {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO audit (time_ms, user, client, device, what, "
                                      "result) VALUES (?, ?, ?, ?, ?, ?)"));
        if (!state::exec(insert, row)) return false;
        const qint64 id = insert.lastInsertId().toLongLong();
        return state::exec(db, QStringLiteral("DELETE FROM audit WHERE id <= ?"),
                           {id - kKeptRows}) &&
               state::exec(db, QStringLiteral("DELETE FROM audit WHERE time_ms < ?"),
                           {ms - qint64(kKeptDays) * 24 * 3600 * 1000});
    });
}

QList<AuditEntry> AuditLog::entriesLocked() const
{
    QList<AuditEntry> out = m_ring.mid(m_next);
    out += m_ring.mid(0, m_next);
    return out;
}

QList<AuditEntry> AuditLog::entries() const
{
    QMutexLocker lock(&m_mutex);
    return entriesLocked();
}

QByteArray AuditLog::toJson() const
{
    const QList<AuditEntry> all = entries();
    QJsonArray list;
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        list.append(QJsonObject{{QStringLiteral("time"), it->time.toString(Qt::ISODateWithMs)},
                                {QStringLiteral("user"), it->user},
                                {QStringLiteral("client"), it->client},
                                {QStringLiteral("device"), it->device},
                                {QStringLiteral("what"), it->what},
                                {QStringLiteral("result"), it->result},
                                {QStringLiteral("refused"), it->refused}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("entries"), list}})
        .toJson(QJsonDocument::Compact);
}

} // namespace auth
