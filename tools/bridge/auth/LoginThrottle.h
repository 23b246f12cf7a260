// Failed logins, counted three ways: per client address (an IPv4 address, or an IPv6 address
// whole), per IPv6 /64 (one host may hold a whole /64, so its addresses add up there, with a
// higher allowance because a LAN is one /64 too), and per account name (so guesses at one
// account from many addresses add up). The first few failures of each are free, then each
// further try must wait twice as long as the one before, up to a minute. Never a ban: the wait
// is bounded and a quiet record is forgotten.
//
// A success forgives only that account's own failures from that address: another account's
// login (a viewer's, say) never wipes the record of guesses at an operator. An account's wait
// holds back the addresses that have failed themselves; an address without a failure on record
// still gets its check, so nobody can lock a user out by guessing at their name from elsewhere.
// The tables are bounded, so an attacker spraying source addresses or names cannot grow them.
// Thread-safe.
#pragma once

#include "SessionStore.h" // Millis

#include <QHash>
#include <QMutex>
#include <QString>

#include <array>

namespace auth
{

struct ThrottleLimits {
    int freeFailures = 5;         // per address
    int freeNetworkFailures = 30; // per IPv6 /64
    int freeAccountFailures = 10; // per account name
    Millis firstWait = std::chrono::seconds(1);
    Millis maxWait = std::chrono::seconds(60);
    // A record with no failure for this long starts afresh.
    Millis forgetAfter = std::chrono::minutes(15);
    // Records of each kind tracked one by one; beyond them, while every tracked one is still
    // waiting, new keys share one record (so a flood from many addresses is throttled as one).
    int capacity = 1024;
};

class LoginThrottle
{
  public:
    explicit LoginThrottle(ThrottleLimits limits = {});

    // How long a try from this address at this account must still wait (zero: it may try now).
    Millis waitFor(const QString &address, const QString &account, Millis now) const;
    void failed(const QString &address, const QString &account, Millis now);
    // The account's password was right from this address: its failures from there, and the
    // account's own record, are forgiven. Nothing else.
    void succeeded(const QString &address, const QString &account, Millis now);
    // Whether this address has a failure on record (the account waits apply to it then).
    bool hasFailed(const QString &address) const;
    // Whether this account has logged in from this address before (within a month): a user at
    // their own machine, whose check goes before those of strangers.
    bool isKnown(const QString &address, const QString &account, Millis now) const;

    int trackedAddresses() const; // the shared record included
    ThrottleLimits limits() const { return m_limits; }

    // The key an address is counted under: an IPv4 address as it is, an IPv6 address whole
    // (canonical text); IPv4-mapped IPv6 counts as the IPv4 address.
    static QString addressKey(const QString &address);
    // The IPv6 /64 of an address ("2001:db8:1:2::/64"); empty for IPv4.
    static QString networkKey(const QString &address);

  private:
    enum Kind { Address, Network, Account, Kinds };
    struct Record {
        int failures = 0;
        Millis wait{};
        Millis blockedUntil{};
        Millis lastFailure{};
        // An address's failures by the account they named, so a success forgives its own only.
        QHash<QString, int> byAccount;
    };
    struct Table {
        QHash<QString, Record> records;
        Record shared;
        bool sharedInUse = false;
    };
    int freeOf(Kind kind) const;
    const Record *recordFor(Kind kind, const QString &key) const;
    Millis waitOf(Kind kind, const QString &key, Millis now) const;
    Record *recordToCount(Kind kind, const QString &key, Millis now);
    void count(Kind kind, const QString &key, const QString &account, Millis now);
    void forgive(Kind kind, const QString &key, const QString &account);
    void forgetQuietLocked(Table &table, Millis now);

    const ThrottleLimits m_limits;
    mutable QMutex m_mutex;
    std::array<Table, Kinds> m_tables;
    QHash<QString, Millis> m_known; // address key and account: the last success
};

} // namespace auth
