// Failed logins per client address: the first few are free, then each further try must wait
// twice as long as the one before, up to a minute. Never a ban: the wait is bounded and a
// quiet address is forgotten. The table is bounded too, so an attacker spraying source
// addresses cannot grow it. Thread-safe.
#pragma once

#include "SessionStore.h" // Millis

#include <QHash>
#include <QMutex>
#include <QString>

namespace auth
{

struct ThrottleLimits {
    int freeFailures = 5;
    Millis firstWait = std::chrono::seconds(1);
    Millis maxWait = std::chrono::seconds(60);
    // An address with no failure for this long starts afresh.
    Millis forgetAfter = std::chrono::minutes(15);
    // Addresses tracked one by one; beyond them, while every tracked one is still waiting,
    // new addresses share one record (so a flood from many addresses is throttled as one).
    int capacity = 1024;
};

class LoginThrottle
{
  public:
    explicit LoginThrottle(ThrottleLimits limits = {});

    // How long a try from this address must still wait (zero: it may try now).
    Millis waitFor(const QString &address, Millis now) const;
    void failed(const QString &address, Millis now);
    void succeeded(const QString &address);

    int trackedAddresses() const; // the shared record included
    ThrottleLimits limits() const { return m_limits; }

    // The key an address is counted under: an IPv6 address by its /64 (one host holds a whole
    // /64), an IPv4 address as it is. IPv4-mapped IPv6 counts as the IPv4 address.
    static QString keyOf(const QString &address);

  private:
    struct Record {
        int failures = 0;
        Millis wait{};
        Millis blockedUntil{};
        Millis lastFailure{};
    };
    const Record *recordFor(const QString &key) const;
    void forgetQuietLocked(Millis now);

    const ThrottleLimits m_limits;
    mutable QMutex m_mutex;
    QHash<QString, Record> m_records;
    Record m_shared;
    bool m_sharedInUse = false;
};

} // namespace auth
