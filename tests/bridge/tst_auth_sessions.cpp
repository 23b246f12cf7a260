// Login sessions on an injected clock: idle and absolute expiry, logout, a removed user, the
// bound per user; and the login throttle: free failures, the doubling wait, its cap, forgetting,
// what a success forgives, the counts per account and per IPv6 /64, and a table that stays
// bounded under a spray of addresses.
#include "LoginThrottle.h"
#include "Secrets.h"
#include "SessionStore.h"

#include <QTest>

#include <algorithm>

using namespace auth;
using namespace std::chrono_literals;

class tst_auth_sessions : public QObject
{
    Q_OBJECT

  private slots:
    void tokensAreRandomAndKeptAsDigests();
    void idleExpiry();
    void absoluteExpiry();
    void logoutAndRemovedUser();
    void boundPerUser();
    void throttleDoublesUpToAMinute();
    void throttleSuccessForgivesItsOwnOnly();
    void throttleCountsPerAccount();
    void throttleIpv6();
    void throttleKeys_data();
    void throttleKeys();
    void throttleBoundedUnderSpray();
};

void tst_auth_sessions::tokensAreRandomAndKeptAsDigests()
{
    SessionStore store;
    const NewSession a = store.create(QStringLiteral("alice"), 7, 0ms);
    const NewSession b = store.create(QStringLiteral("alice"), 7, 0ms);
    QVERIFY(isTokenText(a.token) && isTokenText(a.csrf));
    QVERIFY(a.token != b.token && a.csrf != b.csrf && a.token != a.csrf);
    // Every byte of a token is random: no two of 64 tokens share a byte at every place, so no
    // part of a token (a tail, a head) is the same for all.
    QList<QByteArray> raw;
    for (int i = 0; i < 64; ++i)
        raw.append(QByteArray::fromBase64(randomToken(), QByteArray::Base64UrlEncoding));
    for (qsizetype at = 0; at < kTokenBytes; ++at) {
        QCOMPARE(raw[0].size(), qsizetype(kTokenBytes));
        QVERIFY2(std::any_of(raw.begin(), raw.end(),
                             [&](const QByteArray &r) { return r[at] != raw[0][at]; }),
                 qPrintable(QStringLiteral("byte %1 is the same in 64 tokens").arg(at)));
    }
    const auto info = store.use(a.token, 1ms);
    QVERIFY(info);
    QCOMPARE(info->user, QStringLiteral("alice"));
    QCOMPARE(info->stamp, quint64(7));
    QCOMPARE(info->csrf, a.csrf);
    // Neither the CSRF token nor the digest opens the session; a token one character off neither.
    QVERIFY(!store.use(a.csrf, 1ms));
    QVERIFY(!store.use(tokenDigest(a.token), 1ms));
    QByteArray off = a.token;
    off[0] = off[0] == 'x' ? 'y' : 'x';
    QVERIFY(!store.use(off, 1ms));
    QVERIFY(!store.use(a.token + "x", 1ms));
}

void tst_auth_sessions::idleExpiry()
{
    SessionStore store;
    const NewSession s = store.create(QStringLiteral("alice"), 1, 0ms);
    // Used just before the 12 hours run out, it lives another 12 hours from then.
    QVERIFY(store.use(s.token, 12h - 1ms));
    QVERIFY(store.use(s.token, 24h - 2ms));
    QVERIFY(!store.use(s.token, 36h - 2ms));
    QVERIFY(!store.use(s.token, 24h)); // ended for good, not only too late that once
    QCOMPARE(store.size(), 0);
}

void tst_auth_sessions::absoluteExpiry()
{
    SessionStore store;
    const NewSession s = store.create(QStringLiteral("alice"), 1, 5h);
    Millis t = 5h;
    // Used every hour for a week: still ended 7 days after the login.
    while (t < 5h + 7 * 24h - 1h) {
        t += 1h;
        QVERIFY2(store.use(s.token, t), qPrintable(QString::number(t.count())));
    }
    QVERIFY(store.use(s.token, 5h + 7 * 24h - 1ms));
    QVERIFY(!store.use(s.token, 5h + 7 * 24h));
}

void tst_auth_sessions::logoutAndRemovedUser()
{
    SessionStore store;
    const NewSession a1 = store.create(QStringLiteral("alice"), 1, 0ms);
    const NewSession a2 = store.create(QStringLiteral("alice"), 1, 0ms);
    const NewSession b = store.create(QStringLiteral("bob"), 2, 0ms);
    QVERIFY(store.end(a1.token));
    QVERIFY(!store.end(a1.token));
    QVERIFY(!store.use(a1.token, 1ms));
    QVERIFY(store.use(a2.token, 1ms)); // the other session of the same user lives on
    QCOMPARE(store.endUser(QStringLiteral("alice")), 1);
    QVERIFY(!store.use(a2.token, 1ms));
    QVERIFY(store.use(b.token, 1ms));
}

void tst_auth_sessions::boundPerUser()
{
    SessionStore store(SessionLimits{12h, 7 * 24h, 3});
    QList<NewSession> s;
    for (int i = 0; i < 3; ++i)
        s.append(store.create(QStringLiteral("alice"), 1, Millis(i)));
    QVERIFY(store.use(s[0].token, 10ms)); // the first is now the most recently used
    const NewSession bob = store.create(QStringLiteral("bob"), 2, 11ms);
    s.append(store.create(QStringLiteral("alice"), 1, 12ms));
    QCOMPARE(store.size(), 4);
    QVERIFY(!store.use(s[1].token, 13ms)); // the least recently used one went
    for (int i : {0, 2, 3})
        QVERIFY(store.use(s[i].token, 13ms));
    QVERIFY(store.use(bob.token, 13ms)); // other users keep theirs
    for (int i = 0; i < 100; ++i)
        store.create(QStringLiteral("alice"), 1, 20ms);
    QCOMPARE(store.size(), 4);
}

void tst_auth_sessions::throttleDoublesUpToAMinute()
{
    LoginThrottle t;
    const QString me = QStringLiteral("192.168.1.20");
    const QString alice = QStringLiteral("alice");
    Millis now = 1000s;
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(t.waitFor(me, alice, now), 0ms);
        t.failed(me, alice, now);
    }
    // After the fifth failure each try waits twice as long as the one before, up to 60 s.
    const QList<Millis> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    for (const Millis wait : waits) {
        QCOMPARE(t.waitFor(me, alice, now), wait);
        QCOMPARE(t.waitFor(me, QStringLiteral("bob"), now), wait); // the address waits
        QCOMPARE(t.waitFor(me, alice, now + wait - 1ms), 1ms);
        // Another address may try alice: it has no failure of its own.
        QCOMPARE(t.waitFor(QStringLiteral("192.168.1.21"), alice, now), 0ms);
        now += wait;
        QCOMPARE(t.waitFor(me, alice, now), 0ms);
        t.failed(me, alice, now);
    }
}

// A success forgives that account's failures from that address, nothing else: four guesses at
// alice and a viewer's own login, repeated, still run into the wait.
void tst_auth_sessions::throttleSuccessForgivesItsOwnOnly()
{
    LoginThrottle t;
    const QString me = QStringLiteral("10.0.0.7");
    const QString alice = QStringLiteral("alice");
    const QString bob = QStringLiteral("bob");
    int guesses = 0;
    for (int round = 0; round < 5 && t.waitFor(me, alice, 0ms) == 0ms; ++round) {
        for (int i = 0; i < 4 && t.waitFor(me, alice, 0ms) == 0ms; ++i, ++guesses)
            t.failed(me, alice, 0ms);
        t.succeeded(me, bob, 0ms);
    }
    QCOMPARE(guesses, 5);
    QVERIFY(t.waitFor(me, alice, 0ms) > 0ms);
    // Alice's own typos are forgiven by her login: five failures are free again.
    LoginThrottle own;
    for (int i = 0; i < 7; ++i)
        own.failed(me, alice, 0ms);
    QVERIFY(own.waitFor(me, alice, 0ms) > 0ms);
    own.succeeded(me, alice, 0ms);
    QCOMPARE(own.waitFor(me, alice, 0ms), 0ms);
    QCOMPARE(own.trackedAddresses(), 0);
    for (int i = 0; i < 4; ++i)
        own.failed(me, alice, 0ms);
    QCOMPARE(own.waitFor(me, alice, 0ms), 0ms);
    own.failed(me, alice, 0ms);
    QCOMPARE(own.waitFor(me, alice, 0ms), 1s);
}

// Guesses at one account from many addresses add up on the account: an address that has
// failed waits for it; one without a failure of its own still gets its check, so the account's
// owner cannot be locked out by guesses at the name.
void tst_auth_sessions::throttleCountsPerAccount()
{
    LoginThrottle t;
    const QString alice = QStringLiteral("alice");
    const auto address = [](int i) { return QStringLiteral("10.1.0.%1").arg(i); };
    for (int i = 0; i < 10; ++i) {
        QCOMPARE(t.waitFor(address(i), alice, 0ms), 0ms);
        t.failed(address(i), alice, 0ms);
    }
    for (int i = 0; i < 10; ++i) {
        QCOMPARE(t.waitFor(address(i), alice, 0ms), 1s);
        QCOMPARE(t.waitFor(address(i), QStringLiteral("bob"), 0ms), 0ms);
    }
    QCOMPARE(t.waitFor(address(99), alice, 0ms), 0ms);
    QVERIFY(!t.hasFailed(address(99)));
    QVERIFY(t.hasFailed(address(3)));
    // Her login (from anywhere) ends the account's record.
    t.succeeded(address(99), alice, 0ms);
    QVERIFY(t.isKnown(address(99), alice, 1h));
    QVERIFY(!t.isKnown(address(99), QStringLiteral("bob"), 1h));
    QVERIFY(!t.isKnown(address(3), alice, 1h));
    QCOMPARE(t.waitFor(address(3), alice, 0ms), 0ms);
}

// IPv6: each address is counted whole, and its /64 with a higher allowance. One host guessing
// from one address holds back none of its neighbours; one that runs through its /64's
// addresses holds back the /64 once past that allowance.
void tst_auth_sessions::throttleIpv6()
{
    LoginThrottle t;
    const QString user = QStringLiteral("alice");
    const QString attacker = QStringLiteral("fd77::66");
    const QString neighbour = QStringLiteral("fd77::5");
    for (int i = 0; i < 5; ++i)
        t.failed(attacker, user, 0ms);
    QVERIFY(t.waitFor(attacker, user, 0ms) > 0ms);
    QCOMPARE(t.waitFor(neighbour, QStringLiteral("bob"), 0ms), 0ms);
    QCOMPARE(t.waitFor(neighbour, user, 0ms), 0ms);
    for (int i = 0; i < 30; ++i)
        t.failed(QStringLiteral("fd77::1:%1").arg(i), QStringLiteral("bob"), 0ms);
    QVERIFY(t.waitFor(neighbour, QStringLiteral("carol"), 0ms) > 0ms);
    QCOMPARE(t.waitFor(QStringLiteral("fd78::5"), QStringLiteral("carol"), 0ms), 0ms);
}

void tst_auth_sessions::throttleKeys_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("network");
    QTest::newRow("IPv4") << "192.168.1.20"
                          << "192.168.1.20"
                          << "";
    QTest::newRow("IPv6") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd"
                          << "2001:db8:1:2:aaaa:bbbb:cccc:dddd"
                          << "2001:db8:1:2::/64";
    QTest::newRow("IPv6 other host, same /64") << "2001:db8:1:2:0::1"
                                               << "2001:db8:1:2::1"
                                               << "2001:db8:1:2::/64";
    QTest::newRow("IPv6 bracketed, with zone") << "[fe80::1%eth0]"
                                               << "fe80::1"
                                               << "fe80::/64";
    QTest::newRow("IPv4-mapped") << "::ffff:192.168.1.20"
                                 << "192.168.1.20"
                                 << "";
}

void tst_auth_sessions::throttleKeys()
{
    QFETCH(QString, address);
    QFETCH(QString, key);
    QFETCH(QString, network);
    QCOMPARE(LoginThrottle::addressKey(address), key);
    QCOMPARE(LoginThrottle::networkKey(address), network);
}

void tst_auth_sessions::throttleBoundedUnderSpray()
{
    ThrottleLimits limits;
    limits.capacity = 64;
    LoginThrottle t(limits);
    const QString attacker = QStringLiteral("10.9.9.9");
    const QString name = QStringLiteral("x");
    for (int i = 0; i < 6; ++i)
        t.failed(attacker, name, 0ms);
    QCOMPARE(t.waitFor(attacker, name, 0ms), 2s);
    // Ten thousand addresses, each failing six times within the same second at its own name.
    for (int i = 0; i < 10000; ++i) {
        const QString a =
            QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 255).arg(i & 255);
        for (int k = 0; k < 6; ++k)
            t.failed(a, QStringLiteral("n%1").arg(i), 500ms);
        QVERIFY(t.trackedAddresses() <= limits.capacity + 1);
    }
    // The attacker, still waiting, kept its record; the flood beyond the table waits as one.
    QCOMPARE(t.waitFor(attacker, name, 1s), 1s);
    QVERIFY(t.waitFor(QStringLiteral("10.200.0.1"), name, 1s) > 0ms);
    // Never a ban: a minute of quiet and a quarter of an hour later, all may try again.
    QCOMPARE(t.waitFor(QStringLiteral("10.200.0.1"), name, 61s), 0ms);
    t.failed(QStringLiteral("10.200.0.2"), name, 20min);
    QCOMPARE(t.waitFor(attacker, name, 20min), 0ms);
    QVERIFY(t.trackedAddresses() <= 2);
}

QTEST_GUILESS_MAIN(tst_auth_sessions)
#include "tst_auth_sessions.moc"
