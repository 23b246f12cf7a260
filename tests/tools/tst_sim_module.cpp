// The simulated Wi-Fi IO module answers its GPIO text commands over loopback TCP.
#include "SimClient.h"
#include "WifiIoModule.h"

#include <QTest>

#include <memory>

using sim::WifiIoModule;

// Text commands go to a simulated module over TCP, and the tests check the reply text, the list of
// commands the module recognised and its outputs. A fresh module is started before every test and
// data row and destroyed afterwards, so outputs, inputs and recorded commands never carry over.
// Commands have no separator or length, so several tests turn on where the module ends one command
// and begins the next.
class tst_sim_module : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    // The clients are locals of the test functions, so they are gone before the module is
    // destroyed here.
    void cleanup() { module.reset(); }
    void setOutput_data();
    void setOutput();
    void stateReport_data();
    void stateReport();
    void commandsInOneRead();
    void commandCutAcrossReads();

  private:
    std::unique_ptr<WifiIoModule> module;
};

void tst_sim_module::init()
{
    module = std::make_unique<WifiIoModule>();
    module->setDiscoveryEnabled(false);
    // A failed check in init() makes Qt Test skip the test function, so the tests can use the
    // module without checking that it started.
    QVERIFY2(module->start(), qPrintable(module->errorString()));
}

void tst_sim_module::setOutput_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("output"); // which output is on afterwards, 0 for none

    QTest::newRow("pin 3 is output 1")
        << QByteArray("GPIO 3 OUT 1") << QByteArray("GPIO 3 OUT 1 OK") << 1;
    QTest::newRow("pin 6 is output 2")
        << QByteArray("GPIO 6 OUT 1") << QByteArray("GPIO 6 OUT 1 OK") << 2;
    QTest::newRow("pin 5 is output 3")
        << QByteArray("GPIO 5 OUT 1") << QByteArray("GPIO 5 OUT 1 OK") << 3;
    QTest::newRow("pin 8 is output 4")
        << QByteArray("GPIO 8 OUT 1") << QByteArray("GPIO 8 OUT 1 OK") << 4;
    QTest::newRow("pin 9 is output 5")
        << QByteArray("GPIO 9 OUT 1") << QByteArray("GPIO 9 OUT 1 OK") << 5;
    QTest::newRow("off") << QByteArray("GPIO 3 OUT 0") << QByteArray("GPIO 3 OUT 0 OK") << 0;
    // Pin 4 gets its OK although it drives none of the five outputs, so a reply alone does not
    // prove that something switched.
    QTest::newRow("pin 4 is acknowledged")
        << QByteArray("GPIO 4 OUT 1") << QByteArray("GPIO 4 OUT 1 OK") << 0;
    QTest::newRow("unknown text") << QByteArray("GPIO 3 IN") << QByteArray() << 0;
}

void tst_sim_module::setOutput()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    QFETCH(int, output);

    SimClient client;
    QVERIFY(client.connectTo(*module));
    client.send(command);
    // The command must be recognised on its own before more is sent. Otherwise the read could be
    // joined to an unfinished text such as "GPIO 3 IN".
    QVERIFY(module->waitForFrame(command));
    // A read behind it shows that nothing else was answered to the command itself.
    client.send("GPIO READ");
    // The state report is 14 bytes long, so "GPIO 3 OUT 1" needs 15 + 14 = 29 bytes and the
    // unknown text just 14.
    QVERIFY(client.waitForBytes(reply.size() + 14));
    QCOMPARE(client.all().left(reply.size()), reply);
    // All five outputs are compared, so a command that switches the wrong one, or a second one,
    // fails too.
    for (int n = 1; n <= 5; ++n)
        QCOMPARE(module->output(n), n == output);
}

void tst_sim_module::stateReport_data()
{
    QTest::addColumn<QList<int>>("outputsOn");
    QTest::addColumn<QList<int>>("inputsOn");
    QTest::addColumn<QByteArray>("states"); // the characters at positions 1, 3, ..., 13

    // Position order: output 1, input 2, output 3, output 2, output 4, output 5, input 1.
    QTest::newRow("all off") << QList<int>{} << QList<int>{} << QByteArray("0100001");
    // Starting from "0100001", outputs 1 and 2 set the first and fourth characters, giving
    // "1101001". Inputs that are off read 1.
    QTest::newRow("outputs 1 and 2") << QList<int>{1, 2} << QList<int>{} << QByteArray("1101001");
    QTest::newRow("outputs 3 4 5") << QList<int>{3, 4, 5} << QList<int>{} << QByteArray("0110111");
    QTest::newRow("input 1 on reads 0") << QList<int>{} << QList<int>{1} << QByteArray("0100000");
    QTest::newRow("input 2 on reads 0") << QList<int>{} << QList<int>{2} << QByteArray("0000001");
}

void tst_sim_module::stateReport()
{
    QFETCH(QList<int>, outputsOn);
    QFETCH(QList<int>, inputsOn);
    QFETCH(QByteArray, states);
    for (int n : outputsOn)
        module->setOutput(n, true);
    for (int n : inputsOn)
        module->setInput(n, true);

    SimClient client;
    QVERIFY(client.connectTo(*module));
    client.send("GPIO READ");
    QVERIFY(client.waitForBytes(14));
    const QByteArray report = client.all();
    QCOMPARE(report.size(), 14);
    QVERIFY(!report.contains(' '));
    // The states sit at the odd positions behind their letters: "A1B1C0D0E0F1G1" would give
    // "1100011".
    QByteArray odd;
    for (int i = 1; i < 14; i += 2)
        odd.append(report.at(i));
    QCOMPARE(odd, states);
}

void tst_sim_module::commandsInOneRead()
{
    SimClient client;
    QVERIFY(client.connectTo(*module));
    client.send("GPIO 3 OUT 1GPIO 9 OUT 1GPIO READ");
    QVERIFY(module->waitForReceived(3));
    const QList<QByteArray> expected{"GPIO 3 OUT 1", "GPIO 9 OUT 1", "GPIO READ"};
    QCOMPARE(module->received(), expected);
    // Outputs 1 and 5 are already on when the read is served, hence A1 and F1; B1 and G1 are the
    // two inputs, both off.
    const QByteArray replies = "GPIO 3 OUT 1 OKGPIO 9 OUT 1 OKA1B1C0D0E0F1G1";
    QVERIFY(client.waitForBytes(replies.size()));
    QCOMPARE(client.all(), replies);
}

void tst_sim_module::commandCutAcrossReads()
{
    // "GPIO 1" might still become "GPIO 10 OUT 1": the module waits for the rest.
    module->setIncompleteCommandTimeout(60000);
    SimClient client;
    QVERIFY(client.connectTo(*module));
    client.send("GPIO 1");
    // All six bytes must have arrived first. Only then does the empty list below show that the
    // module holds them back, rather than that they are still on the way.
    QVERIFY(sim::waitUntil([&] { return module->receivedBytes() == 6; }, 5000));
    QVERIFY(module->received().isEmpty());
    client.send("0 OUT 1");
    QVERIFY(module->waitForReceived(1));
    QCOMPARE(module->received(), QList<QByteArray>{"GPIO 10 OUT 1"});
    QVERIFY(client.waitForBytes(16));
    QCOMPARE(client.all(), QByteArray("GPIO 10 OUT 1 OK"));

    // A tail that can never complete is taken as it is once nothing more comes.
    module->setIncompleteCommandTimeout(10);
    // The shorter timeout takes effect on the connection that is already open.
    client.send("GPIO X");
    QVERIFY(module->waitForFrame("GPIO X"));
}

QTEST_GUILESS_MAIN(tst_sim_module)
#include "tst_sim_module.moc"
