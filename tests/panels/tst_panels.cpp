// Device panels in a real network-controller window, against simulated boards on loopback:
// opening, slots, polling, replies on screen, clicks, errors, closing and the layout.
#include "../link/AppFolder.h"
#include "../link/DeviceRecords.h"
#include "../link/UnreachableBoard.h"
#include "RelayBoard.h"
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "link/PanelLink.h"
#include "locale/LanguageTable.h"
#include "panels/Layout.h"
#include "panels/PanelArea.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"
#include "platform/Twips.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using namespace platform;
using panels::PanelArea;

namespace
{
// Turns hex digits into raw bytes, so "030a" becomes the two bytes 03 and 0A. QByteArray::fromHex
// skips characters that are not hex digits instead of failing, so a typo here gives a different
// frame, not an error.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// For sizes and fonts that come out of a scaling and are written in the tests with two decimals.
// Whole twip values are compared exactly with QCOMPARE instead.
bool near(double v, double expected)
{
    return std::abs(v - expected) < 0.01;
}

// Frames the board got, without the poll's queries.
QList<QByteArray> commands(const sim::RelayBoard &board)
{
    // Works on a copy, so the board's own record keeps the polls. Whole frames are compared, which
    // is why 03 0A, the command for relay 10, stays in although it ends in 0A.
    QList<QByteArray> c = board.received();
    c.removeIf([](const QByteArray &f) { return f == hex("7e") || f == hex("0a"); });
    return c;
}
} // namespace

// Each test gets its own window from init() and starts the boards it needs on loopback addresses.
// The usual path is startBoard(), addDevice() for a record in the window's device table, then
// DoNewFrame() with the index of that record. Results are read on both sides: the frames and
// connections the board saw, and the panel's controls. Since link and poll run in the event loop,
// most results are waited for with QTRY_ macros or the board's wait functions.
class tst_panels : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void searchOpensPanelInSlot0AndConnects();
    void panelOpensFromTemplate();
    void panelWithoutRelaysIsNotFilled();
    void pollAsksCountOnceThenStatus();
    void pollIntervalOnTheWire();
    void relayImagesFollowTheBoard();
    void relayCountArrangesButtons();
    void relayClickAndNumberClickSendTheSameFrame();
    void normalAndBypass();
    void hoverSetsPointingCursor();
    void nineThenTenthThenSlot4();
    void doubleClickOnFrameCloses();
    void reopenOpenDeviceRefreshes();
    void refusingBoard();
    void boardDropsLinkAndComesBack();
    void frameDroppedWhenBoardUnreachable();
    void closingWindowClosesOpenPanels();
    void layoutFollowsWindow();
    void templateMadeByTheFirstPanel();

  private:
    // Returns null when the board cannot listen, so callers check the pointer first. The fixture
    // keeps ownership; cleanup() destroys the board.
    sim::RelayBoard *startBoard(const QString &address = QStringLiteral("127.0.0.2"));
    // Both overloads return the index of the new record, which is also the index of the device's
    // panel controls and the argument of DoNewFrame().
    int addDevice(const sim::RelayBoard &board, const QString &name = QStringLiteral("BOARD"));
    int addDevice(const QString &ip, quint16 port, const QString &name);
    // Refers into the current window, so a reference taken from it ends with that window. A test
    // that replaces the form has to call this again.
    PanelArea &area() { return *form->panelArea(); }
    bool linkOpen(int i)
    {
        // A null socket pointer counts as a closed link, so this can be polled at any moment, also
        // for a panel without a socket.
        SocketControl *s = area().Winsocket[i];
        return s && s->State() == SocketControl::StateConnected;
    }
    int logCount(const QString &line) const
    {
        // Counts lines equal to the given text as a whole; a log line that merely contains it is
        // not counted.
        return int(form->logText().split(QStringLiteral("\r\n")).count(line));
    }

    AppFolder folder;
    std::unique_ptr<app::Form2> form;
    // Holds pointers so that a board stays at its address when the vector grows; tests keep the
    // raw pointer from startBoard() while they add more boards.
    std::vector<std::unique_ptr<sim::RelayBoard>> boards;
    // Filled by the handler that init() installs, in the order the requests came.
    QList<MessageRequest> messages;
};

void tst_panels::initTestCase()
{
    // A failure in initTestCase() makes Qt Test skip the test functions, so nothing runs against a
    // folder that could not be made.
    QVERIFY(folder.isValid());
    // Fixes the starting language, so that texts do not depend on the language of the machine.
    setDefaultLocaleOverride(kLocaleEnglishUs);
}

void tst_panels::init()
{
    messages.clear();
    // Stands in for the real message box, which would block the test until somebody clicked it.
    // The request is kept for later checks and answered with Ok.
    setMessageHandler([this](const MessageRequest &r) {
        messages.append(r);
        return MessageAnswer::Ok;
    });
    // Closing a window writes this file, so one left by an earlier test would otherwise be there
    // when the new window starts.
    QFile::remove(folder.filePath("setting.ini"));
    app::Form2Options o;
    // A loopback address keeps any search packets on this machine. Local port 0 lets the system
    // pick a free port, so a fixed one cannot collide with another program.
    o.search.targetHost = QStringLiteral("127.255.255.255");
    o.search.targetPort = 9;
    o.search.localPort = 0;
    form = std::make_unique<app::Form2>(o);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // These are the window's smallest allowed sizes in twips, as layoutFollowsWindow() shows. The
    // positions and sizes expected in the other tests hold for this window size.
    form->setWidth(12000);
    form->setHeight(8300);
    // The inner layout may follow the resize a little later. Waiting for it here means a panel
    // opened by the test is measured against the final size.
    QTRY_COMPARE(twWidth(form->Frame_main), 7335.0);
}

void tst_panels::cleanup()
{
    // The window goes first, while the boards its links talk to still exist. Left to the member
    // order, the boards would be destroyed before the form. The message handler stays until both
    // are gone, so a request during teardown still opens no real box.
    form.reset();
    boards.clear();
    setMessageHandler({});
    // searchOpensPanelInSlot0AndConnects() sets this override for the whole process; without the
    // reset it would carry over into the next tests.
    SocketControl::setLocalIpOverride({});
}

sim::RelayBoard *tst_panels::startBoard(const QString &address)
{
    auto b = std::make_unique<sim::RelayBoard>();
    b->setAddress(QHostAddress(address));
    // Devices are put into the table directly by addDevice(), so these boards need not answer a
    // search.
    b->setDiscoveryEnabled(false);
    if (!b->start()) {
        qWarning() << "board" << address << b->errorString();
        return nullptr; // the caller's QVERIFY fails the test at once
    }
    boards.push_back(std::move(b));
    return boards.back().get();
}

int tst_panels::addDevice(const QString &ip, quint16 port, const QString &name)
{
    return testfixtures::addRelayDevice(form->deviceTable(), ip, port, name);
}

int tst_panels::addDevice(const sim::RelayBoard &board, const QString &name)
{
    // Address and port are read back from the board, so the record matches what the board really
    // serves. Call it after the board has started.
    return addDevice(board.address().toString(), board.tcpPort(), name);
}

void tst_panels::searchOpensPanelInSlot0AndConnects()
{
    // Found boards are recorded with port 23, so the board must serve it.
    auto b = std::make_unique<sim::RelayBoard>();
    b->setAddress(QHostAddress(QStringLiteral("127.0.0.3")));
    b->setTcpPort(23);
    b->setName("FOUND");
    // Skipped rather than failed: many systems reserve low port numbers for privileged processes,
    // and another service may already hold this one.
    if (!b->start())
        QSKIP(qPrintable(QStringLiteral("a board cannot serve port 23 here: ") + b->errorString()));
    // Taken before the move, because b is empty afterwards; the board itself stays where it is.
    sim::RelayBoard *board = b.get();
    boards.push_back(std::move(b));
    SocketControl::setLocalIpOverride(QStringLiteral("192.0.2.10"));

    // The window from init() searches on another port, so it is replaced by one aimed at this
    // board's discovery port. The new form is built first and the old one destroyed by the
    // assignment. It is not resized, so no positions are compared in this test.
    app::Form2Options o;
    o.search.targetHost = QStringLiteral("127.255.255.255");
    o.search.targetPort = board->discoveryPort();
    o.search.localPort = 0;
    form = std::make_unique<app::Form2>(o);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));

    QTest::mouseClick(form->Command_search, Qt::LeftButton);
    QTRY_VERIFY(area().isOpen(1));
    // Devices are counted from 1 and slots from 0, so device 1 sits in slot 0. The close label's
    // Tag carries the slot number.
    QCOMPARE(area().LabelClose[1]->property("Tag").toString(), QStringLiteral("0"));
    QCOMPARE(area().Frameio[1]->title(), QStringLiteral("FOUND"));
    QVERIFY(board->waitForConnection(1));
    // The open connection alone does not prove that the poll runs; its first query, 7E, does.
    QVERIFY(board->waitForFrame(hex("7e")));
}

// Reads most results directly after DoNewFrame() without waiting: the panel is complete when the
// call returns, and the link alone follows later.
void tst_panels::panelOpensFromTemplate()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    const int i = addDevice(*board, QStringLiteral("BOARD-A"));
    QCOMPARE(i, 1);
    form->DoNewFrame(i);

    PanelArea &a = area();
    QVERIFY(a.isOpen(1));
    FrameControl *frame = a.Frameio[1];
    QVERIFY(frame->isVisible());
    QCOMPARE(frame->parentWidget(), form->Frame_main);
    // A slot holds -1 while a panel occupies it and 0 while it is free.
    QCOMPARE(a.PanelSlots[0], qint16(-1));
    QCOMPARE(a.CurrentSlot, qint16(0));
    QCOMPARE(tag(a.LabelClose[1]), QStringLiteral("0"));
    QCOMPARE(twLeft(frame), 107.0);
    QCOMPARE(twTop(frame), 107.0);
    QCOMPARE(twWidth(frame), 2364.0);
    QCOMPARE(twHeight(frame), 2384.0);

    // Filled from the record.
    QCOMPARE(frame->title(), QStringLiteral("BOARD-A"));
    QCOMPARE(tag(frame), QStringLiteral("1"));
    QCOMPARE(a.LabelIp[1]->text(), QStringLiteral("IP: 127.0.0.2"));
    QCOMPARE(a.LabelPort[1]->text(), QStringLiteral("Port: %1").arg(board->tcpPort()));
    QCOMPARE(a.LabelVoltage[1]->text(), QStringLiteral("Voltage: 220 V"));
    QCOMPARE(a.FrameInfo[1]->title(), loc::LangText(QStringLiteral("lang_FrameInfo")));
    // The poll timer's Tag is 0 until the relay count has been asked for, then 1. The timer runs
    // already, before the link is open.
    QCOMPARE(tag(a.Timer_Socket[1]), QStringLiteral("0"));
    QVERIFY(a.Timer_Socket[1]->isActive());
    QCOMPARE(a.ImageStatus[1]->pictureSource(), folder.filePath("run.jpg"));

    // Members sit in their containers, numbers in front of their buttons.
    QCOMPARE(a.LabelIp[1]->parentWidget(), a.FrameInfo[1]);
    QCOMPARE(a.ImageStatus[1]->parentWidget(), a.FrameInfo[1]);
    QCOMPARE(a.LabelClose[1]->parentWidget(), frame);
    QVERIFY(a.LabelClose[1]->isVisible());
    // Buttons start marked on, with Tag 1, before the board has said anything. Tests that expect a
    // change of picture therefore have to see a button go off first.
    for (int n = 1; n <= 12; ++n) {
        ImageControl *b = a.ImageButton(n)[1];
        LabelControl *l = a.Labeltext(n)[1];
        QCOMPARE(b->parentWidget(), frame);
        QVERIFY(b->isVisible() && l->isVisible());
        QCOMPARE(tag(b), QStringLiteral("1"));
        QCOMPARE(l->text(), QString::number(n));
        QCOMPARE(b->accessibleName(), QStringLiteral("Relay %1").arg(n));
        // childAt() returns the topmost child at that point. It has to be the number, so a person
        // clicking the middle of a button hits the label, not the image.
        QCOMPARE(frame->childAt(b->geometry().center()), l);
    }
    QCOMPARE(a.ImageNormal[1]->accessibleName(), QStringLiteral("Normal"));
    QCOMPARE(a.ImageBypass[1]->accessibleName(), QStringLiteral("Bypass"));
    QCOMPARE(a.ImageStatus[1]->accessibleName(), QStringLiteral("Link status"));
    QCOMPARE(a.LabelClose[1]->accessibleName(), QStringLiteral("Close panel"));
    QVERIFY(!a.Frameio[0]->isVisible()); // the template stays hidden

    // The two ends learn of the connection separately: first the board's side is awaited, then the
    // socket in the panel.
    QVERIFY(board->waitForConnection(1));
    QTRY_VERIFY(linkOpen(1));
}

void tst_panels::panelWithoutRelaysIsNotFilled()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    const int i = addDevice(*board);
    // Set before the panel opens, since DoNewFrame() decides by the record's count whether to fill
    // the panel and connect.
    form->deviceTable()[i].RelayCount = 0;
    // Snapshot for the comparison below; whatever the window logged before does not matter, only
    // that nothing is added.
    const QString log = form->logText();
    form->DoNewFrame(i);

    // Open in its slot, but with the template's texts, no link and every button shown.
    PanelArea &a = area();
    QVERIFY(a.isOpen(i));
    QCOMPARE(a.PanelSlots[0], qint16(-1));
    QCOMPARE(a.Frameio[i]->title(), QStringLiteral("Name"));
    QCOMPARE(a.LabelIp[i]->text(), QStringLiteral("IP: 192.168.0.7"));
    QCOMPARE(a.LabelPort[i]->text(), QStringLiteral("Port: 23"));
    QCOMPARE(a.ImageStatus[i]->pictureSource(), QString());
    for (int n = 1; n <= 12; ++n)
        QVERIFY(a.ImageButton(n)[i]->isVisible());
    // Its poll has nowhere to go: the frame is lost without a connection attempt or log line.
    QSignalSpy dropped(a.link(i), &boardlink::PanelLink::frameDropped);
    // The poll comes about once a second, so three seconds leave room for its first frame. The
    // signal's first argument is the lost frame.
    QVERIFY(dropped.wait(3000));
    QCOMPARE(dropped.at(0).at(0).toByteArray(), hex("7e"));
    QCOMPARE(form->logText(), log);
    QCOMPARE(board->connectionCount(), 0);
}

// The first poll of a panel asks for the relay count with 7E, the following ones for the relay
// states with 0A. The timer's Tag remembers which of the two is due.
void tst_panels::pollAsksCountOnceThenStatus()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    form->DoNewFrame(addDevice(*board));
    QVERIFY(board->waitForReceived(3));
    // Only the first three frames are compared, as another poll may have arrived meanwhile.
    QCOMPARE(board->received().mid(0, 3), (QList<QByteArray>{hex("7e"), hex("0a"), hex("0a")}));
    QCOMPARE(tag(area().Timer_Socket[1]), QStringLiteral("1"));

    // A panel opened again asks for the count again.
    QTest::mouseClick(area().LabelClose[1], Qt::LeftButton);
    // The old link has to be gone before the record is cleared; a late frame from it would
    // otherwise stand at the front of the list and be taken for the new panel's.
    QVERIFY(board->waitForDisconnected());
    board->clearReceived();
    form->DoNewFrame(1);
    // The reopened panel is a fresh copy, so its timer's Tag starts at 0 again and the next poll
    // is 7E.
    QCOMPARE(tag(area().Timer_Socket[1]), QStringLiteral("0"));
    QVERIFY(board->waitForReceived(2));
    QCOMPARE(board->received().mid(0, 2), (QList<QByteArray>{hex("7e"), hex("0a")}));
}

void tst_panels::pollIntervalOnTheWire()
{
    // The board hears its poll once a second, the first (7E) about a second after the link
    // opened, not at once; bounds wide enough for a loaded machine.
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    QElapsedTimer clock;
    clock.start();
    // Stays -1 until the board reports a client; the check further down catches a missing report
    // before the value is used in a subtraction.
    qint64 connectedAt = -1;
    QList<qint64> polls;
    connect(board, &sim::Device::clientConnected, this, [&] { connectedAt = clock.elapsed(); });
    connect(board, &sim::Device::frameReceived, this,
            [&](const QByteArray &) { polls << clock.elapsed(); });
    form->DoNewFrame(addDevice(*board));
    // Four polls give three gaps to measure.
    QTRY_VERIFY_WITH_TIMEOUT(polls.size() >= 4, 10000);
    QCOMPARE(board->received().first(), hex("7e"));
    QVERIFY(connectedAt >= 0);
    // The timer is running when DoNewFrame() returns, but the link opens a little later, so this
    // span may be shorter than a full interval. That is why its lower bound is below the one for
    // the gaps.
    const qint64 first = polls[0] - connectedAt;
    QVERIFY2(first >= 600 && first <= 1500,
             qPrintable(QStringLiteral("7E after %1 ms").arg(first)));
    for (int k = 1; k < polls.size(); ++k) {
        const qint64 gap = polls[k] - polls[k - 1];
        QVERIFY2(gap >= 800 && gap <= 1500, qPrintable(QStringLiteral("gap %1 ms").arg(gap)));
    }
}

void tst_panels::relayImagesFollowTheBoard()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    // Set before the panel opens, so the first status reply already carries relays 1 and 3.
    board->setRelay(1, true);
    board->setRelay(3, true);
    form->DoNewFrame(addDevice(*board));
    // The twelve Tags joined into one string, relay 1 first, so a single comparison covers the
    // whole panel: relays 1 and 3 on read 101000000000.
    const auto tags = [this] {
        QString s;
        for (int n = 1; n <= 12; ++n)
            s += tag(area().ImageButton(n)[1]);
        return s;
    };
    QTRY_COMPARE_WITH_TIMEOUT(tags(), QStringLiteral("101000000000"), 5000);
    // The first byte after 8A holds relays 1 to 8 from the lowest bit up, the second relays 9 to
    // 12. Relays 1 and 3 give 1 + 4 = 05 and 00.
    QCOMPARE(form->TextReceive->text(), QStringLiteral(" 0x8A 0x05 0x00"));
    QCOMPARE(area().ImageButton(2)[1]->pictureSource(), folder.filePath("off.jpg"));
    QCOMPARE(area().ImageButton(1)[1]->pictureLoads(), 0); // it was on already

    board->setRelay(12, true);
    board->setRelay(1, false);
    QTRY_COMPARE_WITH_TIMEOUT(tags(), QStringLiteral("001000000001"), 5000);
    // Relay 3 alone leaves 04 in the first byte; relay 12 is the fourth bit of the second byte,
    // hence 08.
    QCOMPARE(form->TextReceive->text(), QStringLiteral(" 0x8A 0x04 0x08"));
    QCOMPARE(area().ImageButton(12)[1]->pictureSource(), folder.filePath("on.jpg"));
    // A steady board loads no pictures.
    const int loads = area().ImageButton(12)[1]->pictureLoads();
    const int polls = int(board->received().size());
    QVERIFY(board->waitForReceived(polls + 1));
    QTRY_COMPARE(form->TextReceive->text(), QStringLiteral(" 0x8A 0x04 0x08"));
    QCOMPARE(area().ImageButton(12)[1]->pictureLoads(), loads);

    // The window's own ledon / ledoff are the panels' ones.
    form->ledoff(area().ImageButton(3)[1]);
    QCOMPARE(tag(area().ImageButton(3)[1]), QStringLiteral("0"));
}

void tst_panels::relayCountArrangesButtons()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    // The board reports four relays, while its overridden status reply FF 0F has all twelve bits
    // set. That separates what is shown from what is followed.
    board->setRelayCount(4);
    board->overrideReply(hex("0a"), hex("8aff0f"));
    const int i = addDevice(*board);
    form->DoNewFrame(i);
    // The count travels from the 7E reply into the device record, and the panel's buttons are
    // arranged from there.
    QTRY_COMPARE_WITH_TIMEOUT(form->deviceTable().at(i).RelayCount, qint16(4), 5000);
    for (int n = 1; n <= 12; ++n) {
        QCOMPARE(area().ImageButton(n)[i]->isVisible(), n <= 4);
        QCOMPARE(area().Labeltext(n)[i]->isVisible(), n <= 4);
    }
    // Hidden relays still follow the replies.
    QTRY_COMPARE_WITH_TIMEOUT(tag(area().ImageButton(4)[i]), QStringLiteral("1"), 5000);
    // Buttons start with Tag 1, so a 1 alone would prove nothing for relay 12. Going to 0 and back
    // to 1 shows that the hidden button follows the replies.
    board->overrideReply(hex("0a"), hex("8a0000"));
    QTRY_COMPARE_WITH_TIMEOUT(tag(area().ImageButton(12)[i]), QStringLiteral("0"), 5000);
    board->overrideReply(hex("0a"), hex("8aff0f"));
    QTRY_COMPARE_WITH_TIMEOUT(tag(area().ImageButton(12)[i]), QStringLiteral("1"), 5000);
    QVERIFY(!area().ImageButton(12)[i]->isVisible());

    // More than twelve shows all twelve; none hides them all.
    for (const int count : {200, 0}) {
        // The record is changed by hand and arranged at once. The open panel has already asked for
        // its count, so no later poll is due to put 4 back.
        form->deviceTable()[i].RelayCount = qint16(count);
        area().ArrangeRelayButtons(i);
        for (int n = 1; n <= 12; ++n)
            QCOMPARE(area().ImageButton(n)[i]->isVisible(), count > 0);
    }
}

// The frame is 03 followed by the relay number, here 0A for relay 10. It holds no wanted state:
// the board switches the relay over, so the same frame sent twice turns it off and on again.
void tst_panels::relayClickAndNumberClickSendTheSameFrame()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    board->setRelay(10, true);
    form->DoNewFrame(addDevice(*board));
    QTRY_VERIFY(linkOpen(1));
    ImageControl *relay10 = area().ImageButton(10)[1];

    // Qt Test delivers the click to the widget it is given, so the number lying in front of the
    // button does not catch it.
    QTest::mouseClick(relay10, Qt::LeftButton);
    // The click changes nothing on the screen; the board's answer does.
    QCOMPARE(tag(relay10), QStringLiteral("1"));
    QVERIFY(board->waitForFrame(hex("030a")));
    QTRY_COMPARE(tag(relay10), QStringLiteral("0"));
    QVERIFY(!board->relay(10));

    QTest::mouseClick(area().Labeltext(10)[1], Qt::LeftButton);
    QTRY_COMPARE(commands(*board), (QList<QByteArray>{hex("030a"), hex("030a")}));
    QTRY_COMPARE(tag(relay10), QStringLiteral("1"));
    QVERIFY(board->relay(10));
}

// A click on Normal chooses its frame from the current mark: 04 when it is on, 05 when it is off.
// The mark itself changes with the board's reply, not with the click.
void tst_panels::normalAndBypass()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    form->DoNewFrame(addDevice(*board));
    QTRY_VERIFY(linkOpen(1));
    ImageControl *normal = area().ImageNormal[1];
    ImageControl *bypass = area().ImageBypass[1];

    // Normal marked on: two quick clicks both ask for off, as the mark waits for the board.
    QTest::mouseClick(normal, Qt::LeftButton);
    QTest::mouseClick(normal, Qt::LeftButton);
    QTRY_COMPARE(commands(*board), (QList<QByteArray>{hex("04"), hex("04")}));
    QTRY_COMPARE(tag(normal), QStringLiteral("0"));
    QCOMPARE(normal->pictureSource(), folder.filePath("nomal_off.jpg"));
    // Switching Normal off takes the relay buttons along; relay 5 stands for them here.
    QCOMPARE(tag(area().ImageButton(5)[1]), QStringLiteral("0"));
    QCOMPARE(normal->pictureLoads(), 1); // the second 84 00 loads nothing

    QTest::mouseClick(normal, Qt::LeftButton);
    QTRY_COMPARE(commands(*board).size(), 3);
    // The mark is off now, so the third click sends the other frame, 05.
    QCOMPARE(commands(*board).last(), hex("05"));
    QTRY_COMPARE(tag(normal), QStringLiteral("1"));
    QCOMPARE(normal->pictureSource(), folder.filePath("nomal.jpg"));

    // Bypass sends 7C whatever its mark; FC on a new panel changes nothing, FB turns it off.
    QTest::mouseClick(bypass, Qt::LeftButton);
    QTRY_VERIFY(board->bypass());
    QTRY_COMPARE(form->TextReceive->text(), QStringLiteral(" 0xFC"));
    // A new panel's Bypass is already marked on, so the reply FC finds nothing to change and loads
    // no picture.
    QCOMPARE(bypass->pictureLoads(), 0);
    QTest::mouseClick(bypass, Qt::LeftButton);
    QTRY_COMPARE(tag(bypass), QStringLiteral("0"));
    QCOMPARE(bypass->pictureSource(), folder.filePath("bypass_off.jpg"));
    // The first three commands belong to the clicks on Normal above.
    QCOMPARE(commands(*board).mid(3), (QList<QByteArray>{hex("7c"), hex("7c")}));
}

void tst_panels::hoverSetsPointingCursor()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    form->DoNewFrame(addDevice(*board));
    PanelArea &a = area();
    QList<QWidget *> hovered{a.ImageNormal[1], a.ImageBypass[1], a.ImageStatus[1]};
    for (int n = 1; n <= 12; ++n)
        hovered << a.ImageButton(n)[1] << a.Labeltext(n)[1];
    // Three images plus twelve buttons and twelve numbers: 3 + 2 * 12 = 27.
    QCOMPARE(hovered.size(), 27);
    // Bypass starts with a different cursor, so the pointing hand seen below must come from the
    // mouse move.
    QCOMPARE(a.ImageBypass[1]->cursor().shape(), Qt::WaitCursor);
    for (QWidget *w : hovered) {
        // A hand-made event sent straight to the widget. It is handled before sendEvent() returns
        // and does not depend on where the real pointer is.
        QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &move);
        QCOMPARE(w->cursor().shape(), Qt::PointingHandCursor);
    }
}

// The grid has three columns and three rows, filled row by row. Ten devices share one board here,
// as a panel belongs to a record and not to an address.
void tst_panels::nineThenTenthThenSlot4()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    for (int k = 1; k <= 10; ++k)
        addDevice(*board, QStringLiteral("B%1").arg(k));
    for (int i = 1; i <= 9; ++i)
        form->DoNewFrame(i);

    PanelArea &a = area();
    const double left[] = {107, 2518, 4929};
    const double top[] = {107, 2539, 4971};
    // Column is slot % 3 and row is slot / 3. Panel 6, for example, has slot 5: column 2 at left
    // 4929, row 1 at top 2539.
    for (int i = 1; i <= 9; ++i) {
        const int slot = i - 1;
        QCOMPARE(tag(a.LabelClose[i]), QString::number(slot));
        QCOMPARE(twLeft(a.Frameio[i]), left[slot % 3]);
        QCOMPARE(twTop(a.Frameio[i]), top[slot / 3]);
        QCOMPARE(a.PanelSlots[slot], qint16(-1));
    }
    // The array reaches past the nine places of the grid, yet entry 9 stays free; a tenth panel
    // must not land there.
    QCOMPARE(a.PanelSlots[9], qint16(0));
    QVERIFY(messages.isEmpty());

    // The tenth: the message, and nothing else changes.
    form->DoNewFrame(10);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].text, loc::LangText(QStringLiteral("lang_no_space")));
    QCOMPARE(messages[0].title, QStringLiteral("提示"));
    QCOMPARE(messages[0].icon, MessageIcon::Information);
    QCOMPARE(messages[0].buttons, MessageButtons::Ok);
    QVERIFY(!a.isOpen(10));
    QCOMPARE(a.openPanels().size(), 9);
    QCOMPARE(a.PanelSlots[9], qint16(0));

    // An open device while the grid is full: the message, then its panel is refreshed.
    form->deviceTable()[3].Name = QStringLiteral("RENAMED");
    form->DoNewFrame(3);
    QCOMPARE(messages.size(), 2);
    QCOMPARE(a.Frameio[3]->title(), QStringLiteral("RENAMED"));

    // Closing slot 4 (panel 5) by its "X" frees it; the next panel takes slot 4.
    QPointer<FrameControl> closed = a.Frameio[5];
    QTest::mouseClick(a.LabelClose[5], Qt::LeftButton);
    QVERIFY(!a.isOpen(5));
    QCOMPARE(a.PanelSlots[4], qint16(0));
    QTRY_VERIFY(closed.isNull()); // destroyed once the click was over
    form->DoNewFrame(10);
    QVERIFY(a.isOpen(10));
    QCOMPARE(tag(a.LabelClose[10]), QStringLiteral("4"));
    // Slot 4 is column 1, row 1, the middle of the grid.
    QCOMPARE(twLeft(a.Frameio[10]), 2518.0);
    QCOMPARE(twTop(a.Frameio[10]), 2539.0);
    QCOMPARE(messages.size(), 2);
    // The board counts connections since it started: nine from the first panels and one from this
    // panel.
    QCOMPARE(board->waitForConnection(10), true);
}

void tst_panels::doubleClickOnFrameCloses()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    const int i = addDevice(*board);
    addDevice(*board);
    form->DoNewFrame(i);
    form->DoNewFrame(2);
    QVERIFY(board->waitForConnection(2));

    // On a member inside the panel: no close. A double-click on a relay is one click, one
    // command: the relay must not be switched twice.
    QTest::mouseDClick(area().FrameInfo[i], Qt::LeftButton);
    for (QWidget *w : QList<QWidget *>{area().ImageButton(1)[i], area().Labeltext(2)[i]}) {
        // Press, release, double-click, release is the order in which Qt delivers a real
        // double-click, so the handlers see what a person would cause.
        QTest::mousePress(w, Qt::LeftButton);
        QTest::mouseRelease(w, Qt::LeftButton);
        QTest::mouseDClick(w, Qt::LeftButton);
        QTest::mouseRelease(w, Qt::LeftButton);
    }
    QVERIFY(area().isOpen(i));
    // One command for the button and one for the number; the double-click on the info frame sent
    // nothing.
    QTRY_COMPARE(commands(*board), (QList<QByteArray>{hex("0301"), hex("0302")}));

    // On the frame's own surface, near its bottom right corner.
    FrameControl *frame = area().Frameio[i];
    // Three pixels in from the corner there is bare frame; the centre, Qt Test's default position,
    // is covered by members of the panel.
    QTest::mouseDClick(frame, Qt::LeftButton, {}, QPoint(frame->width() - 3, frame->height() - 3));
    QVERIFY(!area().isOpen(i));
    QCOMPARE(area().PanelSlots[0], qint16(0));
    QTRY_COMPARE(board->openConnections(), 1);
    QVERIFY(area().isOpen(2));

    // A closed device opens again at once, in the lowest free slot.
    form->DoNewFrame(i);
    QVERIFY(area().isOpen(i));
    QCOMPARE(tag(area().LabelClose[i]), QStringLiteral("0"));
    // Two connections came from the first two panels, the third from the reopened one.
    QVERIFY(board->waitForConnection(3));
}

void tst_panels::reopenOpenDeviceRefreshes()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    const int i = addDevice(*board);
    form->DoNewFrame(i);
    area().Timer_Socket[i]->stop(); // only the reopening may connect in this test
    QTRY_VERIFY(linkOpen(i));

    board->dropConnections();
    QTRY_VERIFY(!linkOpen(i));
    // A reference into the table, so the changes are in place when DoNewFrame() reads the record.
    discovery::DeviceRecord &r = form->deviceTable()[i];
    r.Name = QStringLiteral("RENAMED");
    r.RelayCount = 6;
    form->DoNewFrame(i);

    // Still one panel in its old slot, with the next slot free: DoNewFrame() refills the open
    // panel instead of making a second one.
    QCOMPARE(area().openPanels(), QList<int>{i});
    QCOMPARE(area().PanelSlots[0], qint16(-1));
    QCOMPARE(area().PanelSlots[1], qint16(0));
    QCOMPARE(area().Frameio[i]->title(), QStringLiteral("RENAMED"));
    for (int n = 1; n <= 12; ++n)
        QCOMPARE(area().ImageButton(n)[i]->isVisible(), n <= 6);
    // The second connection can come from the reopening alone, as the poll timer is stopped.
    QVERIFY(board->waitForConnection(2));
    QTRY_VERIFY(linkOpen(i));
}

void tst_panels::refusingBoard()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    board->setConnectMode(sim::ConnectMode::Refuse);
    form->DoNewFrame(addDevice(*board));
    // The picture shows a running link as soon as the panel opens. The refusal arrives later
    // through the event loop and replaces it.
    QCOMPARE(area().ImageStatus[1]->pictureSource(), folder.filePath("run.jpg"));
    // A refused connection writes 10061 as a line of its own, the Windows socket code for it. The
    // first refusal is awaited before the retries add more.
    QTRY_COMPARE(logCount(QStringLiteral("10061")), 1);
    QCOMPARE(area().ImageStatus[1]->pictureSource(), folder.filePath("stop.jpg"));
    // Every poll tick tries again and is refused again.
    QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral("10061")) >= 3, 5000);
    QVERIFY(messages.isEmpty());
    QVERIFY(area().isOpen(1));
}

void tst_panels::boardDropsLinkAndComesBack()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    form->DoNewFrame(addDevice(*board));
    // Seeing 0A means the count query is already behind, so the link breaks in the middle of
    // normal polling.
    QVERIFY(board->waitForFrame(hex("0a")));

    // Off the network: the link goes, the next ticks are refused.
    board->setConnectMode(sim::ConnectMode::Refuse);
    board->dropConnections();
    QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral("10061")) >= 1, 5000);
    QCOMPARE(area().ImageStatus[1]->pictureSource(), folder.filePath("stop.jpg"));

    // Back again: a tick connects and the poll goes on; the picture waits for a click.
    board->clearReceived();
    board->setConnectMode(sim::ConnectMode::Accept);
    QVERIFY(board->waitForConnection(2, 5000));
    QVERIFY(board->waitForFrame(hex("0a")));
    QCOMPARE(area().ImageStatus[1]->pictureSource(), folder.filePath("stop.jpg"));
    QTest::mouseClick(area().ImageStatus[1], Qt::LeftButton);
    QCOMPARE(area().ImageStatus[1]->pictureSource(), folder.filePath("run.jpg"));
    QCOMPARE(board->connectionCount(), 2); // the click on an open link connects nothing
}

// A frame sent while the link is still opening is kept waiting. If the link does not open in time,
// frameDropped reports the frame and the panel stays as it was.
void tst_panels::frameDroppedWhenBoardUnreachable()
{
    UnreachableBoard nowhere;
    QVERIFY(nowhere.start());
    form->DoNewFrame(addDevice(nowhere.address(), nowhere.port(), QStringLiteral("FAR")));
    boardlink::PanelLink *link = area().link(1);
    QVERIFY(link);
    QSignalSpy dropped(link, &boardlink::PanelLink::frameDropped);

    // Clicked right after opening, before the first poll tick, so the command for relay 3 is the
    // first frame to wait and the first to be dropped.
    QTest::mouseClick(area().ImageButton(3)[1], Qt::LeftButton);
    // The click returned while the frame still waits for the link.
    QCOMPARE(link->pendingFrames(), 1);
    QVERIFY(dropped.wait(2000));
    QCOMPARE(dropped.at(0).at(0).toByteArray(), hex("0303"));
    QCOMPARE(link->framesSent(), 0);
    // The mark still has its starting value, since no reply came to change it.
    QCOMPARE(tag(area().ImageButton(3)[1]), QStringLiteral("1"));
    QVERIFY(area().isOpen(1));
}

void tst_panels::closingWindowClosesOpenPanels()
{
    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    for (int k = 0; k < 3; ++k)
        addDevice(*board);
    for (int i = 1; i <= 3; ++i)
        form->DoNewFrame(i);
    QTRY_COMPARE(board->openConnections(), 3);
    // Panel 2 is closed beforehand, which leaves a gap in the indexes: closing the window has to
    // cope with 1 and 3 open and 2 gone.
    QTest::mouseClick(area().LabelClose[2], Qt::LeftButton);
    QTRY_COMPARE(board->openConnections(), 2);

    // close() does not destroy the form, which the fixture still owns, so the timers and sockets
    // can be read afterwards.
    form->close();
    QTRY_COMPARE(board->openConnections(), 0);
    QVERIFY(messages.isEmpty());
    for (int i : {1, 3}) {
        QVERIFY(!area().Timer_Socket[i]->isActive());
        QCOMPARE(area().Winsocket[i]->State(), int(SocketControl::StateClosed));
    }
    QVERIFY(QFile::exists(folder.filePath("setting.ini")));
}

void tst_panels::layoutFollowsWindow()
{
    PanelArea &a = area();
    // The window is 8300 high, so the frame for the panels takes 900 less. The same difference
    // gives 9100 at a height of 10000 further down.
    QCOMPARE(twHeight(form->Frame_main), 7400.0);
    QCOMPARE(twHeight(form->Frame2), 5245.0);
    QCOMPARE(twTop(form->Frame3), 5345.0);
    QCOMPARE(twHeight(form->List1), 4345.0);
    QCOMPARE(twWidth(a.Frameio[0]), 2364.0);
    QCOMPARE(twHeight(a.Frameio[0]), 2384.0);
    // Values inside the panel come out of a scaling and have fractions, so they are compared with
    // near(); the outer sizes are whole twips.
    QVERIFY(near(twWidth(a.FrameInfo[0]), 1316.24));
    QVERIFY(near(twHeight(a.FrameInfo[0]), 742.10));
    QVERIFY(near(twWidth(a.ImageBypass[0]), 314.33));
    QVERIFY(near(fontSize(a.LabelIp[0]), 6.58));
    QVERIFY(near(fontSize(a.LabelNormal[0]), 4.39));
    QVERIFY(near(fontSize(a.Labeltext(7)[0]), 13.16));
    QVERIFY(near(twTop(a.ImageButton(7)[0]), 1706.83));
    QCOMPARE(twWidth(a.Labeltext(12)[0]), 314.0);

    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    addDevice(*board);
    addDevice(*board);
    form->DoNewFrame(1);

    form->setWidth(16000);
    form->setHeight(10000);
    QTRY_COMPARE(twWidth(a.Frameio[0]), 3653.0);
    QCOMPARE(twHeight(a.Frameio[0]), 2932.0);
    QCOMPARE(twWidth(a.Frameio[1]), 2364.0); // opened before: keeps its size and place
    QCOMPARE(twHeight(a.Frameio[1]), 2384.0);
    QCOMPARE(twLeft(a.Frameio[1]), 107.0);
    form->DoNewFrame(2);
    QCOMPARE(twWidth(a.Frameio[2]), 3653.0);
    QCOMPARE(twHeight(a.Frameio[2]), 2932.0);
    // Slot 1 in the enlarged window. The inner width is 16000 - (12000 - 7335) = 11335, the inner
    // height 10000 - 900 = 9100, and 3653 is the new panel width.
    const panels::GridPlace p = panels::gridPosition(1, 11335, 9100, 3653);
    QCOMPARE(twLeft(a.Frameio[2]), p.left);
    QCOMPARE(twTop(a.Frameio[2]), p.top);
    QVERIFY(near(twWidth(a.ImageButton(1)[2]), 485.72));
    // Fonts grow with the panel's width: 3653 / 2364 is about 1.545, and 6.58 times that gives
    // about 10.17.
    QVERIFY(near(fontSize(a.LabelIp[2]), 10.17));

    // Below the minimum: back to it in the dimension that went below.
    form->setWidth(10000);
    QTRY_COMPARE(form->Width(), 12000.0);
    QCOMPARE(form->Height(), 10000.0);
    form->setHeight(6000);
    QTRY_COMPARE(form->Height(), 8300.0);
    QCOMPARE(form->Width(), 12000.0);
}

void tst_panels::templateMadeByTheFirstPanel()
{
    // The template is made when the first panel needs it, from the window as it is then: the size
    // and language it got before are the ones the panel shows.
    QVERIFY(!form->findChild<FrameControl *>(QStringLiteral("Frameio")));
    form->setWidth(16000);
    form->setHeight(10000);
    // Switches the language before any panel exists. The expected caption is read afterwards, so
    // it is the text of the new language.
    form->MenuLang->trigger();
    const QString caption = loc::LangText(QStringLiteral("lang_FrameInfo"));
    QVERIFY(!form->findChild<FrameControl *>(QStringLiteral("Frameio")));

    sim::RelayBoard *board = startBoard();
    QVERIFY(board);
    form->DoNewFrame(addDevice(*board));
    PanelArea &a = area();
    QVERIFY(a.isOpen(1));
    QCOMPARE(twWidth(a.Frameio[1]), 3653.0);
    QCOMPARE(twHeight(a.Frameio[1]), 2932.0);
    QVERIFY(near(fontSize(a.LabelIp[1]), 10.17));
    QCOMPARE(a.FrameInfo[1]->title(), caption);
    // The template carries the same caption as the panel, since the panel is a copy of it.
    QCOMPARE(a.FrameInfo[0]->title(), caption);
    QVERIFY(!a.Frameio[0]->isVisible());
}

// Supplies main() with a QApplication and runs the private slots in the order of their
// declaration, with init() and cleanup() around each. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(tst_panels)
#include "tst_panels.moc"
