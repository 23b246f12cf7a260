// The board session and its confirmed exchanges against the simulated board on loopback: the
// poll, the state from every reply, framing, the 200 ms wait, reconnecting, error numbers, and
// what each operation sends and concludes.
#include "RelayBoard.h"
#include "UnreachableBoard.h"
#include "link/BoardOperation.h"
#include "link/BoardSession.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace boardlink;

namespace
{
// Turns readable hex such as "830301" into the bytes 83 03 01. QByteArray::fromHex skips
// characters that are not hex digits, so a typo in a row gives shorter bytes instead of an error.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// "R:--1--------- N:- B:- V:- C:-": what the session knows, '-' for nothing reported.
QString summary(const BoardState &s)
{
    // An empty optional must stay apart from false: '-' means no reply has told the value yet, '0'
    // means a reply told it is off.
    const auto opt = [](const std::optional<bool> &b) {
        return b ? QString(*b ? u'1' : u'0') : QStringLiteral("-");
    };
    QString r;
    // Relay 1 comes first, so the position in the string is the relay number: "--1---------" says
    // relay 3 is on and the other eleven are unknown.
    for (const auto &relay : s.relays)
        r += opt(relay);
    return QStringLiteral("R:%1 N:%2 B:%3 V:%4 C:%5")
        .arg(r, opt(s.normal), opt(s.bypass),
             s.volts ? QString::number(*s.volts) : QStringLiteral("-"),
             s.relayCount ? QString::number(*s.relayCount) : QStringLiteral("-"));
}

// One lower-case string without separators for each frame, as toHex() writes it. The expected
// lists must be written the same way: "0a", not "0A".
QStringList hexList(const QList<QByteArray> &frames)
{
    QStringList l;
    for (const QByteArray &f : frames)
        l.append(QString::fromLatin1(f.toHex()));
    return l;
}
} // namespace

// Gives every data row its own simulated board and its own session, so the state starts unknown
// and the counters at zero. Tests prepare the board first, then drive the session directly or
// through a BoardOperation, and compare three things: the signals, the session's state and the
// frames the board received. The board runs with twelve relays unless a test sets another count,
// and several expected strings rely on that.
class TstBoardSession : public QObject
{
    Q_OBJECT

    std::unique_ptr<sim::RelayBoard> board;
    std::unique_ptr<BoardSession> session;

    // The spy exists before the connect starts. wait() counts only signals that arrive while it
    // runs, so the link must still be down when this is called. linkChanged also tells of a link
    // going down, hence the second check.
    bool connectSession()
    {
        QSignalSpy up(session.get(), &BoardSession::linkChanged);
        session->connectToBoard();
        return up.wait(5000) && session->isLinkUp();
    }

  private slots:
    // QtTest runs this before each test function and again before each data row. The endpoint is
    // taken from the board only once start() has succeeded.
    void init()
    {
        board = std::make_unique<sim::RelayBoard>();
        QVERIFY2(board->start(), qPrintable(board->errorString()));
        session = std::make_unique<BoardSession>();
        session->setEndpoint(board->address().toString(), board->tcpPort());
    }

    // Also runs after a failed check. The session goes first, so it never sees its board disappear
    // and has no reason to report a lost link between tests.
    void cleanup()
    {
        session.reset();
        board.reset();
    }

    // The count is asked for once, on the first tick; later ticks ask only for the status. Hence
    // 7e followed by 0a three times in the first four frames.
    void pollAsksCountOnceThenStatus()
    {
        board->setRelayCount(8);
        board->setRelay(1, true);
        board->setRelay(5, true);
        session->setPollInterval(100);
        QElapsedTimer clock;
        clock.start();
        session->startPolling();
        QVERIFY(board->waitForReceived(4));
        // Four ticks are three intervals apart at least, whatever the load.
        QVERIFY2(clock.elapsed() >= 3 * 100 - 20, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(hexList(board->received().mid(0, 4)), (QStringList{"7e", "0a", "0a", "0a"}));
        // The status reply covers twelve relays whatever the count is, so relays 9 to 12 read 0
        // here and not '-'. Only relayList() cuts the list to the eight relays the board reported.
        QTRY_COMPARE(summary(session->state()), QStringLiteral("R:100010000000 N:- B:- V:- C:8"));
        QCOMPARE(session->state().relayList(),
                 (QList<bool>{true, false, false, false, true, false, false, false}));
        session->stopPolling();
        QVERIFY(!session->isPolling());
    }

    // Each row is one raw reply and the whole state expected after it on a fresh session. Fields
    // the reply does not speak of must stay '-', so a reply that touches too much fails as well.
    void stateFromEveryReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("state");
        const QString none = QStringLiteral("------------");
        const auto row = [](const char *name, const char *bytes, QString state) {
            QTest::newRow(name) << hex(bytes) << state;
        };
        row("83 relay 3 on", "830301", "R:--1--------- N:- B:- V:- C:-");
        // Only state 01 has been seen to mean on; 02 reads as off and is not ignored. Compare
        // relay number 13 in the next row, which changes nothing.
        row("83 state 02 is off", "830c02", "R:-----------0 N:- B:- V:- C:-");
        row("83 relay 13 ignored", "830d01", "R:" + none + " N:- B:- V:- C:-");
        row("84 00 all off", "8400", "R:000000000000 N:0 B:- V:- C:-");
        row("85 01 all on", "8501", "R:111111111111 N:1 B:- V:- C:-");
        row("84 01 ignored", "8401", "R:" + none + " N:- B:- V:- C:-");
        // The low byte comes first and bit 0 is relay 1: 05 is binary 101, so relays 1 and 3 are
        // on, and 00 leaves relays 9 to 12 off.
        row("8A bitmap", "8a0500", "R:101000000000 N:- B:- V:- C:-");
        row("8A upper bits unread", "8affff", "R:111111111111 N:- B:- V:- C:-");
        // With the second byte missing, the session waits for it and then takes what it has:
        // relays 1 to 8 become known, 9 to 12 stay unknown.
        row("8A one byte, after the wait", "8a05", "R:10100000---- N:- B:- V:- C:-");
        row("FB bypass off", "fb", "R:" + none + " N:- B:0 V:- C:-");
        row("FC bypass on", "fc", "R:" + none + " N:- B:1 V:- C:-");
        // The voltage has its high byte first, unlike the bitmap: 00dc is 0 * 256 + 220 = 220.
        row("FD voltage", "fd00dc", "R:" + none + " N:- B:- V:220 C:-");
        row("FD largest voltage", "fdffff", "R:" + none + " N:- B:- V:65535 C:-");
        row("FE count", "fe08", "R:" + none + " N:- B:- V:- C:8");
        row("FE one relay", "fe01", "R:" + none + " N:- B:- V:- C:1");
        row("FE twelve relays", "fe0c", "R:" + none + " N:- B:- V:- C:12");
        // Counts from 1 to 12 are taken. The rows with 13, 31 and 0 fall outside that range: the
        // count stays unknown and badReply is emitted.
        row("FE 13 is a bad reply", "fe0d", "R:" + none + " N:- B:- V:- C:-");
        row("FE 31 is a bad reply", "fe1f", "R:" + none + " N:- B:- V:- C:-");
        row("FE 00 is a bad reply", "fe00", "R:" + none + " N:- B:- V:- C:-");
        row("unknown code", "42", "R:" + none + " N:- B:- V:- C:-");
    }

    void stateFromEveryReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, state);
        QVERIFY(connectSession());
        QSignalSpy raw(session.get(), &BoardSession::rawArrival);
        QSignalSpy replies(session.get(), &BoardSession::replyReceived);
        // Only a refused count raises this signal. An unknown code, relay 13 or 84 01 leaves the
        // state alone without it, and the last check of this test holds each row to that.
        QSignalSpy bad(session.get(), &BoardSession::badReply);
        board->sendRaw(reply);
        QVERIFY(replies.wait(5000));
        QCOMPARE(raw.size(), 1);
        QCOMPARE(replies.first().at(1).toByteArray(), reply);
        QCOMPARE(summary(session->state()), state);
        // A count the state does not take is told as a bad reply.
        QCOMPARE(bad.size(), reply.startsWith('\xfe') && state.endsWith("C:-") ? 1 : 0);
    }

    // Repeating a reply that brings nothing new must be silent, otherwise a window would redraw on
    // every poll.
    void changeSignalsOnlyOnChange()
    {
        QVERIFY(connectSession());
        QSignalSpy raw(session.get(), &BoardSession::rawArrival);
        QSignalSpy relays(session.get(), &BoardSession::relaysChanged);
        QSignalSpy relay(session.get(), &BoardSession::relayChanged);
        QSignalSpy volts(session.get(), &BoardSession::voltageChanged);
        QSignalSpy bypass(session.get(), &BoardSession::bypassChanged);
        // Waiting for each arrival keeps the seven replies apart; sent back to back, TCP could
        // deliver several as one. The second 8a0500, fd00dc and fc repeat known values, and 830201
        // changes relay 2 from off to on.
        for (const char *h : {"8a0500", "fd00dc", "fc", "8a0500", "fd00dc", "fc", "830201"}) {
            board->sendRaw(hex(h));
            QVERIFY(raw.wait(5000));
        }
        QCOMPARE(raw.size(), 7);
        QCOMPARE(relays.size(), 2);     // the first bitmap and relay 2
        QCOMPARE(relay.size(), 12 + 1); // from unknown to known, then relay 2 alone
        QCOMPARE(relay.last(), (QVariantList{2, true}));
        QCOMPARE(volts.size(), 1);
        QCOMPARE(bypass.size(), 1);
    }

    // The same two replies, fe0c and 8a0500, pass through both framings. Stream finds the reply
    // borders itself, so splitting or joining makes no difference. PerArrival takes whatever one
    // arrival holds as one reply, so the split pieces count as four and the joined pair as one.
    void framing_data()
    {
        QTest::addColumn<int>("framing");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("replies"); // hex of each reply read
        QTest::newRow("stream joins a split reply")
            << int(Framing::Stream) << "split" << QStringList{"fe0c", "8a0500"};
        QTest::newRow("stream reads both of a pair")
            << int(Framing::Stream) << "coalesce" << QStringList{"fe0c", "8a0500"};
        QTest::newRow("per arrival reads each piece")
            << int(Framing::PerArrival) << "split" << QStringList{"fe", "0c", "8a", "0500"};
        QTest::newRow("per arrival reads a pair as one")
            << int(Framing::PerArrival) << "coalesce" << QStringList{"fe0c8a0500"};
    }

    void framing()
    {
        QFETCH(int, framing);
        QFETCH(QString, fault);
        QFETCH(QStringList, replies);
        // Relays 1 and 3 on give the bitmap 0500 that the rows expect; the untouched count of
        // twelve gives fe0c.
        board->setRelay(1, true);
        board->setRelay(3, true);
        board->setSplitReplies(fault == "split");
        board->setCoalesceReplies(fault == "coalesce");
        session->setFraming(Framing(framing));
        QVERIFY(connectSession());
        QSignalSpy read(session.get(), &BoardSession::replyReceived);
        // In the coalesce rows the status query follows at once, with no wait between, so the
        // board has both replies to join.
        session->send(countQueryFrame());
        // With split replies the count reply is let through whole before the next query.
        if (fault == "split")
            QTRY_COMPARE_WITH_TIMEOUT(read.size(), Framing(framing) == Framing::Stream ? 1 : 2,
                                      5000);
        session->send(statusQueryFrame());
        QTRY_COMPARE_WITH_TIMEOUT(read.size(), replies.size(), 5000);
        QTest::qWait(400); // nothing more comes, a waiting tail neither
        QStringList got;
        for (const QList<QVariant> &r : read)
            got.append(QString::fromLatin1(r.at(1).toByteArray().toHex()));
        QCOMPARE(got, replies);
        // PerArrival is left out because its pieces are not whole replies, so no full state can be
        // expected from them.
        if (Framing(framing) == Framing::Stream)
            QCOMPARE(summary(session->state()), QStringLiteral("R:101000000000 N:- B:- V:- C:12"));
    }

    // No connect comes first: send() itself starts the link. The pending count of 1 right after
    // the call shows the frame is queued, not written or lost.
    void frameWaitsForTheLinkWithoutBlocking()
    {
        // A board that accepts: the frame sent while the link is down goes out once it opens.
        QSignalSpy sent(session.get(), &BoardSession::frameSent);
        session->send(statusQueryFrame());
        QCOMPARE(session->pendingFrames(), 1);
        QVERIFY(sent.wait(5000));
        QVERIFY(board->waitForFrame(hex("0a")));
        QCOMPARE(session->framesDropped(), 0);
    }

    // The connect to this address neither succeeds nor is refused, so nothing but the session's
    // own time limit can end the frame's wait.
    void frameIsDroppedAfter200ms()
    {
        UnreachableBoard off;
        QVERIFY(off.start());
        session->setEndpoint(off.address(), off.port());
        QSignalSpy dropped(session.get(), &BoardSession::frameDropped);
        int ticks = 0;
        // Ticks every 10 ms while the frame waits. Were send() to block for the 200 ms, the beat
        // could not run during that time; five ticks are asked for instead of about twenty to
        // allow for a loaded machine.
        QTimer beat;
        connect(&beat, &QTimer::timeout, [&ticks] { ++ticks; });
        beat.start(10);
        QElapsedTimer clock;
        clock.start();
        session->send(statusQueryFrame());
        QVERIFY(clock.elapsed() < 100); // send() returns at once
        QVERIFY(dropped.wait(5000));
        // The lower bound lies 10 ms under the limit for timer rounding; the upper one is wide, as
        // a busy machine may run the timer late.
        const qint64 waited = clock.elapsed();
        QVERIFY2(waited >= 190 && waited < 2000, qPrintable(QString::number(waited)));
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks))); // the loop ran meanwhile
        QCOMPARE(dropped.first().first().toByteArray(), hex("0a"));
        QCOMPARE(session->framesSent(), 0);
    }

    void reconnectsAfterTheBoardDrops()
    {
        QVERIFY(connectSession());
        // Created after the first connect, so the first signal it records is the drop.
        QSignalSpy link(session.get(), &BoardSession::linkChanged);
        board->dropConnections();
        QVERIFY(link.wait(5000));
        QCOMPARE(link.last().first().toBool(), false);
        QVERIFY(!session->isLinkUp());
        // Empties the list so that the 0a waited for below can only be the one sent over the new
        // link.
        board->clearReceived();
        session->send(statusQueryFrame()); // a send on a dropped link opens a new one
        QVERIFY(board->waitForFrame(hex("0a")));
        // The board counts connections over its whole life: the first link and the one send()
        // opened. reconnect() then makes the third.
        QCOMPARE(board->connectionCount(), 2);
        QCOMPARE(link.last().first().toBool(), true);
        // reconnect() closes and opens at once.
        session->reconnect();
        QVERIFY(board->waitForConnection(3));
        QTRY_VERIFY(session->isLinkUp());
    }

    void refusedLinkGivesItsErrorNumber()
    {
        board->setConnectMode(sim::ConnectMode::Refuse);
        QSignalSpy errors(session.get(), &BoardSession::errorOccurred);
        session->connectToBoard();
        QVERIFY(errors.wait(5000));
        // 10061 is the Winsock number for a refused connection. It is expected although these
        // tests use POSIX sockets, so callers can rely on one set of numbers.
        QCOMPARE(errors.first().first().value<platform::SocketError>().number(), 10061);
        QCOMPARE(session->lastError().number(), 10061);
        // Each later attempt is refused again and reported again.
        session->send(statusQueryFrame());
        QVERIFY(errors.wait(5000));
        QCOMPARE(errors.size(), 2);
    }

    // Every operation first asks for the count (7e) and the status (0a), then sends its command if
    // one is needed. The frames column is the complete list, so a superfluous or repeated command
    // fails the row.
    void operation_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("relay");
        QTest::addColumn<QString>("setup"); // board faults and start state
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("frames"); // what the board received
        // Bit k-1 stands for relay k: relay 3 is 0x4, relay 12 is 0x800 and all twelve are 0xFFF.
        QTest::addColumn<int>("relays");         // the board's relay bits afterwards

        const auto row = [](const char *name, BoardAction a, int relay, const char *setup,
                            OperationError e, QStringList frames, int relays) {
            QTest::newRow(name) << int(a) << relay << QString::fromLatin1(setup) << int(e) << frames
                                << relays;
        };
        using A = BoardAction;
        using E = OperationError;
        row("read", A::Read, 0, "relay3", E::None, {"7e", "0a"}, 0x4);
        // 0303 flips relay 3 whichever way it stands; the row for switching off sends the same
        // bytes. That is why the status must be read first and why a relay already in the wanted
        // state gets no command: sending it would undo the state.
        row("on switches an off relay", A::RelayOn, 3, "", E::None, {"7e", "0a", "0303"}, 0x4);
        row("on leaves an on relay", A::RelayOn, 3, "relay3", E::None, {"7e", "0a"}, 0x4);
        row("off switches an on relay", A::RelayOff, 3, "relay3", E::None, {"7e", "0a", "0303"}, 0);
        row("off leaves an off relay", A::RelayOff, 3, "", E::None, {"7e", "0a"}, 0);
        row("toggle", A::RelayToggle, 12, "", E::None, {"7e", "0a", "030c"}, 0x800);
        // The board does switch, as the bits 0x4 show, but its answer says off. The operation goes
        // by the answer.
        row("answer with the other state", A::RelayOn, 3, "other", E::NotConfirmed,
            {"7e", "0a", "0303"}, 0x4);
        row("relay beyond the count", A::RelayOn, 10, "relays8", E::NoSuchRelay, {"7e", "0a"}, 0);
        row("all on", A::AllOn, 0, "", E::None, {"7e", "0a", "05"}, 0xFFF);
        row("all off", A::AllOff, 0, "relay3", E::None, {"7e", "0a", "04"}, 0);
        row("bypass on from off", A::BypassOn, 0, "", E::None, {"7e", "0a", "7c"}, 0);
        // The status reply does not carry the bypass, so the operation cannot know it beforehand.
        // The first 7c turns the bypass from on to off, the answer shows that, and a second 7c
        // turns it on again.
        row("bypass on from on, sent twice", A::BypassOn, 0, "bypass", E::None,
            {"7e", "0a", "7c", "7c"}, 0);
        // Every answer says on, so off is never confirmed. The operation gives up after the second
        // 7c instead of flipping on without end.
        row("bypass off never confirmed", A::BypassOff, 0, "bypass-stuck", E::NotConfirmed,
            {"7e", "0a", "7c", "7c"}, 0);
        row("bypass toggle once", A::BypassToggle, 0, "bypass", E::None, {"7e", "0a", "7c"}, 0);
        row("silent board", A::RelayOn, 3, "silent", E::NoReply, {"7e"}, 0);
        // The relay ends up on although the operation reports NoReply: a missing reply does not
        // mean that nothing was switched.
        row("no reply to the switch", A::RelayOn, 3, "no-switch-reply", E::NoReply,
            {"7e", "0a", "0303"}, 0x4);
        row("refusing board", A::RelayOn, 3, "refuse", E::Link, {}, 0);
    }

    void operation()
    {
        QFETCH(int, action);
        QFETCH(int, relay);
        QFETCH(QString, setup);
        QFETCH(int, error);
        QFETCH(QStringList, frames);
        QFETCH(int, relays);
        if (setup == "relay3") board->setRelay(3, true);
        if (setup == "relays8") board->setRelayCount(8);
        if (setup == "bypass") board->setBypass(true);
        // Only the reply is replaced; the board still carries out the command. The empty reply in
        // the next line makes it say nothing at all.
        if (setup == "other") board->overrideReply(hex("0303"), hex("830300"));
        if (setup == "no-switch-reply") board->overrideReply(hex("0303"), {});
        if (setup == "bypass-stuck") board->overrideReply(hex("7c"), hex("fc"));
        if (setup == "silent") board->setConnectMode(sim::ConnectMode::Silent);
        if (setup == "refuse") board->setConnectMode(sim::ConnectMode::Refuse);

        constexpr int timeoutMs = 800;
        BoardOperation op(session.get(), {BoardAction(action), relay}, timeoutMs);
        QSignalSpy done(&op, &BoardOperation::finished);
        QElapsedTimer clock;
        clock.start();
        op.start();
        QVERIFY(done.wait(10000));
        const qint64 took = clock.elapsed();
        QCOMPARE(int(op.result().error), error);
        QVERIFY(!op.result().ok() == (error != int(OperationError::None)));
        if (error != int(OperationError::None)) QVERIFY(!op.result().message.isEmpty());
        // The silence must last about the full time limit: an early end would give up on a slow
        // board, a late one would hang the caller.
        if (error == int(OperationError::NoReply))
            QVERIFY2(took >= timeoutMs - 50 && took < timeoutMs + 1000,
                     qPrintable(QString::number(took)));
        QTest::qWait(100); // a second frame would come now
        QCOMPARE(hexList(board->received()), frames);
        QCOMPARE(int(board->relayBits()), relays);
        QCOMPARE(done.size(), 1);
    }

    // One row for each of three ways to fail: no link, an answer with the wrong state, and no
    // answer. The texts are compared whole, so a change of wording must be made here too.
    void operationMessages_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << "refuse"
                                 << "connection refused";
        QTest::newRow("other state") << "other"
                                     << "relay 3 not switched on: the board reports it off";
        QTest::newRow("silent") << "silent"
                                << "no reply to the relay-count query (7E)";
    }

    void operationMessages()
    {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        if (setup == "refuse") board->setConnectMode(sim::ConnectMode::Refuse);
        if (setup == "other") board->overrideReply(hex("0303"), hex("830300"));
        if (setup == "silent") board->setConnectMode(sim::ConnectMode::Silent);
        BoardOperation op(session.get(), {BoardAction::RelayOn, 3}, 500);
        QSignalSpy done(&op, &BoardOperation::finished);
        op.start();
        QVERIFY(done.wait(5000));
        QCOMPARE(op.result().message, message);
    }

    void connectTimeOutEndsTheOperation()
    {
        UnreachableBoard off;
        QVERIFY(off.start());
        session->setEndpoint(off.address(), off.port());
        BoardOperation op(session.get(), {BoardAction::Read, 0}, 400);
        QSignalSpy done(&op, &BoardOperation::finished);
        QElapsedTimer clock;
        clock.start();
        op.start();
        QVERIFY(done.wait(5000));
        // The lower bound also shows that the operation's own 400 ms counts here, not the 200 ms
        // after which the session drops a waiting frame.
        QVERIFY2(clock.elapsed() >= 350 && clock.elapsed() < 2000,
                 qPrintable(QString::number(clock.elapsed())));
        // A link that never opened is told as Link with 10060, the Winsock number for a timed-out
        // connect. NoReply is kept for a board that was reached but stayed silent.
        QCOMPARE(int(op.result().error), int(OperationError::Link));
        QCOMPARE(op.result().socketError.number(), 10060);
        QCOMPARE(op.result().message, QStringLiteral("connection timed out"));
    }

    void deadlineShortensTheWait()
    {
        board->setConnectMode(sim::ConnectMode::Silent);
        // The deadline of 300 ms starts to run when it is constructed, before start(). The earlier
        // of the two limits ends the wait, so the 5000 ms are never reached.
        BoardOperation op(session.get(), {BoardAction::Read, 0}, 5000, QDeadlineTimer(300));
        QSignalSpy done(&op, &BoardOperation::finished);
        QElapsedTimer clock;
        clock.start();
        op.start();
        QVERIFY(done.wait(5000));
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(int(op.result().error), int(OperationError::NoReply));
    }

    void cancelEndsAtOnce()
    {
        board->setConnectMode(sim::ConnectMode::Silent);
        BoardOperation op(session.get(), {BoardAction::Read, 0}, 5000);
        QSignalSpy done(&op, &BoardOperation::finished);
        op.start();
        // Makes sure the operation is in the middle of an exchange, waiting for a reply, when it
        // is cancelled.
        QVERIFY(board->waitForFrame(hex("7e")));
        op.cancel();
        // No event loop runs between cancel() and this check, so finished must have been emitted
        // inside the call.
        QCOMPARE(done.size(), 1);
        QCOMPARE(int(op.result().error), int(OperationError::Interrupted));
    }
};

// Sockets, timers and spies need only the event loop of a QCoreApplication, so this runs without a
// display.
QTEST_GUILESS_MAIN(TstBoardSession)
#include "tst_board_session.moc"
