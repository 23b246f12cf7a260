// Audit lines and the ring behind GET /api/audit.
#include "AuditLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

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
    QMutexLocker lock(&m_mutex); // the log's lines in the ring's order
    if (m_ring.size() < m_capacity) {
        m_ring.append(std::move(entry));
    } else {
        m_ring[m_next] = std::move(entry);
        m_next = (m_next + 1) % m_capacity;
    }
    if (m_sink) m_sink(text);
}

QList<AuditEntry> AuditLog::entries() const
{
    QMutexLocker lock(&m_mutex);
    QList<AuditEntry> out = m_ring.mid(m_next);
    out += m_ring.mid(0, m_next);
    return out;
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
