// The module session and the module search with no window, against simulated modules on
// loopback: the report and acknowledgements on the state, the poll, the one pending command
// and its retry, the runs, the reply stream, and the search.
#include "WifiIoModule.h"
#include "wifi_io/ModuleOperation.h"
#include "wifi_io/ModuleSearch.h"
#include "wifi_io/ModuleSession.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace wifiio;

namespace
{
// Renders a state as its outputs, a slash, then its inputs, with 1 for on, 0 for off and - for a
// value not yet known. Output 2 and input 1 on, with the rest known to be off, gives "01000/10"; a
// session that has taken no report or acknowledgement gives "-----/--".
QString outputs(const ModuleState &s)
{
    QString r;
    for (const auto &o : s.outputs)
        r += o ? QString(*o ? u'1' : u'0') : QStringLiteral("-");
    r += u'/';
    for (const auto &i : s.inputs)
        r += i ? QString(*i ? u'1' : u'0') : QStringLiteral("-");
    return r;
}
} // namespace

// Drives a real ModuleSession over loopback TCP against a simulated module. Qt Test runs init()
// and cleanup() around each test and each data row, so no link, state or received command carries
// over to the next.
class TstModuleSession : public QObject
{
    Q_OBJECT

    std::unique_ptr<sim::WifiIoModule> module;
    // Declared after the module so that it is also destroyed before it, the same order that
    // cleanup() uses.
    std::unique_ptr<ModuleSession> session;

    // The link comes up through the event loop, so this waits for linkChanged. The signal also
    // reports a link going down, hence the two checks after the wait. A false result must stop the
    // test, which is why callers wrap it in QVERIFY.
    bool connectSession()
    {
        QSignalSpy link(session.get(), &ModuleSession::linkChanged);
        session->connectToModule();
        return link.wait(5000) && session->isConnected() && session->isLinkOpen();
    }

  private slots:
    void init()
    {
        module = std::make_unique<sim::WifiIoModule>();
        module->setDiscoveryEnabled(false);
        QVERIFY2(module->start(), qPrintable(module->errorString()));
        session = std::make_unique<ModuleSession>();
        // No polling by default, so the module's received list holds just the commands a test
        // causes. Tests of the poll set their own interval.
        session->setPollInterval(0);
        // The port is asked for after start(), once the module is listening.
        session->setEndpoint(module->address().toString(), module->tcpPort());
    }

    void cleanup()
    {
        session.reset();
        module.reset();
    }

    // Each row gives the pieces of text as they arrive, the replies that must come out in order,
    // and what must still be held back at the end.
    void replyStream_data()
    {
        QTest::addColumn<QStringList>("arrivals");
        QTest::addColumn<QStringList>("replies");
        QTest::addColumn<QString>("left");
        QTest::newRow("one acknowledgement")
            << QStringList{"GPIO 3 OUT 1 OK"} << QStringList{"GPIO 3 OUT 1 OK"} << "";
        QTest::newRow("two acknowledgements together")
            << QStringList{"GPIO 3 OUT 1 OKGPIO 5 OUT 1 OK"}
            << QStringList{"GPIO 3 OUT 1 OK", "GPIO 5 OUT 1 OK"} << "";
        QTest::newRow("acknowledgement in pieces")
            << QStringList{"GPIO 3 O", "UT 1 OK"} << QStringList{"GPIO 3 OUT 1 OK"} << "";
        QTest::newRow("report then acknowledgement")
            << QStringList{"A1B1C0D0E0F0G1GPIO 6 OUT 0 OK"}
            << QStringList{"A1B1C0D0E0F0G1", "GPIO 6 OUT 0 OK"} << "";
        QTest::newRow("report in pieces")
            << QStringList{"A1B1C0D", "0E0F0G1"} << QStringList{"A1B1C0D0E0F0G1"} << "";
        // The text has the shape of an acknowledgement but no closing OK, so no reply comes out
        // and all of it stays pending.
        QTest::newRow("acknowledgement without OK waits")
            << QStringList{"GPIO 3 OUT 1 ERR"} << QStringList{} << "GPIO 3 OUT 1 ERR";
        // Text in front of an acknowledgement is handed out as a reply of its own, and the
        // acknowledgement behind it is still recognised.
        QTest::newRow("short garbage before an acknowledgement")
            << QStringList{"xyGPIO 3 OUT 1 OK"} << QStringList{"xy", "GPIO 3 OUT 1 OK"} << "";
    }

    void replyStream()
    {
        QFETCH(QStringList, arrivals);
        QFETCH(QStringList, replies);
        QFETCH(QString, left);
        // One stream takes all arrivals of a row, since an incomplete reply has to survive from
        // one feed() to the next.
        ModuleReplyStream stream;
        QStringList got;
        for (const QString &a : arrivals)
            for (const QByteArray &r : stream.feed(a.toLatin1()))
                got.append(QString::fromLatin1(r));
        QCOMPARE(got, replies);
        QCOMPARE(QString::fromLatin1(stream.pending()), left);
    }

    void reportAndAcknowledgementsSetTheState()
    {
        module->setOutput(2, true);
        module->setInput(1, true);
        QVERIFY(connectSession());
        QSignalSpy reports(session.get(), &ModuleSession::stateReported);
        session->sendCommand(readCommand());
        QVERIFY(reports.wait(5000));
        QCOMPARE(outputs(session->state()), QStringLiteral("01000/10"));

        QSignalSpy acks(session.get(), &ModuleSession::acknowledged);
        QSignalSpy changed(session.get(), &ModuleSession::outputChanged);
        session->setOutput(3, true);
        QVERIFY(acks.wait(5000));
        // Output numbers are not in pin order: outputs 1, 2, 3 and 5 are GPIO 3, 6, 5 and 9, so
        // switching output 3 sends GPIO 5.
        QCOMPARE(module->received().last(), QByteArray("GPIO 5 OUT 1"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first(), (QVariantList{3, true}));
        QCOMPARE(outputs(session->state()), QStringLiteral("01100/10"));
        session->setOutput(3, true); // the same again changes nothing
        QVERIFY(acks.wait(5000));
        QCOMPARE(changed.size(), 1);
    }

    void pollOnlyWhileTheLinkIsOpen()
    {
        session->setPollInterval(100);
        session->startPolling();
        // Long enough for three polls at 100 ms, had the closed link not held them back.
        QTest::qWait(350);
        QCOMPARE(module->received().size(), 0); // no link: no poll, no reconnect
        // Polling was started before the link existed and is not started again; opening the link
        // is enough for the reads to flow.
        QVERIFY(connectSession());
        QVERIFY(module->waitForReceived(3));
        for (const QByteArray &c : module->received())
            QCOMPARE(c, QByteArray("GPIO READ"));
    }

    void runSendsFiveStepsAndGivesThePollBack()
    {
        session->setPollInterval(50);
        QVERIFY(connectSession());
        session->startPolling();
        QVERIFY(module->waitForFrame("GPIO READ"));
        QSignalSpy finished(session.get(), &ModuleSession::runFinished);
        // Drops the polls received so far, so that the first five entries checked below belong to
        // the run.
        module->clearReceived();
        session->startRun(true);
        QVERIFY(!session->isPolling());
        // Were it not ignored, OUT 0 commands would show up among the five.
        session->startRun(false); // ignored while a run lasts
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().first().toBool(), true);
        QVERIFY(session->isPolling());
        QVERIFY(module->waitForReceived(5));
        // Only the first five are compared, because the resumed poll may already have added a GPIO
        // READ behind them.
        QCOMPARE(module->received().mid(0, 5),
                 (QList<QByteArray>{"GPIO 3 OUT 1", "GPIO 5 OUT 1", "GPIO 6 OUT 1", "GPIO 8 OUT 1",
                                    "GPIO 9 OUT 1"}));
        // The five acknowledgements may come in one read; each is taken.
        QTRY_COMPARE(outputs(session->state()).left(5), QStringLiteral("11111"));
    }

    void commandOnADownLinkIsRetriedOnce()
    {
        QSignalSpy reconnecting(session.get(), &ModuleSession::reconnecting);
        QElapsedTimer clock;
        clock.start();
        session->sendCommand("GPIO 6 OUT 1");
        // The signal comes from within sendCommand(), so no wait is needed; the command is kept
        // while the link is being opened.
        QCOMPARE(reconnecting.size(), 1);
        QCOMPARE(session->pendingCommand(), QByteArray("GPIO 6 OUT 1"));
        QVERIFY(module->waitForFrame("GPIO 6 OUT 1"));
        // The command goes out with the delayed retry, not as soon as the link opens, so at least
        // 450 ms must pass.
        QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(session->pendingCommand().isEmpty());
        QCOMPARE(module->received().size(), 1);
    }

    void retryThatFailsDropsTheCommand()
    {
        module->setConnectMode(sim::ConnectMode::Refuse);
        QSignalSpy errors(session.get(), &ModuleSession::errorOccurred);
        QSignalSpy reconnecting(session.get(), &ModuleSession::reconnecting);
        session->sendCommand("GPIO 6 OUT 1");
        QVERIFY(errors.wait(5000));
        // The refused connection reaches the caller as error number 10061.
        QCOMPARE(errors.first().first().value<platform::SocketError>().number(), 10061);
        QTRY_COMPARE(reconnecting.size(), 2); // the retry met the link down again
        QVERIFY(session->pendingCommand().isEmpty());
        module->setConnectMode(sim::ConnectMode::Accept);
        // Longer than the retry delay, so a command still held somewhere would reach the module
        // now that it accepts connections again.
        QTest::qWait(700);
        QCOMPARE(module->received().size(), 0);
    }

    void lostLinkIsNoticedAtTheNextCommand()
    {
        QVERIFY(connectSession());
        QSignalSpy lost(session.get(), &ModuleSession::linkLost);
        QSignalSpy link(session.get(), &ModuleSession::linkChanged);
        module->dropConnections();
        QVERIFY(lost.wait(5000));
        QVERIFY(session->isConnected()); // shown connected until a command finds out
        session->sendCommand("GPIO 3 OUT 1");
        // Sending is what turns the shown state to disconnected, and it does so before
        // sendCommand() returns.
        QCOMPARE(link.size(), 1);
        QCOMPARE(link.first().first().toBool(), false);
        // The retry finds the link closed and connects; the command itself is dropped.
        QVERIFY(module->waitForConnection(2));
        QTRY_VERIFY(session->isConnected());
        QTest::qWait(600);
        QCOMPARE(module->received().size(), 0);
    }

    void operation_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("output");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("commands"); // what the module received
        QTest::addColumn<QString>("state");        // the session's state afterwards

        using A = ModuleAction;
        using E = OperationError;
        // Takes the enums as such and stores them as int, matching the columns; operation()
        // converts the action back.
        const auto row = [](const char *name, A a, int output, const char *setup, E e,
                            QStringList commands, const char *state) {
            QTest::newRow(name) << int(a) << output << QString::fromLatin1(setup) << int(e)
                                << commands << QString::fromLatin1(state);
        };
        row("read", A::Read, 0, "input2", E::None, {"GPIO READ"}, "00000/01");
        // A switching action ends with a read once its command is acknowledged, so the final state
        // has a known value in every place, not just for output 2.
        row("output 2 on", A::OutputOn, 2, "", E::None, {"GPIO 6 OUT 1", "GPIO READ"}, "01000/00");
        row("output 5 off", A::OutputOff, 5, "output5", E::None, {"GPIO 9 OUT 0", "GPIO READ"},
            "00000/00");
        row("all on", A::AllOn, 0, "", E::None,
            {"GPIO 3 OUT 1", "GPIO 5 OUT 1", "GPIO 6 OUT 1", "GPIO 8 OUT 1", "GPIO 9 OUT 1",
             "GPIO READ"},
            "11111/00");
        // Without the OK the operation stops before its read, and the state stays wholly unknown.
        row("not acknowledged OK", A::OutputOn, 2, "refuse-pin", E::NotConfirmed, {"GPIO 6 OUT 1"},
            "-----/--");
        // An output number outside the five is turned down before anything is sent.
        row("no output 6", A::OutputOn, 6, "", E::NoSuchRelay, {}, "-----/--");
        row("silent module", A::OutputOn, 1, "silent", E::NoReply, {"GPIO 3 OUT 1"}, "-----/--");
        row("refusing module", A::Read, 0, "refuse", E::Link, {}, "-----/--");
    }

    void operation()
    {
        QFETCH(int, action);
        QFETCH(int, output);
        QFETCH(QString, setup);
        QFETCH(int, error);
        QFETCH(QStringList, commands);
        QFETCH(QString, state);
        if (setup == "input2") module->setInput(2, true);
        if (setup == "output5") module->setOutput(5, true);
        if (setup == "refuse-pin") module->overrideReply("GPIO 6 OUT 1", "GPIO 6 OUT 1 ERR");
        if (setup == "silent") module->setConnectMode(sim::ConnectMode::Silent);
        if (setup == "refuse") module->setConnectMode(sim::ConnectMode::Refuse);
        // The session is not connected here; the operation opens the link itself, which is how the
        // refusing module comes to end in a Link error.
        ModuleOperation op(session.get(), {ModuleAction(action), output}, 600);
        QSignalSpy done(&op, &ModuleOperation::finished);
        op.start();
        QVERIFY(done.wait(5000));
        QCOMPARE(int(op.result().error), error);
        // Leaves time for a surplus command to arrive, which the comparison below would then show.
        QTest::qWait(50);
        QStringList got;
        for (const QByteArray &c : module->received())
            got.append(QString::fromLatin1(c));
        QCOMPARE(got, commands);
        QCOMPARE(outputs(session->state()), state);
    }

    void searchFindsEachModuleOnce()
    {
        auto first = std::make_unique<sim::WifiIoModule>();
        first->setAddress(QHostAddress(QStringLiteral("127.0.0.5")));
        first->setName("IO1");
        QVERIFY(first->start());
        auto second = std::make_unique<sim::WifiIoModule>();
        second->setAddress(QHostAddress(QStringLiteral("127.0.0.6")));
        second->setName("IO2");
        second->setMac("AABBCCDDEEFF");
        // Both modules listen on the same port at different loopback addresses, so a single
        // broadcast reaches both.
        second->setDiscoveryPort(first->discoveryPort());
        // One reply from the first module and two from this one make three replies, but only two
        // modules found.
        second->setDiscoveryReplyCount(2);
        QVERIFY(second->start());

        ModuleSearch search;
        search.setLocalIp(QStringLiteral("127.255.255.1"));
        QCOMPARE(search.targets(), QStringList{"127.255.255.255"});
        search.setTargetPort(first->discoveryPort());
        search.setLocalPort(0);
        search.setTimeout(400);
        QSignalSpy replies(&search, &ModuleSearch::replyReceived);
        QSignalSpy finished(&search, &ModuleSearch::finished);
        QCOMPARE(search.start().errorString(), QString());
        QVERIFY(finished.wait(5000));
        QCOMPARE(replies.size(), 3);
        QList<FoundModule> got = search.found();
        // The replies may come in either order, so the list is sorted by address before it is
        // indexed.
        std::sort(got.begin(), got.end(),
                  [](const FoundModule &a, const FoundModule &b) { return a.address < b.address; });
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0].address, QStringLiteral("127.0.0.5"));
        QCOMPARE(got[0].name, QStringLiteral("IO1"));
        // A row reads address, MAC, name; comparing whole values checks the parser and the search
        // against each other.
        QCOMPARE(got[1], moduleFromRow(QStringLiteral("127.0.0.6,AABBCCDDEEFF,IO2")));
        QCOMPARE(got[1].mac, QStringLiteral("AABBCCDDEEFF"));
    }

    void searchWithoutOwnAddressSendsNothing()
    {
        ModuleSearch search;
        search.setLocalIp(QStringLiteral("not an address"));
        QVERIFY(search.targets().isEmpty());
        // With no target to send to, start() reports the error at once and the search does not
        // enter the running state.
        QCOMPARE(search.start().number(), 10049);
        QVERIFY(!search.isRunning());
    }
};

// Signals, timers and sockets need an event loop but no window, so a core application is enough.
// The moc file is included below because the Q_OBJECT class is defined in this source and not in a
// header.
QTEST_GUILESS_MAIN(TstModuleSession)
#include "tst_module_session.moc"
