// The headless searches beyond the broadcast, on loopback against simulated devices: a typed
// range searched by unicast, paced, with the time limit from the last datagram; what a search
// sent, for the line that names it when nothing answers.
#include "RelayBoard.h"
#include "WifiIoModule.h"
#include "discovery/BoardSearch.h"
#include "discovery/SearchTargets.h"
#include "wifi_io/ModuleSearch.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace discovery;

namespace
{
QStringList hostsOf(const QString &range)
{
    QStringList hosts;
    for (const SearchTarget &t : rangeTargets(*parseSearchAddress(range).range, 0))
        hosts << t.host;
    return hosts;
}
} // namespace

class tst_search_reach : public QObject
{
    Q_OBJECT

  private slots:
    void boardRangeIsPacedAndTimedFromTheLastDatagram();
    void moduleRange();
    void sentToNamesAPlainTarget();
};

void tst_search_reach::boardRangeIsPacedAndTimedFromTheLastDatagram()
{
    // Boards at .2 and .3 inside the range, .70 outside it, all on one search port.
    std::vector<std::unique_ptr<sim::RelayBoard>> boards;
    quint16 port = 0;
    for (const char *ip : {"127.0.0.2", "127.0.0.3", "127.0.0.70"}) {
        auto b = std::make_unique<sim::RelayBoard>();
        b->setAddress(QHostAddress(QString::fromLatin1(ip)));
        b->setDiscoveryPort(port);
        QVERIFY2(b->start(), qPrintable(b->errorString()));
        port = b->discoveryPort();
        boards.push_back(std::move(b));
    }

    BoardSearch search;
    const QStringList hosts = hostsOf(QStringLiteral("127.0.0.0/26")); // 62 addresses
    search.setTargets(hosts);
    search.setTargetPort(port);
    search.setLocalPort(0);
    search.setTimeout(300);
    search.setPace(kSearchPaceMs);
    QSignalSpy sendingDone(&search, &BoardSearch::sendingFinished);
    QSignalSpy done(&search, &BoardSearch::finished);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(search.start().errorString(), QString());
    QVERIFY(search.isSending());
    QVERIFY(sendingDone.wait(5000));
    const qint64 sentAt = clock.elapsed();
    QVERIFY(!search.isSending());
    QVERIFY(done.isEmpty()); // the time limit starts only now
    QVERIFY(done.wait(5000));
    const qint64 doneAt = clock.elapsed();
    // One datagram per millisecond at most: 62 take 61 ms or more; then the whole time limit.
    QVERIFY2(sentAt >= 61, qPrintable(QString::number(sentAt)));
    QVERIFY2(doneAt - sentAt >= 250, qPrintable(QString::number(doneAt - sentAt)));

    QStringList found;
    for (const FoundBoard &b : search.found())
        found << b.address;
    found.sort();
    QCOMPARE(found, QStringList({"127.0.0.2", "127.0.0.3"}));
    QCOMPARE(boards[0]->receivedDatagrams(), QList<QByteArray>{QByteArray::fromHex("ff010102")});
    QCOMPARE(boards[1]->receivedDatagrams(), QList<QByteArray>{QByteArray::fromHex("ff010102")});
    QVERIFY(boards[2]->receivedDatagrams().isEmpty());
    QCOMPARE(search.sentTo().size(), hosts.size());
    QCOMPARE(describeTargets(search.sentTo()),
             QStringLiteral("127.0.0.1–127.0.0.62:%1 (62)").arg(port));
}

void tst_search_reach::moduleRange()
{
    sim::WifiIoModule module;
    module.setAddress(QHostAddress(QStringLiteral("127.0.0.5")));
    module.setName("IO-5");
    QVERIFY2(module.start(), qPrintable(module.errorString()));

    wifiio::ModuleSearch search;
    search.setTargets(hostsOf(QStringLiteral("127.0.0.4/30")));
    search.setTargetPort(module.discoveryPort());
    search.setLocalPort(0);
    search.setTimeout(300);
    search.setPace(kSearchPaceMs);
    QSignalSpy done(&search, &wifiio::ModuleSearch::finished);
    QCOMPARE(search.start().errorString(), QString());
    QVERIFY(done.wait(5000));
    QCOMPARE(search.found().size(), 1);
    QCOMPARE(search.found().first().address, QStringLiteral("127.0.0.5"));
    QCOMPARE(module.receivedDatagrams(), QList<QByteArray>{"HF-A11ASSISTHREAD"});
}

void tst_search_reach::sentToNamesAPlainTarget()
{
    BoardSearch search;
    search.setTargets({QStringLiteral("127.255.255.255")});
    search.setTargetPort(9); // nothing answers there
    search.setLocalPort(0);
    search.setTimeout(50);
    QSignalSpy done(&search, &BoardSearch::finished);
    QSignalSpy sendingDone(&search, &BoardSearch::sendingFinished);
    QCOMPARE(search.start().errorString(), QString());
    QVERIFY(!search.isSending()); // unpaced: everything went out in start()
    QVERIFY(done.wait(5000));
    QVERIFY(search.found().isEmpty());
    QCOMPARE(sendingDone.size(), 0);
    QCOMPARE(describeTargets(search.sentTo()), QStringLiteral("127.255.255.255:9"));
}

QTEST_GUILESS_MAIN(tst_search_reach)
#include "tst_search_reach.moc"
