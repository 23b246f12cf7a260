// Where searches go: typed addresses and ranges, the adapters' broadcast addresses, the text of
// what a search tried, the one-row-per-device rule across adapters, and the paced sender.
#include "discovery/SearchTargets.h"
#include "platform/PacedSender.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace discovery;
using platform::PacedSender;

// The test tables store their cells as meta types, so the enum has to be declared as one, at
// global scope and before its first use in addColumn or QFETCH.
Q_DECLARE_METATYPE(discovery::SearchAddressError)

class tst_searchtargets : public QObject
{
    Q_OBJECT

  private slots:
    void parseAddress_data();
    void parseAddress();
    void rangeHosts_data();
    void rangeHosts();
    void everyErrorHasAMessage();
    void moduleBroadcast_data();
    void moduleBroadcast();
    void describe_data();
    void describe();
    void replyFilter();
    void pacedSenderSpacesDatagrams();
    void pacedSenderStopsOnFirstError();
    void pacedSenderWithOneTarget();
};

// An accepted row gives the normalised range text, a refused one an empty string. The error
// matters as much as the refusal, because each kind has its own message.
void tst_searchtargets::parseAddress_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<SearchAddressError>("error");
    QTest::addColumn<QString>("range"); // SearchRange::text() when accepted

    using E = SearchAddressError;
    QTest::newRow("one address") << "192.168.5.20" << E::None << "192.168.5.20";
    QTest::newRow("blanks around") << "  10.0.0.7 \t" << E::None << "10.0.0.7";
    QTest::newRow("/24") << "192.168.5.0/24" << E::None << "192.168.5.0/24";
    QTest::newRow("host bits dropped") << "192.168.5.77/24" << E::None << "192.168.5.0/24";
    QTest::newRow("/22 is the widest") << "10.1.7.9/22" << E::None << "10.1.4.0/22";
    // A single address is written without its prefix, so "/32" and the bare address give the same
    // text.
    QTest::newRow("/32") << "10.0.0.1/32" << E::None << "10.0.0.1";
    QTest::newRow("/31") << "10.0.0.1/31" << E::None << "10.0.0.0/31";
    QTest::newRow("loopback") << "127.0.0.2" << E::None << "127.0.0.2";
    QTest::newRow("empty") << "" << E::Empty << "";
    QTest::newRow("only blanks") << "   " << E::Empty << "";
    QTest::newRow("text") << "printer" << E::NotAnAddress << "";
    // Names are refused, not resolved.
    QTest::newRow("host name with dots") << "board.local" << E::NotAnAddress << "";
    QTest::newRow("300.1.1.1") << "300.1.1.1" << E::NotAnAddress << "";
    QTest::newRow("three parts") << "192.168.5" << E::NotAnAddress << "";
    QTest::newRow("five parts") << "1.2.3.4.5" << E::NotAnAddress << "";
    QTest::newRow("empty part") << "1..3.4" << E::NotAnAddress << "";
    // A leading zero is refused because some parsers read such a part as octal.
    QTest::newRow("leading zero") << "192.168.05.1" << E::NotAnAddress << "";
    QTest::newRow("sign") << "+1.2.3.4" << E::NotAnAddress << "";
    QTest::newRow("blank inside") << "1.2. 3.4" << E::NotAnAddress << "";
    // The first digit is a Unicode digit outside ASCII, which a check such as QChar::isDigit would
    // let through.
    QTest::newRow("full-width digits") << "１.2.3.4" << E::NotAnAddress << "";
    // A prefix above 32 is malformed input, whereas 0 to 21 is well formed and reported as too
    // wide.
    QTest::newRow("prefix 33") << "10.0.0.0/33" << E::NotAnAddress << "";
    QTest::newRow("prefix empty") << "10.0.0.0/" << E::NotAnAddress << "";
    QTest::newRow("prefix text") << "10.0.0.0/x" << E::NotAnAddress << "";
    QTest::newRow("netmask form") << "10.0.0.0/255.255.255.0" << E::NotAnAddress << "";
    QTest::newRow("two slashes") << "10.0.0.0/24/24" << E::NotAnAddress << "";
    QTest::newRow("/8") << "10.0.0.0/8" << E::RangeTooWide << "";
    QTest::newRow("/21") << "192.168.0.0/21" << E::RangeTooWide << "";
    QTest::newRow("/0") << "0.0.0.0/0" << E::RangeTooWide << "";
    QTest::newRow("IPv6") << "fe80::1" << E::Ipv6 << "";
    // IPv6 is recognised before the prefix is judged; otherwise 64 would make this NotAnAddress.
    QTest::newRow("IPv6 range") << "2001:db8::/64" << E::Ipv6 << "";
    QTest::newRow("IPv4-mapped IPv6") << "::ffff:192.168.5.1" << E::Ipv6 << "";
    QTest::newRow("limited broadcast") << "255.255.255.255" << E::NotUnicast << "";
    QTest::newRow("multicast") << "224.0.0.1" << E::NotUnicast << "";
    QTest::newRow("multicast range") << "239.1.1.0/24" << E::NotUnicast << "";
    QTest::newRow("this network") << "0.0.0.0" << E::NotUnicast << "";
}

void tst_searchtargets::parseAddress()
{
    QFETCH(QString, input);
    QFETCH(SearchAddressError, error);
    QFETCH(QString, range);
    const SearchAddressInput r = parseSearchAddress(input);
    QCOMPARE(r.error, error);
    // A range is present exactly when there is no error, so callers may test either one.
    QCOMPARE(r.range.has_value(), error == SearchAddressError::None);
    if (r.range) QCOMPARE(r.range->text(), range);
}

// From /30 upwards in size the network and broadcast addresses are left out: /24 has 256 - 2 = 254
// hosts and /22 has 1024 - 2 = 1022. A /31 has no such pair, so both of its addresses are
// searched.
void tst_searchtargets::rangeHosts_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::newRow("one address") << "192.168.5.20" << 1 << "192.168.5.20"
                                 << "192.168.5.20";
    QTest::newRow("/31: both") << "10.0.0.0/31" << 2 << "10.0.0.0"
                               << "10.0.0.1";
    QTest::newRow("/30: the two hosts") << "10.0.0.4/30" << 2 << "10.0.0.5"
                                        << "10.0.0.6";
    QTest::newRow("/24 without .0 and .255") << "192.168.5.0/24" << 254 << "192.168.5.1"
                                             << "192.168.5.254";
    QTest::newRow("/22 crosses three .255") << "10.1.4.0/22" << 1022 << "10.1.4.1"
                                            << "10.1.7.254";
}

void tst_searchtargets::rangeHosts()
{
    QFETCH(QString, input);
    QFETCH(int, count);
    QFETCH(QString, first);
    QFETCH(QString, last);
    const SearchAddressInput r = parseSearchAddress(input);
    QVERIFY(r.range);
    const QList<SearchTarget> targets = rangeTargets(*r.range, 1901);
    QCOMPARE(targets.size(), count);
    QCOMPARE(targets.first().host, first);
    QCOMPARE(targets.last().host, last);
    for (const SearchTarget &t : targets) {
        QCOMPARE(t.port, 1901);
        // Range targets name no adapter; index 0 is also what the plain targets in describe_data
        // carry.
        QCOMPARE(t.interfaceIndex, 0);
    }
    // Inside a /22 the .255 and .0 of the inner /24s are ordinary hosts.
    if (count == 1022) {
        QCOMPARE(targets.at(254).host, QStringLiteral("10.1.4.255"));
        QCOMPARE(targets.at(255).host, QStringLiteral("10.1.5.0"));
    }
}

void tst_searchtargets::everyErrorHasAMessage()
{
    using E = SearchAddressError;
    // The list is written by hand, so a new error value has to be added here to be checked.
    for (const E e : {E::Empty, E::NotAnAddress, E::Ipv6, E::RangeTooWide, E::NotUnicast}) {
        QVERIFY(searchAddressErrorKey(e).startsWith(QStringLiteral("lang_search_address_")));
        QVERIFY(!searchAddressErrorText(e).isEmpty());
    }
    QVERIFY(searchAddressErrorKey(E::None).isEmpty());
}

void tst_searchtargets::moduleBroadcast_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<QString>("broadcast"); // as the system gives it; empty: none
    QTest::addColumn<QString>("target");
    QTest::newRow("/24") << "10.10.100.100" << 24 << "10.10.100.255"
                         << "10.10.100.255";
    QTest::newRow("/24, odd system broadcast") << "10.10.100.100" << 24 << "10.10.100.0"
                                               << "10.10.100.255";
    QTest::newRow("/16") << "172.16.3.4" << 16 << "172.16.255.255"
                         << "172.16.255.255";
    QTest::newRow("/16 without broadcast") << "172.16.3.4" << 16 << ""
                                           << "172.16.255.255";
    // A /25 splits the last byte at 128: 200 falls in the upper half, ending at 255, and 20 in the
    // lower half, ending at 127.
    QTest::newRow("/25 upper half") << "192.168.1.200" << 25 << ""
                                    << "192.168.1.255";
    QTest::newRow("/25 lower half") << "192.168.1.20" << 25 << ""
                                    << "192.168.1.127";
    QTest::newRow("/20") << "10.0.17.5" << 20 << "10.0.31.255"
                         << "10.0.31.255";
}

void tst_searchtargets::moduleBroadcast()
{
    QFETCH(QString, address);
    QFETCH(int, prefix);
    QFETCH(QString, broadcast);
    QFETCH(QString, target);
    std::optional<quint32> b;
    // An empty cell stays an empty optional, the case of a system that gives no broadcast address.
    // Addresses are dereferenced unchecked, so the rows must hold valid ones.
    if (!broadcast.isEmpty()) b = *parseIpv4(broadcast);
    QCOMPARE(moduleSearchBroadcast(*parseIpv4(address), prefix, b), target);
}

void tst_searchtargets::describe_data()
{
    QTest::addColumn<QList<SearchTarget>>("targets");
    QTest::addColumn<QString>("text");
    // The fields are host, port, interface index, adapter name and the adapter's own address. The
    // last two make the part before the arrow and are empty for a target without an adapter.
    const SearchTarget eth0{"255.255.255.255", 1901, 2, "eth0", "10.1.0.5"};
    const SearchTarget eth1{"255.255.255.255", 1901, 3, "eth1", "10.2.0.5"};
    QTest::newRow("nothing") << QList<SearchTarget>{} << "";
    QTest::newRow("one adapter") << QList<SearchTarget>{eth0}
                                 << "eth0 10.1.0.5 → 255.255.255.255:1901";
    QTest::newRow("two adapters")
        << QList<SearchTarget>{eth0, eth1}
        << "eth0 10.1.0.5 → 255.255.255.255:1901, eth1 10.2.0.5 → 255.255.255.255:1901";
    QTest::newRow("a plain target")
        << QList<SearchTarget>{{"127.255.255.255", 5000, 0, {}, {}}} << "127.255.255.255:5000";
    // .1 and .9 are not consecutive, so each is listed; a dash would claim addresses that were not
    // tried.
    QTest::newRow("addresses that are no range")
        << QList<SearchTarget>{{"10.0.0.1", 1901, 0, {}, {}}, {"10.0.0.9", 1901, 0, {}, {}}}
        << "10.0.0.1:1901, 10.0.0.9:1901";
    // A consecutive run is shortened to first, last, port and count, which keeps 254 targets on
    // one line.
    QTest::newRow("a range") << rangeTargets(*parseSearchAddress("192.168.5.0/24").range, 1901)
                             << "192.168.5.1–192.168.5.254:1901 (254)";
}

void tst_searchtargets::describe()
{
    QFETCH(QList<SearchTarget>, targets);
    QFETCH(QString, text);
    QCOMPARE(describeTargets(targets), text);
}

void tst_searchtargets::replyFilter()
{
    // The filter remembers for each device address the adapter that first delivered it, so the
    // order of the calls below is part of the test.
    ReplyFilter f;
    // Heard first on adapter 2, a board's copy through adapter 3 is dropped; a second reply
    // through adapter 2 (a board that answers twice) is still taken.
    QVERIFY(f.accept("10.1.0.11", "2/10.1.0.5"));
    QVERIFY(!f.accept("10.1.0.11", "3/10.2.0.5"));
    QVERIFY(f.accept("10.1.0.11", "2/10.1.0.5"));
    // Another board is judged on its own.
    QVERIFY(f.accept("10.2.0.12", "3/10.2.0.5"));
    QVERIFY(!f.accept("10.2.0.12", "2/10.1.0.5"));
    // Where the system did not say, every datagram counts.
    QVERIFY(f.accept("10.1.0.11", ""));
    // A new search starts afresh.
    f.reset();
    // The adapters swap roles after the reset: the one refused before is now heard first and wins,
    // which shows that nothing was remembered.
    QVERIFY(f.accept("10.1.0.11", "3/10.2.0.5"));
    QVERIFY(!f.accept("10.1.0.11", "2/10.1.0.5"));
}

void tst_searchtargets::pacedSenderSpacesDatagrams()
{
    // 64 addresses less network and broadcast leave 62. Nothing goes on the network, because the
    // callback only records the call.
    const QList<SearchTarget> targets =
        rangeTargets(*parseSearchAddress("192.0.2.0/26").range, 1901); // 62 hosts
    PacedSender sender;
    QSignalSpy finished(&sender, &PacedSender::finished);
    QElapsedTimer clock;
    QList<qint64> at;
    QStringList hosts;
    clock.start();
    const int error = sender.start(targets, [&](const SearchTarget &t) {
        at.append(clock.nsecsElapsed());
        hosts.append(t.host);
        return t.host.endsWith(QLatin1String(".9")) ? 10065 : 0; // one refused: the run goes on
    });
    QCOMPARE(error, 0);
    // No event loop has run since start(), so the timer cannot have sent a second one yet.
    QCOMPARE(hosts.size(), 1); // the first at once, the rest on the timer
    QVERIFY(sender.isRunning());
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    QVERIFY(!sender.isRunning());
    QCOMPARE(hosts.size(), targets.size());
    QCOMPARE(hosts.first(), QStringLiteral("192.0.2.1"));
    QCOMPARE(hosts.last(), QStringLiteral("192.0.2.62"));
    // sent() counts attempts, so the refused one is among the 62 as well as in failed().
    QCOMPARE(sender.sent(), targets.size());
    QCOMPARE(sender.failed(), 1);
    // At most one datagram per millisecond, over the whole run and between any two.
    QVERIFY2(at.last() - at.first() >= qint64(targets.size() - 1) * 1000000,
             qPrintable(QString::number(at.last() - at.first())));
    // A single gap may be 0.1 ms short to allow for timer jitter. The check above keeps the whole
    // run to 61 gaps of 1 ms, so short gaps cannot add up to a faster pace.
    for (int i = 1; i < at.size(); ++i)
        QVERIFY2(at[i] - at[i - 1] >= 900000, qPrintable(QString::number(at[i] - at[i - 1])));
    // Lets the event loop run on, so that a timer left active would show up as a second finished
    // signal.
    QTest::qWait(20);
    QCOMPARE(finished.size(), 1);
}

void tst_searchtargets::pacedSenderStopsOnFirstError()
{
    PacedSender sender;
    QSignalSpy finished(&sender, &PacedSender::finished);
    int calls = 0;
    // A /30 has two hosts, so there is a second target that must not be tried after the first has
    // failed.
    const int error = sender.start(rangeTargets(*parseSearchAddress("192.0.2.0/30").range, 1),
                                   [&](const SearchTarget &) {
                                       ++calls;
                                       return 10048;
                                   });
    QCOMPARE(error, 10048);
    QVERIFY(!sender.isRunning());
    QTest::qWait(20);
    QCOMPARE(calls, 1);
    // A failed start is told by the return value alone; a caller that waited for finished would
    // wait in vain.
    QCOMPARE(finished.size(), 0);
}

// With one target the whole run ends inside start(), and no finished signal follows. Callers have
// to look at isRunning() after start() to know whether there is a signal to wait for.
void tst_searchtargets::pacedSenderWithOneTarget()
{
    PacedSender sender;
    QSignalSpy finished(&sender, &PacedSender::finished);
    int calls = 0;
    QCOMPARE(sender.start({{"192.0.2.7", 1901, 0, {}, {}}},
                          [&](const SearchTarget &) {
                              ++calls;
                              return 0;
                          }),
             0);
    QCOMPARE(calls, 1);
    QVERIFY(!sender.isRunning());
    QTest::qWait(20);
    QCOMPARE(finished.size(), 0);
}

// Needs no display, but does create the application object whose event loop drives the sender's
// timer.
QTEST_GUILESS_MAIN(tst_searchtargets)
#include "tst_searchtargets.moc"
