// The failure records behind the login throttle.
#include "LoginThrottle.h"

#include <QMutexLocker>

#include <algorithm>
#include <arpa/inet.h>

namespace auth
{

LoginThrottle::LoginThrottle(ThrottleLimits limits) : m_limits(limits) {}

QString LoginThrottle::keyOf(const QString &address)
{
    QString text = address;
    if (text.startsWith(u'[') && text.endsWith(u']')) text = text.mid(1, text.size() - 2);
    const qsizetype zone = text.indexOf(u'%');
    if (zone >= 0) text.truncate(zone);
    const QByteArray raw = text.toLatin1();
    in6_addr v6{};
    if (::inet_pton(AF_INET6, raw.constData(), &v6) != 1) return text; // IPv4, or a name
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, v6.s6_addr)) {
        return QStringLiteral("%1.%2.%3.%4")
            .arg(v6.s6_addr[12])
            .arg(v6.s6_addr[13])
            .arg(v6.s6_addr[14])
            .arg(v6.s6_addr[15]);
    }
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    char out[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return QString::fromLatin1(out) + QStringLiteral("/64");
}

const LoginThrottle::Record *LoginThrottle::recordFor(const QString &key) const
{
    const auto it = m_records.constFind(key);
    if (it != m_records.cend()) return &*it;
    return m_sharedInUse ? &m_shared : nullptr;
}

Millis LoginThrottle::waitFor(const QString &address, Millis now) const
{
    QMutexLocker lock(&m_mutex);
    const Record *r = recordFor(keyOf(address));
    if (!r || r->blockedUntil <= now) return Millis(0);
    return r->blockedUntil - now;
}

void LoginThrottle::forgetQuietLocked(Millis now)
{
    m_records.removeIf(
        [&](const auto &it) { return now - it.value().lastFailure >= m_limits.forgetAfter; });
    if (m_sharedInUse && now - m_shared.lastFailure >= m_limits.forgetAfter) {
        m_shared = {};
        m_sharedInUse = false;
    }
}

void LoginThrottle::failed(const QString &address, Millis now)
{
    const QString key = keyOf(address);
    QMutexLocker lock(&m_mutex);
    Record *r = nullptr;
    auto it = m_records.find(key);
    if (it != m_records.end()) {
        r = &*it;
    } else {
        if (m_records.size() >= m_limits.capacity) forgetQuietLocked(now);
        if (m_records.size() >= m_limits.capacity) {
            // Make room from an address that may try again anyway, the longest quiet first.
            auto quiet = m_records.end();
            for (auto q = m_records.begin(); q != m_records.end(); ++q) {
                if (q->blockedUntil <= now &&
                    (quiet == m_records.end() || q->lastFailure < quiet->lastFailure))
                    quiet = q;
            }
            if (quiet != m_records.end()) m_records.erase(quiet);
        }
        if (m_records.size() < m_limits.capacity) {
            r = &*m_records.insert(key, Record{});
        } else {
            m_sharedInUse = true;
            r = &m_shared;
        }
    }
    r->failures += 1;
    r->lastFailure = now;
    if (r->failures >= m_limits.freeFailures) {
        r->wait = r->failures == m_limits.freeFailures ? m_limits.firstWait
                                                       : std::min(2 * r->wait, m_limits.maxWait);
        r->blockedUntil = now + r->wait;
    }
}

void LoginThrottle::succeeded(const QString &address)
{
    QMutexLocker lock(&m_mutex);
    m_records.remove(keyOf(address));
}

int LoginThrottle::trackedAddresses() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_records.size()) + (m_sharedInUse ? 1 : 0);
}

} // namespace auth
