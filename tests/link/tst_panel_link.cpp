// One panel's link against the simulated board on loopback: sending without holding up the
// window, socket errors, the poll phases, and replies applied to the panel's controls.
#include "AppFolder.h"
#include "RelayBoard.h"
#include "UnreachableBoard.h"
#include "discovery/DeviceTable.h"
#include "link/PanelLink.h"
#include "platform/Controls.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace boardlink;
using namespace platform;

// The records a window would own and hand to its panels' links.
discovery::DeviceTableData &records()
{
    // One table serves the whole test program. init() empties it before each test, so records and
    // indexes of one test do not reach the next.
    static discovery::DeviceTableData table;
    return table;
}

namespace
{
QByteArray hex(const char *h)
{
    // fromHex() skips characters that are not hex digits, so a typing error in a fixture gives
    // other bytes and no error.
    return QByteArray::fromHex(h);
}

// The controls of one panel, as the panel area would give them to its link.
struct Rig {
    // root has to stay the first member: members are built in declaration order, and the controls
    // below take root or frame as their parent.
    QWidget root;
    FrameControl *frame = new FrameControl(QStringLiteral("Name"), &root);
    TimerControl *timer = new TimerControl(&root);
    SocketControl *socket = new SocketControl(&root);
    ImageControl *status = new ImageControl(frame);
    ImageControl *normal = new ImageControl(frame);
    ImageControl *bypass = new ImageControl(frame);
    LabelControl *voltage = new LabelControl(QStringLiteral("Voltage: 220 V"), frame);
    // Index n holds the image of relay n + 1.
    std::array<ImageControl *, kRelayCount> buttons{};
    QStringList log;
    // The starting text differs from an empty string, so a test can tell a cleared echo from a
    // hook that was not called.
    QString echo = QStringLiteral("untouched");
    QList<int> arranged;
    PanelLink *link = nullptr;

    // Builds a panel in its starting state: poll phase 0 and every relay and mode mark at 1. An
    // "on" reply therefore loads nothing at first, while an "off" reply loads one picture for each
    // image it changes.
    explicit Rig(int index)
    {
        setTag(frame, QString::number(index));
        setTag(timer, QStringLiteral("0"));
        setTag(normal, QStringLiteral("1"));
        setTag(bypass, QStringLiteral("1"));
        // The values follow the field order of PanelControls; the empty braces at the end are the
        // relay images, which the loop fills in.
        PanelControls c{frame, timer, socket, status, normal, bypass, voltage, {}};
        for (int n = 0; n < kRelayCount; ++n) {
            buttons[n] = new ImageControl(frame);
            setTag(buttons[n], QStringLiteral("1"));
            c.ImageButton[n] = buttons[n];
        }
        // The hooks capture this and write into the Rig that built them, so a Rig has to stay at
        // its address. Its QWidget member already rules out copying.
        LinkHooks hooks;
        hooks.table = &records();
        hooks.appendLog = [this](const QString &text, int mode) {
            // A failing QCOMPARE returns from the lambda only: the test is marked as failed and
            // goes on, but the text does not reach log.
            QCOMPARE(mode, 1);
            log.append(text);
        };
        hooks.showReceived = [this](const QString &text) { echo = text; };
        hooks.arrangeRelayButtons = [this](int i) { arranged.append(i); };
        link = new PanelLink(index, c, hooks, frame);
    }

    // Joins the Tags in relay order, so "101000000000" means that relays 1 and 3 are on.
    QString relayTags() const
    {
        QString s;
        for (ImageControl *b : buttons)
            s += tag(b);
        return s;
    }
    // Sums the loads of the relay and mode images. The status image is left out because its
    // picture follows the connection and not the replies.
    int loads() const
    {
        int n = normal->pictureLoads() + bypass->pictureLoads();
        for (ImageControl *b : buttons)
            n += b->pictureLoads();
        return n;
    }
    bool open() const { return socket->State() == SocketControl::StateConnected; }
};
} // namespace

// Each test starts with a new simulated board and an empty table. It adds a record, builds a Rig
// on that record's index, drives the link through ImageStatus_Click(), SendToPanel(), closeLink()
// or the timer, and checks the panel's controls, the board's side or both. Waiting is done by
// running the event loop, since link and board work through it.
class tst_panel_link : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase() { QVERIFY(folder.isValid()); }
    void init();
    void cleanup();

    void connectActionShowsRunAndConnects();
    void connectActionOnOpenLinkOnlyReloadsRun();
    void frameOnOpenLinkGoesOutAtOnce();
    void frameWaitsForTheLinkWithoutBlocking();
    void waitingFramesKeepTheirOrder();
    void frameAfterBoardDroppedLinkGoesOutOnReconnect();
    void frameDroppedWhenBoardUnreachable();
    void expiredFrameNeverGoesOutLater();
    void connectAfterTheDeadlineSendsNothingOld();
    void closeDropsWaitingFrames();
    void socketErrors_data();
    void socketErrors();
    void pollPhases_data();
    void pollPhases();
    void replies_data();
    void replies();
    void relayCountStoredAndArranged();
    void emptyArrivalClearsEcho();

  private:
    // Returns the index of the new record, which a Rig needs. The default address is the one
    // init() gives the board.
    int addRecord(quint16 port, const QString &ip = QStringLiteral("127.0.0.2"));
    bool openLink(Rig &rig);

    AppFolder folder;
    std::unique_ptr<sim::RelayBoard> board;
};

void tst_panel_link::init()
{
    records().reset();
    // A new board means that received() and connectionCount() hold nothing from the test before.
    board = std::make_unique<sim::RelayBoard>();
    board->setAddress(QHostAddress(QStringLiteral("127.0.0.2")));
    // Discovery plays no part here, because the tests add their records by hand.
    board->setDiscoveryEnabled(false);
    // If the board cannot start, init() fails and Qt Test skips the test function that would need
    // it.
    QVERIFY2(board->start(), qPrintable(board->errorString()));
}

void tst_panel_link::cleanup()
{
    // Runs after the test function has returned, so its Rig and link are already gone when the
    // board goes.
    board.reset();
}

int tst_panel_link::addRecord(quint16 port, const QString &ip)
{
    discovery::DeviceRecord r;
    r.Ip = ip;
    r.Name = QStringLiteral("BOARD");
    // Ports above 32767 turn negative here: 50000 is stored as -15536. The link has to read the
    // field back as unsigned to reach the board.
    r.Port = qint16(port); // the record's 16 signed bits, as discovery stores them
    // Twelve differs from the counts that relayCountStoredAndArranged() has the board report, so a
    // stored reply shows up as a change.
    r.RelayCount = 12;
    return records().append(r);
}

// Clicks the status image and runs the event loop until the socket is connected, for 5 seconds at
// most. False means that the link did not open in that time.
bool tst_panel_link::openLink(Rig &rig)
{
    rig.link->ImageStatus_Click();
    return QTest::qWaitFor([&] { return rig.open(); }, 5000);
}

void tst_panel_link::connectActionShowsRunAndConnects()
{
    Rig rig(addRecord(board->tcpPort()));
    rig.link->ImageStatus_Click();
    // The click itself shows run.jpg; the event loop has not run yet, so the picture does not
    // depend on the connect succeeding.
    QCOMPARE(rig.status->pictureSource(), folder.filePath("run.jpg"));
    QCOMPARE(rig.socket->RemoteHost(), QStringLiteral("127.0.0.2"));
    QCOMPARE(rig.socket->RemotePort(), int(board->tcpPort()));
    // Board and socket learn of the connection at different moments, so each side is waited for on
    // its own.
    QVERIFY(board->waitForConnection(1));
    QTRY_VERIFY(rig.open());
    QVERIFY(board->received().isEmpty()); // nothing is said when the link opens
}

void tst_panel_link::connectActionOnOpenLinkOnlyReloadsRun()
{
    Rig rig(addRecord(board->tcpPort()));
    QVERIFY(openLink(rig));
    const int loads = rig.status->pictureLoads();
    rig.link->ImageStatus_Click();
    // The picture is loaded again although run.jpg is already up. The relay marks differ: they
    // skip a load when nothing changes.
    QCOMPARE(rig.status->pictureLoads(), loads + 1);
    QVERIFY(rig.open());
    QCOMPARE(board->connectionCount(), 1);
    QCOMPARE(rig.link->framesSent(), 0);
}

void tst_panel_link::frameOnOpenLinkGoesOutAtOnce()
{
    Rig rig(addRecord(board->tcpPort()));
    QVERIFY(openLink(rig));
    rig.link->SendToPanel(hex("0305"));
    QCOMPARE(rig.link->framesSent(), 1); // handed to the socket within the call
    QCOMPARE(rig.link->pendingFrames(), 0);
    QVERIFY(board->waitForFrame(hex("0305")));
}

void tst_panel_link::frameWaitsForTheLinkWithoutBlocking()
{
    Rig rig(addRecord(board->tcpPort()));
    QSignalSpy sent(rig.link, &PanelLink::frameSent);
    rig.link->ImageStatus_Click();
    // Makes sure the test takes the waiting path; on an open link the frame would go out within
    // the call.
    QVERIFY(!rig.open());
    rig.link->SendToPanel(hex("030a"));
    // The call returned before the link could open: the frame waits on the panel.
    QCOMPARE(rig.link->pendingFrames(), 1);
    QCOMPARE(rig.link->framesSent(), 0);
    QVERIFY(sent.wait(2000));
    QCOMPARE(sent.at(0).at(0).toByteArray(), hex("030a"));
    QVERIFY(board->waitForFrame(hex("030a")));
    QCOMPARE(rig.link->framesDropped(), 0);
}

void tst_panel_link::waitingFramesKeepTheirOrder()
{
    Rig rig(addRecord(board->tcpPort()));
    rig.link->ImageStatus_Click();
    rig.link->SendToPanel(hex("0301"));
    rig.link->SendToPanel(hex("0302"));
    rig.link->SendToPanel(hex("0a"));
    QCOMPARE(rig.link->pendingFrames(), 3);
    // Frames sent back to back may share one TCP segment, yet received() has to list them as
    // three, in the order of the calls.
    QVERIFY(board->waitForReceived(3));
    QCOMPARE(board->received(), (QList<QByteArray>{hex("0301"), hex("0302"), hex("0a")}));
    QCOMPARE(board->connectionCount(), 1);
}

void tst_panel_link::frameAfterBoardDroppedLinkGoesOutOnReconnect()
{
    Rig rig(addRecord(board->tcpPort()));
    QVERIFY(openLink(rig));
    board->dropConnections();
    // The socket has to notice the loss first. Until then it still counts as connected, and the
    // frame would not be put in the waiting list.
    QTRY_VERIFY(!rig.open());
    rig.link->SendToPanel(hex("0305"));
    QCOMPARE(rig.link->pendingFrames(), 1);
    QVERIFY(board->waitForFrame(hex("0305")));
    // SendToPanel() made the second connection by itself, as the status image was clicked only for
    // the first.
    QCOMPARE(board->connectionCount(), 2);
    QCOMPARE(rig.link->framesDropped(), 0);
}

void tst_panel_link::frameDroppedWhenBoardUnreachable()
{
    UnreachableBoard nowhere;
    QVERIFY(nowhere.start());
    Rig rig(addRecord(nowhere.port(), nowhere.address()));
    rig.link->ImageStatus_Click();
    QSignalSpy dropped(rig.link, &PanelLink::frameDropped);
    QElapsedTimer clock;
    // The clock starts before the call, so the measured time covers the frame's whole wait.
    clock.start();
    rig.link->SendToPanel(hex("0303"));
    QCOMPARE(rig.link->pendingFrames(), 1);
    QVERIFY(dropped.wait(3000));
    // Dropped once its wait was over, not before, and not long after: the bound is wide for a
    // loaded machine yet well under a second.
    QVERIFY2(clock.elapsed() >= kConnectWaitMs && clock.elapsed() < 800,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(dropped.at(0).at(0).toByteArray(), hex("0303"));
    QCOMPARE(rig.link->pendingFrames(), 0);
    QCOMPARE(rig.link->framesSent(), 0);
    QCOMPARE(rig.socket->State(), int(SocketControl::StateConnecting)); // still trying
    QVERIFY(rig.log.isEmpty());                                         // lost without a message
}

void tst_panel_link::expiredFrameNeverGoesOutLater()
{
    board->setConnectMode(sim::ConnectMode::Refuse);
    Rig rig(addRecord(board->tcpPort()));
    QSignalSpy dropped(rig.link, &PanelLink::frameDropped);
    rig.link->ImageStatus_Click();
    // Waiting for the log line makes sure the refusal has been handled, so the frame meets a
    // failed link and not one still connecting.
    QTRY_COMPARE(rig.log, QStringList{QStringLiteral("10061")});
    rig.link->SendToPanel(hex("0303"));
    QVERIFY(dropped.wait(3000));

    // The board comes back and the link opens: the old frame must not reach it.
    board->setConnectMode(sim::ConnectMode::Accept);
    QVERIFY(openLink(rig));
    rig.link->SendToPanel(hex("0a"));
    QVERIFY(board->waitForFrame(hex("0a")));
    // Frames keep their order, so 03 03 sent on opening would have arrived before 0A. Finding 0A
    // alone shows that the old frame was dropped for good.
    QCOMPARE(board->received(), QList<QByteArray>{hex("0a")});
}

void tst_panel_link::connectAfterTheDeadlineSendsNothingOld()
{
    // The board answers the connect only after the frame's wait is over (its accept queue is
    // full, the SYN is retried a second later): the old frame never goes out on that link.
    UnreachableBoard late;
    QVERIFY(late.start());
    Rig rig(addRecord(late.port(), late.address()));
    QSignalSpy dropped(rig.link, &PanelLink::frameDropped);
    // The spy has to exist before the click, or an early Connected signal would be missed.
    QSignalSpy connected(rig.socket, &SocketControl::Connected);
    rig.link->ImageStatus_Click();
    rig.link->SendToPanel(hex("0303"));
    QVERIFY(dropped.wait(3000));
    QVERIFY(!rig.open());
    // The predicate also calls late.pump() on each round, so the board's side gets its turn while
    // the test waits. The 8 second limit leaves room for the retried SYN.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     late.pump();
                     return connected.count() == 1;
                 },
                 8000),
             "the retried connect did not complete");
    // A new frame goes out on the open link; the old one went nowhere before it.
    rig.link->SendToPanel(hex("0a"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            late.pump();
            return !late.received().isEmpty();
        },
        5000));
    // received() is one run of bytes here, so an old frame would show as 03 03 in front of 0A.
    QCOMPARE(late.received(), hex("0a"));
    QCOMPARE(rig.link->framesSent(), 1);
}

void tst_panel_link::closeDropsWaitingFrames()
{
    // Two frames wait on a link to a board that does not answer; closing drops both.
    UnreachableBoard nowhere;
    QVERIFY(nowhere.start());
    Rig rig(addRecord(nowhere.port(), nowhere.address()));
    QSignalSpy dropped(rig.link, &PanelLink::frameDropped);
    rig.link->ImageStatus_Click();
    rig.link->SendToPanel(hex("0a"));
    rig.link->SendToPanel(hex("0301"));
    QCOMPARE(rig.link->pendingFrames(), 2);
    QCOMPARE(rig.socket->State(), int(SocketControl::StateConnecting));
    // Neither wait has run out yet, so both drops counted below come from closeLink().
    QVERIFY(dropped.isEmpty());
    rig.link->closeLink();
    QCOMPARE(rig.link->pendingFrames(), 0);
    // No event loop runs between closeLink() and this check, so both signals are emitted within
    // the call, oldest frame first.
    QCOMPARE(dropped.count(), 2);
    QCOMPARE(dropped.at(0).at(0).toByteArray(), hex("0a"));
    QCOMPARE(dropped.at(1).at(0).toByteArray(), hex("0301"));
    QCOMPARE(rig.socket->State(), int(SocketControl::StateClosed));
}

void tst_panel_link::socketErrors_data()
{
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<bool>("portZero");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("statusPicture");
    // A refused connect logs its number and also changes the status picture from run.jpg to
    // stop.jpg.
    QTest::newRow("refused: 10061 and stop.jpg") << true << false << "10061"
                                                 << "stop.jpg";
    // The record gets port 0 while the board goes on listening. The error is logged, but run.jpg
    // from the click stays.
    QTest::newRow("other error: number only") << false << true << "10049"
                                              << "run.jpg";
}

void tst_panel_link::socketErrors()
{
    QFETCH(bool, refuse);
    QFETCH(bool, portZero);
    QFETCH(QString, logLine);
    QFETCH(QString, statusPicture);

    if (refuse) board->setConnectMode(sim::ConnectMode::Refuse);
    Rig rig(addRecord(portZero ? 0 : board->tcpPort()));
    rig.link->ImageStatus_Click();
    // Comparing the whole list also shows that the failed attempt logged a single line.
    QTRY_COMPARE(rig.log, QStringList{logLine});
    QCOMPARE(rig.status->pictureSource(), folder.filePath(statusPicture));
    // Every new attempt that fails adds its own line.
    rig.link->SendToPanel(hex("0a"));
    QTRY_COMPARE(rig.log, (QStringList{logLine, logLine}));
}

void tst_panel_link::pollPhases_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QList<QByteArray>>("frames"); // the first three ticks
    QTest::addColumn<QString>("phaseAfter");
    // The first tick in phase 0 sends 7E and moves the timer's Tag to 1; the ticks after it send
    // 0A.
    QTest::newRow("new panel: 7E once, then 0A")
        << "0" << QList<QByteArray>{hex("7e"), hex("0a"), hex("0a")} << "1";
    QTest::newRow("count asked already")
        << "1" << QList<QByteArray>{hex("0a"), hex("0a"), hex("0a")} << "1";
}

void tst_panel_link::pollPhases()
{
    QFETCH(QString, phase);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QString, phaseAfter);

    Rig rig(addRecord(board->tcpPort()));
    QVERIFY(openLink(rig));
    setTag(rig.timer, phase);
    // A short interval brings three ticks quickly.
    rig.timer->setInterval(20);
    rig.timer->start();
    QVERIFY(board->waitForReceived(3));
    rig.timer->stop();
    // More ticks may have fired before the timer stopped, so only the first three frames are
    // compared.
    QCOMPARE(board->received().mid(0, 3), frames);
    QCOMPARE(tag(rig.timer), phaseAfter);
}

void tst_panel_link::replies_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks"); // each arrives on its own
    QTest::addColumn<QString>("relays");           // Tags of relays 1..12 afterwards
    QTest::addColumn<QString>("normal");
    QTest::addColumn<QString>("bypass");
    QTest::addColumn<QString>("voltage");
    QTest::addColumn<QString>("echo"); // of the last block
    // The expected number follows from the marks, which all start at 1: a load happens only where
    // a reply changes a mark. 8A 00 00 turns twelve relays off and gives 12.
    QTest::addColumn<int>("loads");    // pictures loaded into relay and mode images
    const QString allOn = QStringLiteral("111111111111");
    const QString allOff = QStringLiteral("000000000000");
    const QString v220 = QStringLiteral("Voltage: 220 V");
    using L = QList<QByteArray>;
    // clang-format off
    QTest::newRow("8A 00 00 on a new panel: relays off, modes kept")
        << L{hex("8a0000")} << allOff << "1" << "1" << v220 << " 0x8A 0x00 0x00" << 12;
    // 05 has bits 0 and 2 set, so relays 1 and 3 keep their mark and the other ten load off.jpg.
    QTest::newRow("8A 05 00: relays 1 and 3 stay, others off")
        << L{hex("8a0500")} << "101000000000" << "1" << "1" << v220 << " 0x8A 0x05 0x00" << 10;
    // The first block makes 12 loads. The second turns relays 1 and 3 on again, 2 more, and has no
    // byte for relays 9 to 12.
    QTest::newRow("8A 05 after all off: 9..12 untouched")
        << L{hex("8a0000"), hex("8a05")} << "101000000000" << "1" << "1" << v220 << " 0x8A 0x05" << 14;
    // Twelve relays and the Normal image make 13 loads; the repeated block finds every mark
    // already at 0.
    QTest::newRow("84 00: relays off, then Normal off; again loads nothing")
        << L{hex("8400"), hex("8400")} << allOff << "0" << "1" << v220 << " 0x84 0x00" << 13;
    // 13 loads for switching off and 13 for switching on again make 26.
    QTest::newRow("85 01 after 84 00: all on, Normal on")
        << L{hex("8400"), hex("8501")} << allOn << "1" << "1" << v220 << " 0x85 0x01" << 26;
    // The Bypass mark goes from 1 to 0, to 1 and to 0 again, one load each time.
    QTest::newRow("FB FC FB: Bypass picture three times")
        << L{hex("fb"), hex("fc"), hex("fb")} << allOn << "1" << "0" << v220 << " 0xFB" << 3;
    QTest::newRow("FC on a new panel changes nothing")
        << L{hex("fc")} << allOn << "1" << "1" << v220 << " 0xFC" << 0;
    QTest::newRow("83 0C 00 then 83 0C 01")
        << L{hex("830c00"), hex("830c01")} << allOn << "1" << "1" << v220 << " 0x83 0x0C 0x01" << 2;
    QTest::newRow("83 0D 01 changes nothing")
        << L{hex("830d01")} << allOn << "1" << "1" << v220 << " 0x83 0x0D 0x01" << 0;
    QTest::newRow("FD 00 0C") << L{hex("fd000c")} << allOn << "1" << "1" << "Voltage: 12 V" << " 0xFD 0x00 0x0C" << 0;
    // The high byte comes first and the value is unsigned: 80 hex times 256 is 32768.
    QTest::newRow("FD 80 00") << L{hex("fd8000")} << allOn << "1" << "1" << "Voltage: 32768 V" << " 0xFD 0x80 0x00" << 0;
    QTest::newRow("FD 00 0C 00 leaves the caption; echo shows all")
        << L{hex("fd000c00")} << allOn << "1" << "1" << v220 << " 0xFD 0x00 0x0C 0x00" << 0;
    // Relay 1 stays on and eleven go off. The bytes from FD onwards reach the echo but not the
    // caption.
    QTest::newRow("8A 01 00 FD 00 0C: voltage part unread")
        << L{hex("8a0100fd000c")} << "100000000000" << "1" << "1" << v220 << " 0x8A 0x01 0x00 0xFD 0x00 0x0C" << 11;
    QTest::newRow("short 83, 84, 85 change nothing")
        << L{hex("830c"), hex("84"), hex("85")} << allOn << "1" << "1" << v220 << " 0x85" << 0;
    QTest::newRow("unknown code") << L{hex("42")} << allOn << "1" << "1" << v220 << " 0x42" << 0;
    // clang-format on
}

void tst_panel_link::replies()
{
    QFETCH(QList<QByteArray>, blocks);
    QFETCH(QString, relays);
    QFETCH(QString, normal);
    QFETCH(QString, bypass);
    QFETCH(QString, voltage);
    QFETCH(QString, echo);
    QFETCH(int, loads);

    Rig rig(addRecord(board->tcpPort()));
    QVERIFY(openLink(rig));
    // The socket can be connected before the board has accepted, and sendRaw() needs the board's
    // end of the connection.
    QTRY_COMPARE(board->openConnections(), 1);
    QSignalSpy handled(rig.link, &PanelLink::blockHandled);
    for (const QByteArray &block : blocks) {
        const int before = handled.size();
        board->sendRaw(block);
        // The next block goes out only once this one is handled. Otherwise TCP could join the two
        // into one arrival, of which only the first reply is read.
        QTRY_COMPARE(handled.size(), before + 1);
        QCOMPARE(handled.last().at(0).toByteArray(), block); // one arrival, one block
    }
    QCOMPARE(rig.relayTags(), relays);
    QCOMPARE(tag(rig.normal), normal);
    QCOMPARE(tag(rig.bypass), bypass);
    QCOMPARE(rig.voltage->text(), voltage);
    QCOMPARE(rig.echo, echo);
    QCOMPARE(rig.loads(), loads);
    for (ImageControl *b : rig.buttons) {
        // An image that has loaded nothing has no picture path to compare, so only changed relays
        // are checked against their Tag.
        if (b->pictureLoads() > 0)
            QCOMPARE(b->pictureSource(),
                     folder.filePath(tag(b) == QLatin1String("1") ? "on.jpg" : "off.jpg"));
    }
}

void tst_panel_link::relayCountStoredAndArranged()
{
    const int index = addRecord(board->tcpPort());
    Rig rig(index);
    QVERIFY(openLink(rig));
    board->setRelayCount(4);
    rig.link->SendToPanel(hex("7e"));
    // The hook has to receive the index the link was built with, since that tells the window which
    // panel to arrange.
    QTRY_COMPARE(rig.arranged, QList<int>{index});
    QCOMPARE(records().at(index).RelayCount, qint16(4));
    QCOMPARE(rig.echo, QStringLiteral(" 0xFE 0x04"));
    // FE 00 stores 0 and arranges again (every relay hidden).
    board->setRelayCount(0);
    rig.link->SendToPanel(hex("7e"));
    QTRY_COMPARE(rig.arranged.size(), 2);
    QCOMPARE(records().at(index).RelayCount, qint16(0));
    // So does a count beyond twelve: the window shows what FE says (twelve images at most).
    board->setRelayCount(31);
    rig.link->SendToPanel(hex("7e"));
    QTRY_COMPARE(rig.arranged.size(), 3);
    QCOMPARE(records().at(index).RelayCount, qint16(31));
}

void tst_panel_link::emptyArrivalClearsEcho()
{
    // Two arrivals in a row where the first read takes every byte: the second reads nothing.
    Rig rig(addRecord(board->tcpPort()));
    QVERIFY(openLink(rig));
    QTRY_COMPARE(board->openConnections(), 1);
    QSignalSpy handled(rig.link, &PanelLink::blockHandled);
    board->sendRaw(hex("8a0000"));
    QVERIFY(handled.wait());
    QCOMPARE(rig.echo, QStringLiteral(" 0x8A 0x00 0x00"));
    // Emitting the signal by hand stands for an arrival whose bytes an earlier read has already
    // taken. The handler runs within the emit, so the echo can be checked on the next line.
    emit rig.socket->DataArrival(0);
    QCOMPARE(rig.echo, QString());
    // The empty read clears the echo only; the relay marks of the block before it stay.
    QCOMPARE(rig.relayTags(), QStringLiteral("000000000000"));
}

QTEST_MAIN(tst_panel_link)
#include "tst_panel_link.moc"
