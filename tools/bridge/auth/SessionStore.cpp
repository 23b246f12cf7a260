// Sessions by the digest of their token: a stolen copy of the table opens no session, and the
// lookup's timing depends on a digest the client cannot steer.
#include "SessionStore.h"

#include "Secrets.h"

#include <QMutexLocker>

namespace auth
{

Millis steadyNow()
{
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

SessionStore::SessionStore(SessionLimits limits) : m_limits(limits) {}

bool SessionStore::expired(const Session &s, Millis now) const
{
    return now - s.lastUsed >= m_limits.idle || now - s.created >= m_limits.absolute;
}

void SessionStore::dropExpiredLocked(Millis now)
{
    m_sessions.removeIf([&](const auto &it) { return expired(it.value(), now); });
}

NewSession SessionStore::create(const QString &user, quint64 stamp, Millis now)
{
    NewSession fresh{randomToken(), randomToken()};
    QMutexLocker lock(&m_mutex);
    dropExpiredLocked(now);
    int count = 0;
    auto oldest = m_sessions.end();
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->info.user != user) continue;
        ++count;
        if (oldest == m_sessions.end() || it->lastUsed < oldest->lastUsed) oldest = it;
    }
    if (count >= m_limits.perUser && oldest != m_sessions.end()) m_sessions.erase(oldest);
    m_sessions.insert(tokenDigest(fresh.token), Session{{user, stamp, fresh.csrf}, now, now});
    return fresh;
}

std::optional<SessionInfo> SessionStore::use(QByteArrayView token, Millis now)
{
    if (!isTokenText(token)) return std::nullopt;
    const QByteArray digest = tokenDigest(token);
    QMutexLocker lock(&m_mutex);
    const auto it = m_sessions.find(digest);
    if (it == m_sessions.end()) return std::nullopt;
    if (expired(*it, now)) {
        m_sessions.erase(it);
        return std::nullopt;
    }
    it->lastUsed = now;
    return it->info;
}

bool SessionStore::end(QByteArrayView token)
{
    if (!isTokenText(token)) return false;
    const QByteArray digest = tokenDigest(token);
    QMutexLocker lock(&m_mutex);
    return m_sessions.remove(digest) > 0;
}

int SessionStore::endUser(const QString &user)
{
    QMutexLocker lock(&m_mutex);
    return int(m_sessions.removeIf([&](const auto &it) { return it.value().info.user == user; }));
}

int SessionStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_sessions.size());
}

} // namespace auth
