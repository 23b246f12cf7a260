// The failure records behind the login throttle.
#include "LoginThrottle.h"

#include <QMutexLocker>

#include <algorithm>
#include <arpa/inet.h>

namespace auth
{
namespace
{

// An account's failures from one address are told apart for this many names; more names from
// one address are counted but never forgiven by a success.
constexpr int kNamesPerAddress = 16;
// Logins remembered for their address and account, and for how long.
constexpr int kKnownLogins = 4096;
constexpr Millis kKnownFor = std::chrono::hours(24 * 30);

QString pairKey(const QString &addressKey, const QString &account)
{
    return addressKey + u'\n' + account;
}

std::optional<in6_addr> ipv6Of(const QString &address)
{
    QString text = address;
    if (text.startsWith(u'[') && text.endsWith(u']')) text = text.mid(1, text.size() - 2);
    // inet_pton() takes no zone, so "fe80::1%eth0" is cut to "fe80::1" first.
    const qsizetype zone = text.indexOf(u'%');
    if (zone >= 0) text.truncate(zone);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.toLatin1().constData(), &v6) != 1) return std::nullopt;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Without this, IPv4 clients arriving in mapped form would all land in the one network "::/64"
    // and throttle each other. Returning nothing lets addressKey() write them as IPv4 and
    // networkKey() leave them out.
    if (std::equal(kMapped, kMapped + 12, v6.s6_addr)) return std::nullopt;
    return v6;
}

QString textOf(const in6_addr &v6)
{
    char out[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return QString::fromLatin1(out);
}

} // namespace

LoginThrottle::LoginThrottle(ThrottleLimits limits) : m_limits(limits) {}

QString LoginThrottle::addressKey(const QString &address)
{
    // Going through the binary form gives each address one spelling: "2001:DB8:0::1" and
    // "2001:db8::1" share a key, so respelling earns no fresh allowance.
    if (const auto v6 = ipv6Of(address)) return textOf(*v6);
    QString text = address;
    if (text.startsWith(u'[') && text.endsWith(u']')) text = text.mid(1, text.size() - 2);
    in6_addr mapped{};
    if (::inet_pton(AF_INET6, text.toLatin1().constData(), &mapped) == 1) {
        return QStringLiteral("%1.%2.%3.%4")
            .arg(mapped.s6_addr[12])
            .arg(mapped.s6_addr[13])
            .arg(mapped.s6_addr[14])
            .arg(mapped.s6_addr[15]);
    }
    return text; // IPv4, or a name
}

QString LoginThrottle::networkKey(const QString &address)
{
    auto v6 = ipv6Of(address);
    if (!v6) return {};
    // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::.
    std::fill(v6->s6_addr + 8, v6->s6_addr + 16, 0);
    return textOf(*v6) + QStringLiteral("/64");
}

int LoginThrottle::freeOf(Kind kind) const
{
    switch (kind) {
    case Network:
        return m_limits.freeNetworkFailures;
    case Account:
        return m_limits.freeAccountFailures;
    default:
        return m_limits.freeFailures;
    }
}

const LoginThrottle::Record *LoginThrottle::recordFor(Kind kind, const QString &key) const
{
    const Table &table = m_tables[kind];
    const auto it = table.records.constFind(key);
    if (it != table.records.cend()) return &*it;
    // While the shared record is in use it answers for every untracked key, even one that never
    // failed. The pointer leads into the table, so it may be used only while m_mutex is held.
    return table.sharedInUse ? &table.shared : nullptr;
}

Millis LoginThrottle::waitOf(Kind kind, const QString &key, Millis now) const
{
    // An empty key means this kind does not apply, as with the network of an IPv4 address. Without
    // this test such a key would pick up the shared record's wait.
    if (key.isEmpty()) return Millis(0);
    const Record *r = recordFor(kind, key);
    if (!r || r->blockedUntil <= now) return Millis(0);
    return r->blockedUntil - now;
}

Millis LoginThrottle::waitFor(const QString &address, const QString &account, Millis now) const
{
    const QString own = addressKey(address);
    QMutexLocker lock(&m_mutex);
    Millis wait = std::max(waitOf(Address, own, now), waitOf(Network, networkKey(address), now));
    const Record *mine = recordFor(Address, own);
    if (mine && mine->failures > 0) wait = std::max(wait, waitOf(Account, account, now));
    return wait;
}

bool LoginThrottle::hasFailed(const QString &address) const
{
    const QString own = addressKey(address);
    QMutexLocker lock(&m_mutex);
    const Record *r = recordFor(Address, own);
    return r && r->failures > 0;
}

void LoginThrottle::forgetQuietLocked(Table &table, Millis now)
{
    table.records.removeIf(
        [&](const auto &it) { return now - it.value().lastFailure >= m_limits.forgetAfter; });
    // The shared record ages by its own last failure. Once the flag is cleared, untracked keys
    // count as having no record again.
    if (table.sharedInUse && now - table.shared.lastFailure >= m_limits.forgetAfter) {
        table.shared = {};
        table.sharedInUse = false;
    }
}

LoginThrottle::Record *LoginThrottle::recordToCount(Kind kind, const QString &key, Millis now)
{
    Table &table = m_tables[kind];
    auto it = table.records.find(key);
    if (it != table.records.end()) return &*it;
    if (table.records.size() >= m_limits.capacity) forgetQuietLocked(table, now);
    // Asked a second time because dropping the quiet records may already have made room.
    if (table.records.size() >= m_limits.capacity) {
        // Make room from a key that may try again anyway, the longest quiet first.
        auto quiet = table.records.end();
        for (auto q = table.records.begin(); q != table.records.end(); ++q) {
            // Keys still waiting are passed over, since erasing one would cancel its wait. With
            // now at 30, A blocked until 50, B last failed at 10 and C at 20, B goes.
            if (q->blockedUntil <= now &&
                (quiet == table.records.end() || q->lastFailure < quiet->lastFailure))
                quiet = q;
        }
        if (quiet != table.records.end()) table.records.erase(quiet);
    }
    if (table.records.size() < m_limits.capacity) return &*table.records.insert(key, Record{});
    table.sharedInUse = true;
    return &table.shared;
}

void LoginThrottle::count(Kind kind, const QString &key, const QString &account, Millis now)
{
    if (key.isEmpty()) return;
    Record *r = recordToCount(kind, key, now);
    r->failures += 1;
    r->lastFailure = now;
    // A name already listed keeps counting when the list is full; a new one then raises only the
    // total. Account records need no such list, their key being the name itself.
    if (kind != Account &&
        (r->byAccount.contains(account) || r->byAccount.size() < kNamesPerAddress))
        r->byAccount[account] += 1;
    // With the default limits an address's failures 1 to 4 cost nothing. The 5th sets a wait of 1
    // s, the next ones 2, 4, 8, 16 and 32 s, and then 60 s, as 64 exceeds maxWait.
    if (r->failures >= freeOf(kind)) {
        r->wait =
            r->wait == Millis(0) ? m_limits.firstWait : std::min(2 * r->wait, m_limits.maxWait);
        r->blockedUntil = now + r->wait;
    }
}

void LoginThrottle::failed(const QString &address, const QString &account, Millis now)
{
    const QString own = addressKey(address);
    const QString network = networkKey(address);
    QMutexLocker lock(&m_mutex);
    count(Address, own, account, now);
    count(Network, network, account, now);
    count(Account, account, account, now);
}

void LoginThrottle::forgive(Kind kind, const QString &key, const QString &account)
{
    Table &table = m_tables[kind];
    const auto it = table.records.find(key);
    // The shared record is not looked up here, so one success cannot clear failures that many
    // addresses added together.
    if (key.isEmpty() || it == table.records.end()) return;
    if (kind == Account) {
        table.records.erase(it);
        return;
    }
    // take() gives 0 for a name not listed. Of 7 failures with 3 for this account, 4 remain, below
    // the default 5, and the wait is lifted; of 8, 5 remain and it stands.
    it->failures -= it->byAccount.take(account);
    if (it->failures <= 0) {
        table.records.erase(it);
    } else if (it->failures < freeOf(kind)) {
        // With the wait back at zero, the next penalty starts from firstWait again instead of
        // doubling the old one.
        it->wait = Millis(0);
        it->blockedUntil = Millis(0);
    }
}

void LoginThrottle::succeeded(const QString &address, const QString &account, Millis now)
{
    const QString own = addressKey(address);
    const QString network = networkKey(address);
    QMutexLocker lock(&m_mutex);
    forgive(Address, own, account);
    forgive(Network, network, account);
    forgive(Account, account, account);
    // Old logins are cleared out only when the table is full, so expired ones can linger;
    // isKnown() therefore checks the age itself.
    if (m_known.size() >= kKnownLogins) {
        m_known.removeIf([&](const auto &it) { return now - it.value() >= kKnownFor; });
        // Still full: the oldest go.
        while (m_known.size() >= kKnownLogins) {
            auto oldest = m_known.begin();
            for (auto it = m_known.begin(); it != m_known.end(); ++it) {
                if (it.value() < oldest.value()) oldest = it;
            }
            m_known.erase(oldest);
        }
    }
    // Replaces an earlier time for the same pair, so each success starts the 30 days anew.
    m_known.insert(pairKey(own, account), now);
}

bool LoginThrottle::isKnown(const QString &address, const QString &account, Millis now) const
{
    const QString key = pairKey(addressKey(address), account);
    QMutexLocker lock(&m_mutex);
    const auto it = m_known.constFind(key);
    return it != m_known.cend() && now - it.value() < kKnownFor;
}

int LoginThrottle::trackedAddresses() const
{
    QMutexLocker lock(&m_mutex);
    const Table &t = m_tables[Address];
    // The shared record adds one, however many addresses it stands for.
    return int(t.records.size()) + (t.sharedInUse ? 1 : 0);
}

} // namespace auth
