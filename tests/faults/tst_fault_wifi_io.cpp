// Fault drill on the Wi-Fi IO window's link: the module drops the link in the middle of an
// all-on or all-off run. A real window against a simulated module on loopback; the run ends,
// the buttons and the poll come back, the link is made anew and the pictures follow the module.
#include "Drill.h"
#include "WifiIoModule.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"
#include "wifi_io/Form1.h"

#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace platform;
using sim::WifiIoModule;
using wifiio::Form1;

namespace
{
const QString kReconnecting = QStringLiteral("连接不正常，正尝试重新连接");
const QByteArray kRead = "GPIO READ";

// The window's options for the module, with a search that goes nowhere.
wifiio::Form1Options optionsFor(const WifiIoModule &module)
{
    wifiio::Form1Options o;
    o.localIp = QStringLiteral("127.255.255.1");
    o.discoveryPort = 9;
    o.discoveryLocalPort = 0;
    o.moduleAddress = module.address().toString();
    o.modulePort = QString::number(module.tcpPort());
    return o;
}
} // namespace

class tst_fault_wifi_io : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void linkDroppedInTheMiddleOfARun_data();
    void linkDroppedInTheMiddleOfARun();
    void megabyteAcknowledgement();

  private:
    QTemporaryDir m_dir;
};

void tst_fault_wifi_io::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QDir bin(QCoreApplication::applicationDirPath());
    for (const char *name : {"lang.txt", "on.jpg", "off.jpg", "run.jpg", "stop.jpg"})
        QVERIFY2(QFile::copy(bin.filePath(QString::fromLatin1(name)),
                             m_dir.filePath(QString::fromLatin1(name))),
                 name);
    setAppDirOverride(m_dir.path());
    setDefaultLocaleOverride(kLocaleEnglishUs);
    setMessageHandler([](const MessageRequest &) { return MessageAnswer::Ok; });
}

void tst_fault_wifi_io::linkDroppedInTheMiddleOfARun_data()
{
    QTest::addColumn<bool>("allOn");
    QTest::addColumn<QStringList>("beforeDrop"); // the run's commands on the first link
    QTest::newRow("all on") << true << QStringList{"GPIO 3 OUT 1", "GPIO 5 OUT 1"};
    QTest::newRow("all off") << false << QStringList{"GPIO 3 OUT 0", "GPIO 5 OUT 0"};
}

void tst_fault_wifi_io::linkDroppedInTheMiddleOfARun()
{
    QFETCH(bool, allOn);
    QFETCH(QStringList, beforeDrop);
    QFile::remove(m_dir.filePath(QStringLiteral("setting.ini")));

    WifiIoModule module;
    module.setDiscoveryEnabled(false);
    for (int k = 1; k <= 5; ++k)
        module.setOutput(k, !allOn);
    QVERIFY2(module.start(), qPrintable(module.errorString()));
    int ended = 0;
    wifiio::Form1Options o = optionsFor(module);
    o.endProgram = [&ended] { ++ended; };
    Form1 form(o);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QSignalSpy log(&form, &Form1::logWritten);

    QTest::mouseClick(form.ImageStatus[0], Qt::LeftButton);
    QTRY_COMPARE(form.TextReceive->text(), QStringLiteral("Connected"));
    QVERIFY(module.waitForFrame(kRead));
    // The pictures show the module as its state report has it.
    QTRY_COMPARE_WITH_TIMEOUT(tag(form.outputImage(1)), allOn ? QStringLiteral("1") : "0", 5000);

    // The run is held after its second step while the module drops the link, then goes on:
    // its third step is the first to find the link down.
    TimerControl *steps = form.Timer_autosend[0];
    int step = 0;
    connect(steps, &QTimer::timeout, this, [&] {
        if (++step == 2) steps->stop();
    });
    LoopProbe probe;
    module.clearReceived();
    QTest::mouseClick(allOn ? form.CommandAllon[0] : form.CommandAlloff[0], Qt::LeftButton);
    QTRY_COMPARE(step, 2);
    QVERIFY(module.waitForReceived(2));
    QStringList sent;
    for (const QByteArray &c : module.received())
        sent << QString::fromLatin1(c);
    QCOMPARE(sent, beforeDrop);
    module.dropConnections(true);
    QTRY_VERIFY(form.Winsocket[0]->State() != SocketControl::StateConnected);
    QVERIFY(!form.CommandAllon[0]->isEnabled());
    steps->start();

    // The run ends after its five steps and gives the buttons and the poll back.
    QTRY_COMPARE(step, 5);
    QTRY_VERIFY(form.CommandAllon[0]->isEnabled());
    QVERIFY(form.CommandAlloff[0]->isEnabled());
    QVERIFY(!steps->isActive());
    QVERIFY(form.Timer_SocketRead[0]->isActive());
    QCOMPARE(tag(form.CommandAllon[0]), QStringLiteral("2"));
    QCOMPARE(tag(form.CommandAlloff[0]), QStringLiteral("2"));
    int reconnecting = 0;
    for (const QList<QVariant> &call : log)
        reconnecting += call.at(0).toString() == kReconnecting;
    QVERIFY(reconnecting >= 2);

    // The steps that found the link down made it anew; the retry sends the last one pending,
    // and the poll goes on over the new link.
    QVERIFY(module.waitForConnection(2));
    QTRY_COMPARE(tag(form.ImageStatus[0]), QStringLiteral("1"));
    QTRY_VERIFY(!form.TimerResend[0]->isActive());
    module.clearReceived();
    QVERIFY(module.waitForFrame(kRead));
    QVERIFY(probe.ticks() > 0);
    // The third step's command was replaced by later ones before any retry: it never went out.
    QVERIFY(!module.received().contains(allOn ? "GPIO 6 OUT 1" : "GPIO 6 OUT 0"));

    // The pictures follow the module's state report: an output shows on ("0") when it is on.
    for (int k = 1; k <= 5; ++k)
        QTRY_COMPARE_WITH_TIMEOUT(tag(form.outputImage(k)),
                                  module.output(k) ? QStringLiteral("0") : QStringLiteral("1"),
                                  5000);
    // And an output click still works.
    const bool was = module.output(4);
    QTest::mouseClick(form.outputImage(4), Qt::LeftButton);
    QTRY_COMPARE(module.output(4), !was);
    QTRY_COMPARE(tag(form.outputImage(4)), was ? QStringLiteral("1") : QStringLiteral("0"));

    form.close();
    QCOMPARE(ended, 1);
    QFile f(m_dir.filePath(QStringLiteral("setting.ini")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("[TCPIP]\r\nLANG= 2\r\n"));
}

void tst_fault_wifi_io::megabyteAcknowledgement()
{
    // A module answering every poll with an acknowledgement of a megabyte: the status line
    // keeps its beginning, the window goes on answering and switching.
    QFile::remove(m_dir.filePath(QStringLiteral("setting.ini")));
    WifiIoModule module;
    module.setDiscoveryEnabled(false);
    const QByteArray huge = "GPIO 6 OUT 1 OK" + QByteArray(1 << 20, 'K');
    module.overrideReply(kRead, huge);
    QVERIFY2(module.start(), qPrintable(module.errorString()));
    wifiio::Form1Options o = optionsFor(module);
    o.endProgram = [] {};
    Form1 form(o);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QSignalSpy log(&form, &Form1::logWritten);
    LoopProbe probe;
    QTest::mouseClick(form.ImageStatus[0], Qt::LeftButton);
    QVERIFY(module.waitForFrame(kRead));
    // The first part of the reply reaches the status line.
    QTRY_VERIFY_WITH_TIMEOUT(form.TextReceive->text().startsWith("GPIO 6 OUT 1 OKKK"), 10000);
    QVERIFY(form.TextReceive->text().size() <= Form1::kStatusLineMaxChars);
    module.clearReceived();
    QVERIFY(module.waitForFrame(kRead)); // the next poll
    QVERIFY(form.TextReceive->text().size() <= Form1::kStatusLineMaxChars);
    const bool was = module.output(4);
    QTest::mouseClick(form.outputImage(4), Qt::LeftButton);
    QTRY_COMPARE(module.output(4), !was);
    QVERIFY(probe.ticks() > 0);
    qInfo("longest pause of the window thread %lld ms", probe.longestGapMs());
    form.close();
}

QTEST_MAIN(tst_fault_wifi_io)
#include "tst_fault_wifi_io.moc"
