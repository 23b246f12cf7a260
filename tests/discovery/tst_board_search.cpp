// The board search with no window against simulated boards on loopback: each board once per
// search, the time limit, replies that are not replies, and the fallback port.
#include "RelayBoard.h"
#include "discovery/BoardSearch.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

using namespace discovery;

namespace
{
const QString LoopbackBroadcast = QStringLiteral("127.255.255.255");

bool byAddress(const FoundBoard &a, const FoundBoard &b)
{
    return a.address < b.address;
}
} // namespace

class TstBoardSearch : public QObject
{
    Q_OBJECT

    std::vector<std::unique_ptr<sim::RelayBoard>> boards;

    // The returned pointer is not owning and stays valid until cleanup() clears the list. A board
    // that fails to start is still stored and returned, with only a warning in the test output.
    sim::RelayBoard *addBoard(const char *address, const QByteArray &name, quint16 version)
    {
        auto b = std::make_unique<sim::RelayBoard>();
        b->setAddress(QHostAddress(QString::fromLatin1(address)));
        b->setName(name);
        b->setVersion(version);
        // A search sends to a single target port, so later boards take over the port of the first
        // one.
        if (!boards.empty()) b->setDiscoveryPort(boards.front()->discoveryPort());
        if (!b->start()) qWarning("board did not start: %s", qPrintable(b->errorString()));
        boards.push_back(std::move(b));
        return boards.back().get();
    }

    // Call this after addBoard(): it reads the first board's port, and front() on an empty vector
    // is undefined.
    void aimAt(BoardSearch &search, int timeoutMs = 500)
    {
        search.setTargets({LoopbackBroadcast});
        search.setTargetPort(boards.front()->discoveryPort());
        // Port 0 lets the system pick a free port, so the tests don't depend on 1901 being
        // available.
        search.setLocalPort(0);
        search.setTimeout(timeoutMs);
    }

  private slots:
    // Qt Test runs this after each test function, also after a failed one, so the next test's
    // first board sets the shared port anew.
    void cleanup() { boards.clear(); }

    // Only reads the settings; start() is not called, so nothing is broadcast to a real network.
    void defaultsAreTheRealNetworks()
    {
        BoardSearch search;
        QCOMPARE(search.targets(), QStringList{"255.255.255.255"});
        QCOMPARE(search.targetPort(), 1901);
        QCOMPARE(search.localPort(), 1901);
        QCOMPARE(search.timeout(), 2000);
    }

    void everyBoardOncePerSearch()
    {
        addBoard("127.0.0.2", "Lab1", 258);
        addBoard("127.0.0.3", "Lab2", 260)->setDiscoveryReplyCount(2);
        addBoard("127.0.0.4", "", 0)->setDiscoveryReplyLength(15); // no version bytes
        BoardSearch search;
        aimAt(search);
        QSignalSpy found(&search, &BoardSearch::boardFound);
        QSignalSpy replies(&search, &BoardSearch::replyReceived);
        QSignalSpy finished(&search, &BoardSearch::finished);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(search.start().errorString(), QString());
        QVERIFY(search.isRunning());
        QVERIFY(finished.wait(5000));
        // The search uses its whole 500 ms even when every board has already answered; 450 leaves
        // room for timer tolerance.
        QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!search.isRunning());
        QCOMPARE(found.size(), 3);
        QCOMPARE(replies.size(), 4); // Lab2 answered twice
        QList<FoundBoard> got = search.found();
        std::sort(got.begin(), got.end(), byAddress);
        QCOMPARE(got, (QList<FoundBoard>{{"127.0.0.2", "Lab1", 258, "02:00:00:00:00:02"},
                                         {"127.0.0.3", "Lab2", 260, "02:00:00:00:00:03"},
                                         {"127.0.0.4", "", std::nullopt, "02:00:00:00:00:04"}}));
        // A missing version is nullopt and shows as empty text, which keeps it distinct from a
        // reported version 0.
        QCOMPARE(got[2].versionText(), QString());

        // A second search starts from an empty list.
        QCOMPARE(search.start().errorString(), QString());
        // No event loop has run since start(), so no new reply can have been handled yet and the
        // count shows the clearing alone.
        QCOMPARE(search.found().size(), 0);
        QVERIFY(finished.wait(5000));
        QCOMPARE(search.found().size(), 3);
    }

    void datagramsThatAreNoRepliesAreIgnored()
    {
        // This board sends back the search request's own four bytes; the next one sends just two
        // bytes.
        addBoard("127.0.0.2", "Lab1", 258)
            ->setDiscoveryReplyOverride(QByteArray::fromHex("ff010102"));
        addBoard("127.0.0.3", "Lab2", 258)->setDiscoveryReplyOverride(QByteArray::fromHex("ff24"));
        BoardSearch search;
        aimAt(search, 300);
        QSignalSpy finished(&search, &BoardSearch::finished);
        QSignalSpy replies(&search, &BoardSearch::replyReceived);
        QCOMPARE(search.start().errorString(), QString());
        QVERIFY(finished.wait(5000));
        QCOMPARE(replies.size(), 0);
        QVERIFY(search.found().isEmpty());
    }

    void takenLocalPortFallsBackWithANote()
    {
        addBoard("127.0.0.2", "Lab1", 258);
        QUdpSocket holder; // a window holding the search port
        // The exclusive bind makes a second bind to this port fail. The holder must stay alive
        // through both searches below.
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
        BoardSearch search;
        aimAt(search);
        search.setLocalPort(holder.localPort());
        QSignalSpy notes(&search, &BoardSearch::note);
        QSignalSpy finished(&search, &BoardSearch::finished);
        QCOMPARE(search.start().errorString(), QString());
        // The note is raised inside start() itself, as no event loop has run before this check.
        QCOMPARE(notes.size(), 1);
        const QString note = notes.first().first().toString();
        QVERIFY2(note.contains(QString::number(holder.localPort())) && note.contains("in use"),
                 qPrintable(note));
        QVERIFY(search.boundPort() != 0 && search.boundPort() != holder.localPort());
        QVERIFY(finished.wait(5000));
        QCOMPARE(search.found().size(), 1); // the simulated board answers to the request's port

        // Without the fallback the search fails as the window's does.
        search.setLocalPortFallback(false);
        // 10048 is the Winsock number for an address already in use.
        QCOMPARE(search.start().number(), 10048);
        QVERIFY(!search.isRunning());
    }

    void stopEndsWithoutFinished()
    {
        addBoard("127.0.0.2", "Lab1", 258)->setReplyDelay(300);
        BoardSearch search;
        aimAt(search, 200);
        QSignalSpy finished(&search, &BoardSearch::finished);
        QSignalSpy found(&search, &BoardSearch::boardFound);
        QCOMPARE(search.start().errorString(), QString());
        search.stop();
        // 600 ms outlasts both the 200 ms limit and the 300 ms reply delay, so a timer or reply
        // surviving stop() would show up here.
        QVERIFY(!finished.wait(600));
        QCOMPARE(found.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TstBoardSearch)
#include "tst_board_search.moc"
