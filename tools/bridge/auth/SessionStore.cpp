// Sessions by the digest of their token: a stolen copy of the table opens no session, and the
// lookup's timing depends on a digest the client cannot steer.
#include "SessionStore.h"

#include "Secrets.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QSqlQuery>

#include <algorithm>

namespace auth
{

// Keeps login sessions in a hash in memory, which answers the lookups, and mirrors changes into a
// database table once keepIn() has run. create() files a session under its token's digest, and
// use() and end() digest the token they are given to find it again. One mutex guards the hash, the
// writer and the wall clock function; methods whose names end in Locked expect it to be held.
// Callers pass now from one steady clock, and times become wall time only on their way to or from
// the table.
Millis steadyNow()
{
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

qint64 wallNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

SessionStore::SessionStore(SessionLimits limits) : m_limits(limits) {}

int SessionStore::keepIn(state::StateDb &db, Millis now, std::function<qint64()> wallMs)
{
    const qint64 wall = wallMs();
    QSqlDatabase connection = db.database();
    QSqlQuery rows(connection);
    rows.setForwardOnly(true);
    // Rows to drop are gathered first and handed to the writer after the loop, once the query has
    // been read to its end.
    QList<QByteArray> gone;
    QMutexLocker lock(&m_mutex);
    // Set before the query runs, so forgetLocked() works below, and sessions made later are stored
    // even if the query fails. The wall time was read above because the move empties wallMs.
    m_wallMs = std::move(wallMs);
    m_writer = db.writer();
    if (!rows.exec(
            QStringLiteral("SELECT digest, user, stamp, csrf, created_ms, used_ms FROM sessions")))
        return 0;
    int taken = 0;
    while (rows.next()) {
        const QByteArray digest = rows.value(0).toByteArray();
        // Wall time to the store's clock; a clock set back since counts as no time gone.
        const auto at = [&](int column) {
            // With wall at 1000000, a stored 940000 becomes now minus 60000 ms, while a stored
            // 1060000 lies in the future and becomes now itself.
            return now - Millis(std::max<qint64>(0, wall - rows.value(column).toLongLong()));
        };
        // The stamp is kept as a signed number and cast back here, so values above the signed
        // range survive the round trip with storeLocked().
        Session s{{rows.value(1).toString(), quint64(rows.value(2).toLongLong()),
                   rows.value(3).toByteArray()},
                  at(4),
                  at(5),
                  {}};
        s.storedUse = s.lastUsed;
        if (expired(s, now) || m_sessions.contains(digest)) {
            gone.append(digest);
            continue;
        }
        m_sessions.insert(digest, s);
        ++taken;
    }
    for (const QByteArray &digest : gone)
        forgetLocked(digest);
    return taken;
}

void SessionStore::storeLocked(const QByteArray &digest, const Session &s, Millis now)
{
    if (!m_writer) return;
    // The reverse of the conversion in keepIn(): a session begun 5000 ms before now is stored as
    // wall minus 5000.
    const qint64 wall = m_wallMs();
    const QVariantList row{digest,
                           s.info.user,
                           qint64(s.info.stamp),
                           s.info.csrf,
                           wall - (now - s.created).count(),
                           wall - (now - s.lastUsed).count()};
    // The row is captured by value, because the write may run on the database's thread after
    // digest and s are gone.
    m_writer.write([row](QSqlDatabase &db) {
        return state::exec(db,
                           QStringLiteral("INSERT OR REPLACE INTO sessions (digest, user, stamp, "
                                          "csrf, created_ms, used_ms) VALUES (?, ?, ?, ?, ?, ?)"),
                           row);
    });
}

void SessionStore::storeUseLocked(const QByteArray &digest, Session &s, Millis now)
{
    // With the table's value at 0 s, a use at 30 s writes nothing and one at 60 s does. The hash
    // has the exact time either way, so expiry in the running process is not affected.
    if (!m_writer || s.lastUsed - s.storedUse < kStoreUseEvery) return;
    s.storedUse = s.lastUsed;
    const QVariantList values{m_wallMs() - (now - s.lastUsed).count(), digest};
    m_writer.write([values](QSqlDatabase &db) {
        return state::exec(db, QStringLiteral("UPDATE sessions SET used_ms = ? WHERE digest = ?"),
                           values);
    });
}

// Touches only the table; the caller removes the entry from m_sessions itself.
void SessionStore::forgetLocked(const QByteArray &digest)
{
    if (!m_writer) return;
    m_writer.write([digest](QSqlDatabase &db) {
        return state::exec(db, QStringLiteral("DELETE FROM sessions WHERE digest = ?"), {digest});
    });
}

bool SessionStore::expired(const Session &s, Millis now) const
{
    // Use pushes back only the idle limit; the absolute one counts from creation. A session idle
    // for exactly the limit has already expired.
    return now - s.lastUsed >= m_limits.idle || now - s.created >= m_limits.absolute;
}

// Runs only from create(), so between logins an expired session stays in the hash until it is used
// or ended. That is why list() filters again, while size() may count such entries.
void SessionStore::dropExpiredLocked(Millis now)
{
    m_sessions.removeIf([&](const auto &it) {
        if (!expired(it.value(), now)) return false;
        forgetLocked(it.key());
        return true;
    });
}

NewSession SessionStore::create(const QString &user, quint64 stamp, Millis now)
{
    NewSession fresh{randomToken(), randomToken()};
    QMutexLocker lock(&m_mutex);
    // Expired sessions go first, so they neither count towards the user's limit nor cost a live
    // session its place.
    dropExpiredLocked(now);
    int count = 0;
    auto oldest = m_sessions.end();
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->info.user != user) continue;
        ++count;
        if (oldest == m_sessions.end() || it->lastUsed < oldest->lastUsed) oldest = it;
    }
    // With a limit of 10, a user's eleventh login ends the session unused for longest, and the
    // count is 10 again.
    if (count >= m_limits.perUser && oldest != m_sessions.end()) {
        // The key lives in the hash entry, so it must be used before the erase.
        forgetLocked(oldest.key());
        m_sessions.erase(oldest);
    }
    const QByteArray digest = tokenDigest(fresh.token);
    // s refers into the hash, so nothing may be inserted or removed before storeLocked() has read
    // it. storedUse starts at now because that call writes the same time.
    const Session &s =
        *m_sessions.insert(digest, Session{{user, stamp, fresh.csrf}, now, now, now});
    storeLocked(digest, s, now);
    return fresh;
}

std::optional<SessionInfo> SessionStore::use(QByteArrayView token, Millis now)
{
    // Malformed input is turned away before it costs a hash or the lock.
    if (!isTokenText(token)) return std::nullopt;
    const QByteArray digest = tokenDigest(token);
    QMutexLocker lock(&m_mutex);
    const auto it = m_sessions.find(digest);
    if (it == m_sessions.end()) return std::nullopt;
    // Expiry is enforced here at the moment of use, without waiting for a sweep.
    if (expired(*it, now)) {
        forgetLocked(digest);
        m_sessions.erase(it);
        return std::nullopt;
    }
    it->lastUsed = now;
    storeUseLocked(digest, *it, now);
    // The caller gets a copy made under the lock, so it stays valid if another thread ends the
    // session.
    return it->info;
}

bool SessionStore::end(QByteArrayView token)
{
    if (!isTokenText(token)) return false;
    const QByteArray digest = tokenDigest(token);
    QMutexLocker lock(&m_mutex);
    // The removal itself tells whether the session was there, so of two simultaneous calls with
    // one token only one returns true.
    if (m_sessions.remove(digest) == 0) return false;
    forgetLocked(digest);
    return true;
}

int SessionStore::endUser(const QString &user)
{
    QMutexLocker lock(&m_mutex);
    // Counts the entries in memory, including expired ones not yet swept, and not the rows deleted
    // below.
    const int ended =
        int(m_sessions.removeIf([&](const auto &it) { return it.value().info.user == user; }));
    // Also those the table holds and the store did not take in.
    if (m_writer) {
        m_writer.write([user](QSqlDatabase &db) {
            return state::exec(db, QStringLiteral("DELETE FROM sessions WHERE user = ?"), {user});
        });
    }
    return ended;
}

QList<SessionStore::Listed> SessionStore::list(Millis now) const
{
    QMutexLocker lock(&m_mutex);
    QList<Listed> out;
    for (const Session &s : m_sessions) {
        if (!expired(s, now)) out.append({s.info.user, now - s.created, now - s.lastUsed});
    }
    // By user, and within a user the most recently used session first.
    std::sort(out.begin(), out.end(), [](const Listed &a, const Listed &b) {
        return a.user != b.user ? a.user < b.user : a.idle < b.idle;
    });
    return out;
}

int SessionStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_sessions.size());
}

} // namespace auth
