// Fault drills on the device panels: boards that flood a panel with random bytes, split or merge
// their replies, accept and never answer, cannot be reached, or refuse while the log is long.
// A real network-controller window against simulated boards on loopback; at the end of each
// drill the other panels still work, no DeviceTable record has changed and closing the window
// writes a whole setting.ini.
#include "../link/AppFolder.h"
#include "../link/DeviceRecords.h"
#include "../link/UnreachableBoard.h"
#include "Drill.h"
#include "RelayBoard.h"
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "link/PanelLink.h"
#include "panels/PanelArea.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <memory>
#include <vector>

using namespace platform;
using panels::PanelArea;

namespace
{
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// What a fresh settings file holds after the window closes at 12000 x 8300 twips in English.
const QByteArray kSettings = "[TCPIP]\r\nWIDTH=12000\r\nHEIGHT=8300\r\nLANG= 2\r\n";

// The log as its box shows it: one line break for CR LF.
QString shownLog(QString log)
{
    log.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    log.replace(u'\r', u'\n');
    return log;
}

// Relay marks "1"/"0" for relays 1..12 of a board's state.
QString marksOf(quint16 bits)
{
    QString s;
    for (int n = 0; n < 12; ++n)
        s += (bits >> n) & 1 ? u'1' : u'0';
    return s;
}
} // namespace

class tst_fault_panels : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void floodOfRandomBytes();
    void splitOrMergedReplies_data();
    void splitOrMergedReplies();
    void boardAcceptsAndNeverAnswers();
    void boardNeverCompletesTheConnect();
    void refusingBoardAfterHoursOfLog();

  private:
    sim::RelayBoard *startBoard(const QString &address);
    int addDevice(const QString &ip, quint16 port, const QString &name);
    // Opens a panel for a healthy board; true once its first status reply is on screen.
    bool openHealthyPanel(const QString &address, quint16 relayBits);
    PanelArea &area() { return *form->panelArea(); }
    QString marks(int i);
    bool linkOpen(int i)
    {
        SocketControl *s = area().Winsocket[i];
        return s && s->State() == SocketControl::StateConnected;
    }
    // The healthy panels still switch: a click on relay n reaches the board and the image
    // follows its answer.
    void healthyPanelsStillSwitch(int relay);
    // Every record but the listed ones as it was; closing writes the whole settings file.
    void nothingLost(const QList<discovery::DeviceRecord> &before, QList<int> mayChangeCount);

    AppFolder folder;
    std::unique_ptr<app::Form2> form;
    std::vector<std::unique_ptr<sim::RelayBoard>> boards;
    QList<int> healthy; // panels opened by openHealthyPanel
};

void tst_fault_panels::initTestCase()
{
    QVERIFY(folder.isValid());
    setDefaultLocaleOverride(kLocaleEnglishUs);
    setMessageHandler([](const MessageRequest &) { return MessageAnswer::Ok; });
}

void tst_fault_panels::init()
{
    QFile::remove(folder.filePath("setting.ini"));
    healthy.clear();
    app::Form2Options o;
    o.search.targetHost = QStringLiteral("127.255.255.255");
    o.search.targetPort = 9;
    o.search.localPort = 0;
    form = std::make_unique<app::Form2>(o);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->setWidth(12000);
    form->setHeight(8300);
}

void tst_fault_panels::cleanup()
{
    form.reset();
    boards.clear();
}

sim::RelayBoard *tst_fault_panels::startBoard(const QString &address)
{
    auto b = std::make_unique<sim::RelayBoard>();
    b->setAddress(QHostAddress(address));
    b->setDiscoveryEnabled(false);
    if (!b->start()) {
        qWarning() << "board" << address << b->errorString();
        return nullptr; // the caller's QVERIFY fails the test at once
    }
    boards.push_back(std::move(b));
    return boards.back().get();
}

int tst_fault_panels::addDevice(const QString &ip, quint16 port, const QString &name)
{
    return testfixtures::addRelayDevice(form->deviceTable(), ip, port, name);
}

bool tst_fault_panels::openHealthyPanel(const QString &address, quint16 relayBits)
{
    sim::RelayBoard *b = startBoard(address);
    if (!b) return false;
    for (int n = 1; n <= 12; ++n)
        b->setRelay(n, (relayBits >> (n - 1)) & 1);
    const int i = addDevice(address, b->tcpPort(), QStringLiteral("OK ") + address);
    form->DoNewFrame(i);
    healthy.append(i);
    return QTest::qWaitFor([&] { return marks(i) == marksOf(relayBits); }, 10000);
}

QString tst_fault_panels::marks(int i)
{
    QString s;
    for (int n = 1; n <= 12; ++n) {
        ImageControl *b = area().ImageButton(n)[i];
        s += b ? tag(b) : QStringLiteral("?");
    }
    return s;
}

void tst_fault_panels::healthyPanelsStillSwitch(int relay)
{
    for (int i : std::as_const(healthy)) {
        sim::RelayBoard *b = nullptr;
        for (const auto &x : boards)
            if (x->address().toString() == form->deviceTable().at(i).Ip) b = x.get();
        QVERIFY(b);
        const bool was = b->relay(relay);
        QTest::mouseClick(area().ImageButton(relay)[i], Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(b->relay(relay), !was, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(marks(i), marksOf(b->relayBits()), 20000);
    }
}

void tst_fault_panels::nothingLost(const QList<discovery::DeviceRecord> &before,
                                   QList<int> mayChangeCount)
{
    const QList<discovery::DeviceRecord> after = tableSnapshot(form->deviceTable());
    QCOMPARE(after.size(), before.size());
    for (int i = 0; i < before.size(); ++i) {
        discovery::DeviceRecord expected = before[i];
        // A board's own count reply may set its record's relay count: that is no corruption.
        if (mayChangeCount.contains(i)) expected.RelayCount = after[i].RelayCount;
        QVERIFY2(sameRecord(after[i], expected), qPrintable(QStringLiteral("record %1").arg(i)));
    }
    for (int i : std::as_const(healthy))
        QVERIFY(area().isOpen(i));
    form->close();
    QCOMPARE(fileBytes(folder.filePath("setting.ini")), kSettings);
}

void tst_fault_panels::floodOfRandomBytes()
{
    // Two healthy panels beside the flooded one.
    QVERIFY(openHealthyPanel(QStringLiteral("127.0.2.2"), 0x0005));
    QVERIFY(openHealthyPanel(QStringLiteral("127.0.2.3"), 0x0A00));
    sim::RelayBoard *flooder = startBoard(QStringLiteral("127.0.2.4"));
    QVERIFY(flooder);
    const int f =
        addDevice(QStringLiteral("127.0.2.4"), flooder->tcpPort(), QStringLiteral("FLOOD"));
    form->DoNewFrame(f);
    QTRY_VERIFY(linkOpen(f));
    QVERIFY(flooder->waitForFrame(hex("7e")));
    const QList<discovery::DeviceRecord> before = tableSnapshot(form->deviceTable());

    qint64 bytesRead = 0;
    qsizetype longestEcho = 0;
    qsizetype longestBlock = 0;
    int wrongEchoes = 0;
    connect(area().link(f), &boardlink::PanelLink::blockHandled, this, [&](const QByteArray &b) {
        bytesRead += b.size();
        longestBlock = std::max(longestBlock, b.size());
        // The echo line shows the block's last bytes, as many as it keeps.
        const QString echo = form->TextReceive->text();
        longestEcho = std::max(longestEcho, echo.size());
        wrongEchoes += echo != boardlink::echoText(b.right(boardlink::kEchoMaxBytes));
    });
    LoopProbe probe;
    const qint64 rssBefore = residentKib();

    // 16 MB of random bytes in 64 KB writes, all handed to the board's socket at once.
    constexpr int kChunk = 64 * 1024;
    constexpr int kChunks = 256;
    for (int k = 0; k < kChunks; ++k)
        flooder->sendRaw(randomBytes(kChunk, quint32(k + 1)));
    const qint64 ticksAtStart = probe.ticks();

    // While the flood is being read the other panels still switch, and the probe ticks on.
    healthyPanelsStillSwitch(5);
    QTRY_VERIFY_WITH_TIMEOUT(bytesRead >= qint64(kChunk) * kChunks, 120000);
    QVERIFY(probe.ticks() > ticksAtStart);

    // Memory stays bounded, and so does the echo line.
    const qint64 rssAfter = residentKib();
    qInfo("resident memory %lld KiB before the flood, %lld KiB after; longest block %lld bytes, "
          "longest echo %lld chars, longest pause of the window thread %lld ms",
          rssBefore, rssAfter, qint64(longestBlock), qint64(longestEcho), probe.longestGapMs());
    QVERIFY2(rssAfter - rssBefore < 200 * 1024, "memory grew by more than 200 MB");
    QVERIFY2(longestEcho <= 5 * boardlink::kEchoMaxBytes, "the echo line grew with the block");
    QCOMPARE(wrongEchoes, 0);

    // The flooded panel recovers at its next poll: its relays show the board's state again.
    flooder->setRelay(2, true);
    flooder->setRelay(7, true);
    flooder->setRelay(11, true);
    QTRY_COMPARE_WITH_TIMEOUT(marks(f), marksOf(flooder->relayBits()), 10000);
    QVERIFY(area().isOpen(f));
    healthyPanelsStillSwitch(9);
    // Random blocks may begin with the count reply's code and set the flooded board's count.
    nothingLost(before, {f});
}

void tst_fault_panels::splitOrMergedReplies_data()
{
    QTest::addColumn<bool>("split");             // else merged in pairs
    QTest::addColumn<int>("boardBits");          // the board's relays
    QTest::addColumn<QStringList>("shownAfter"); // relay marks after each of the first blocks

    // A new panel shows every relay on. Split, the count reply FE 0C comes as FE (no count) and
    // 0C (no code); the status reply's first byte alone is a 1-byte 8A (nothing), and its bitmap
    // becomes a reply of its own, read by its first byte.
    const QString allOn = marksOf(0x0FFF);
    QTest::newRow("split: bitmap 05 00, no code")
        << true << 0x0005 << QStringList{allOn, allOn, allOn, allOn, allOn, allOn};
    // Relays 2, 4 and 8 on make the bitmap 8A 00: a 2-byte status reply, relays 1 to 8 off.
    const QString lowOff = marksOf(0x0F00);
    QTest::newRow("split: bitmap reads as 8A 00")
        << true << 0x008A << QStringList{allOn, allOn, allOn, lowOff, lowOff, lowOff};
    // Relays 1, 3 and 8 make it 85 00: all on needs 85 01, so nothing.
    QTest::newRow("split: bitmap reads as 85 00")
        << true << 0x0085 << QStringList{allOn, allOn, allOn, allOn, allOn, allOn};
    // Merged in pairs, only each block's first reply is read: the count reply hides the first
    // status reply, then each block holds two status replies.
    const QString board = marksOf(0x0421);
    QTest::newRow("merged: first of two read")
        << false << 0x0421 << QStringList{allOn, board, board};
}

void tst_fault_panels::splitOrMergedReplies()
{
    QFETCH(bool, split);
    QFETCH(int, boardBits);
    QFETCH(QStringList, shownAfter);

    QVERIFY(openHealthyPanel(QStringLiteral("127.0.2.2"), 0x0003));
    sim::RelayBoard *b = startBoard(QStringLiteral("127.0.2.5"));
    QVERIFY(b);
    for (int n = 1; n <= 12; ++n)
        b->setRelay(n, (boardBits >> (n - 1)) & 1);
    if (split)
        b->setSplitReplies(true);
    else
        b->setCoalesceReplies(true);
    const int i = addDevice(QStringLiteral("127.0.2.5"), b->tcpPort(), QStringLiteral("FAULTY"));
    const QList<discovery::DeviceRecord> before = tableSnapshot(form->deviceTable());
    form->DoNewFrame(i);
    QStringList shown;
    connect(area().link(i), &boardlink::PanelLink::blockHandled, this,
            [&] { shown.append(marks(i)); });

    // Several polls' worth of faulty replies; the display is what the rules make of them.
    QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= shownAfter.size(), 15000);
    QCOMPARE(shown.mid(0, shownAfter.size()), shownAfter);
    // The count reply never arrives whole when split: the record keeps its 12 relays.
    QCOMPARE(form->deviceTable().at(i).RelayCount, qint16(12));

    // Once the board answers whole replies again the next poll sets the display right.
    b->setSplitReplies(false);
    b->setCoalesceReplies(false);
    b->setRelay(6, !b->relay(6));
    QTRY_COMPARE_WITH_TIMEOUT(marks(i), marksOf(b->relayBits()), 10000);
    QVERIFY(area().isOpen(i));
    healthyPanelsStillSwitch(4);
    nothingLost(before, {});
}

void tst_fault_panels::boardAcceptsAndNeverAnswers()
{
    QVERIFY(openHealthyPanel(QStringLiteral("127.0.2.2"), 0x0100));
    sim::RelayBoard *b = startBoard(QStringLiteral("127.0.2.6"));
    QVERIFY(b);
    b->setConnectMode(sim::ConnectMode::Silent);
    const int i = addDevice(QStringLiteral("127.0.2.6"), b->tcpPort(), QStringLiteral("SILENT"));
    const QList<discovery::DeviceRecord> before = tableSnapshot(form->deviceTable());
    form->DoNewFrame(i);
    QTRY_VERIFY(linkOpen(i));

    // Polls and clicks go out on the open link and are never answered.
    LoopProbe probe;
    QVERIFY(b->waitForFrame(hex("0a"), 10000));
    QTest::mouseClick(area().ImageButton(3)[i], Qt::LeftButton);
    QVERIFY(b->waitForFrame(hex("0303")));
    QVERIFY(b->waitForReceived(4, 10000));
    QVERIFY(probe.ticks() > 0);
    QCOMPARE(b->connectionCount(), 1); // one link, kept open
    QVERIFY(area().isOpen(i));
    QCOMPARE(marks(i), marksOf(0x0FFF)); // a new panel's display, unchanged
    QCOMPARE(area().link(i)->framesDropped(), 0);
    QCOMPARE(area().link(i)->pendingFrames(), 0);
    healthyPanelsStillSwitch(12);
    nothingLost(before, {});
}

void tst_fault_panels::boardNeverCompletesTheConnect()
{
    QVERIFY(openHealthyPanel(QStringLiteral("127.0.2.2"), 0x0800));
    UnreachableBoard hole;
    if (!hole.start(QStringLiteral("127.0.2.7")))
        QSKIP("no loopback listener whose handshakes hang can be made here");
    const int i = addDevice(hole.address(), hole.port(), QStringLiteral("UNREACHABLE"));
    const QList<discovery::DeviceRecord> before = tableSnapshot(form->deviceTable());
    form->DoNewFrame(i);
    boardlink::PanelLink *l = area().link(i);
    QSignalSpy dropped(l, &boardlink::PanelLink::frameDropped);

    // A click waits for the link without holding up the window, then its frame is dropped;
    // the polls' frames go the same way, and nothing piles up.
    LoopProbe probe;
    QTest::mouseClick(area().ImageButton(2)[i], Qt::LeftButton);
    QCOMPARE(l->pendingFrames(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(dropped.contains({hex("0302")}), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(dropped.size() >= 4, 10000);
    QVERIFY(l->pendingFrames() <= 1);
    QCOMPARE(l->framesSent(), 0);
    QVERIFY(probe.ticks() > 0);
    QVERIFY(area().isOpen(i));
    healthyPanelsStillSwitch(7);
    nothingLost(before, {});
}

void tst_fault_panels::refusingBoardAfterHoursOfLog()
{
    // A board that refuses adds a line to the log at every poll; hours of it make a long log.
    QVERIFY(openHealthyPanel(QStringLiteral("127.0.2.2"), 0x0010));
    for (int k = 0; k < 10000; ++k)
        form->AppendLog(QStringLiteral("10061"), 1);
    QCOMPARE(form->Text_log->toPlainText(), shownLog(form->logText()));

    sim::RelayBoard *b = startBoard(QStringLiteral("127.0.2.8"));
    QVERIFY(b);
    b->setConnectMode(sim::ConnectMode::Refuse);
    const int i = addDevice(QStringLiteral("127.0.2.8"), b->tcpPort(), QStringLiteral("REFUSING"));
    const QList<discovery::DeviceRecord> before = tableSnapshot(form->deviceTable());
    // Each new line goes on the end of the log box; setting the whole text anew at every line
    // cost time in proportion to the log's length, many times a second with refusing boards.
    int rewritten = 0;
    connect(form->Text_log->document(), &QTextDocument::contentsChange, this,
            [&](int, int removed, int) { rewritten += removed > 0; });
    const qsizetype lines = form->logText().count(QStringLiteral("\r\n"));
    form->DoNewFrame(i);
    QTRY_VERIFY_WITH_TIMEOUT(form->logText().count(QStringLiteral("\r\n")) >= lines + 3, 10000);
    QCOMPARE(rewritten, 0);
    QVERIFY(form->logText().endsWith(QStringLiteral("\r\n10061")));
    QCOMPARE(form->Text_log->toPlainText(), shownLog(form->logText()));
    // The view stays at the top of the log, where setting the text put it.
    QCOMPARE(form->Text_log->textCursor().position(), 0);

    // A replacing line still replaces, and lines go on from there.
    form->AppendLog(QStringLiteral("replaced"), 0);
    form->AppendLog(QStringLiteral("next"), 1);
    QCOMPARE(form->Text_log->toPlainText(), QStringLiteral("replaced\nnext"));
    QVERIFY(area().isOpen(i));
    healthyPanelsStillSwitch(6);
    nothingLost(before, {});
}

QTEST_MAIN(tst_fault_panels)
#include "tst_fault_panels.moc"
