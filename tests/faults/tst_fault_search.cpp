// Fault drills on the two windows' search sockets: thousands of search replies, a burst that
// overruns the socket, and datagrams of 64 KB. Real windows, replies sent on loopback by the
// simulated boards and by the test itself; at the end the list, DeviceTable and the open panel
// are what they should be and closing the window writes a whole setting.ini.
#include "../link/AppFolder.h"
#include "Drill.h"
#include "RelayBoard.h"
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "discovery/SearchProtocol.h"
#include "locale/LanguageTable.h"
#include "panels/PanelArea.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"
#include "wifi_io/Form1.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <memory>

using namespace platform;

namespace
{
// The largest payload of one UDP datagram over IPv4.
constexpr int kLargestDatagram = 65507;
// Datagrams sent before waiting for the window to take them, well inside a socket's buffer.
constexpr int kBatch = 100;
// Where the test's replies come from: no address of this computer.
const QString kSender = QStringLiteral("127.0.3.1");

quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress);
    return s.localPort();
}

// A search reply as a board sends it: header, version at 15/16, name at 19..34.
QByteArray searchReply(const QByteArray &name, quint16 version, int size = 64)
{
    QByteArray d(size, '\0');
    d[0] = char(0xFF);
    d[1] = char(0x24);
    d[2] = char(0x01);
    d[3] = char(0x00);
    d[discovery::kVersionLowByte] = char(version & 0xFF);
    d[discovery::kVersionHighByte] = char(version >> 8);
    for (int k = 0; k < name.size() && k < discovery::kNameLength; ++k)
        d[discovery::kNameFirstByte + k] = name[k];
    return d;
}

QStringList rows(const ListControl *list)
{
    QStringList r;
    for (int i = 0; i < list->ListCount(); ++i)
        r << list->rowText(i);
    return r;
}
} // namespace

class tst_fault_search : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void thousandsOfSearchReplies();
    void burstOfRepliesFromOneBoard();
    void datagramOf64KBOnTheSearchPort_data();
    void datagramOf64KBOnTheSearchPort();
    void wifiIoSearchPort();

  private:
    void makeForm2(quint16 targetPort);
    // A board that answers polls, opened as a panel, and shown to answer clicks at the end.
    void openHealthyPanel();
    void healthyPanelStillSwitches();
    // Sends datagrams to the search socket in batches, each taken in full before the next.
    bool sendPaced(const QList<QByteArray> &datagrams, const std::function<int()> &handled);
    void closeForm2AndCheckSettings();

    AppFolder folder;
    std::unique_ptr<app::Form2> form2;
    std::unique_ptr<wifiio::Form1> form1;
    std::unique_ptr<sim::RelayBoard> healthyBoard;
    std::unique_ptr<sim::RelayBoard> searchBoard;
    int healthyPanel = 0;
    quint16 searchPort = 0; // where the window's search socket listens
    QUdpSocket sender;
};

void tst_fault_search::initTestCase()
{
    QVERIFY(folder.isValid());
    setDefaultLocaleOverride(kLocaleEnglishUs);
    setMessageHandler([](const MessageRequest &) { return MessageAnswer::Ok; });
    QVERIFY2(sender.bind(QHostAddress(kSender), 0), qPrintable(sender.errorString()));
}

void tst_fault_search::init()
{
    QFile::remove(folder.filePath("setting.ini"));
    searchPort = freeUdpPort();
}

void tst_fault_search::cleanup()
{
    form2.reset();
    form1.reset();
    healthyBoard.reset();
    searchBoard.reset();
}

void tst_fault_search::makeForm2(quint16 targetPort)
{
    app::Form2Options o;
    o.search.targetHost = QStringLiteral("127.255.255.255");
    o.search.targetPort = targetPort;
    o.search.localPort = searchPort;
    form2 = std::make_unique<app::Form2>(o);
    form2->show();
    QVERIFY(QTest::qWaitForWindowExposed(form2.get()));
    form2->setWidth(12000);
    form2->setHeight(8300);
}

void tst_fault_search::openHealthyPanel()
{
    healthyBoard = std::make_unique<sim::RelayBoard>();
    healthyBoard->setAddress(QHostAddress(QStringLiteral("127.0.2.2")));
    healthyBoard->setDiscoveryEnabled(false);
    healthyBoard->setRelay(4, true);
    QVERIFY2(healthyBoard->start(), qPrintable(healthyBoard->errorString()));
    discovery::DeviceRecord r;
    r.Ip = healthyBoard->address().toString();
    r.Name = QStringLiteral("HEALTHY");
    r.Port = qint16(healthyBoard->tcpPort());
    r.RelayCount = 12;
    healthyPanel = form2->deviceTable().append(r);
    form2->DoNewFrame(healthyPanel);
    QTRY_COMPARE_WITH_TIMEOUT(tag(form2->panelArea()->ImageButton(1)[healthyPanel]),
                              QStringLiteral("0"), 10000);
}

void tst_fault_search::healthyPanelStillSwitches()
{
    panels::PanelArea *a = form2->panelArea();
    QVERIFY(a->isOpen(healthyPanel));
    QCOMPARE(tag(a->ImageButton(4)[healthyPanel]), QStringLiteral("1"));
    QTest::mouseClick(a->ImageButton(4)[healthyPanel], Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!healthyBoard->relay(4), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(tag(a->ImageButton(4)[healthyPanel]), QStringLiteral("0"), 10000);
}

bool tst_fault_search::sendPaced(const QList<QByteArray> &datagrams,
                                 const std::function<int()> &handled)
{
    const int start = handled();
    for (int k = 0; k < datagrams.size(); ++k) {
        if (sender.writeDatagram(datagrams[k], QHostAddress::LocalHost, searchPort) < 0) {
            qWarning() << "send failed:" << sender.errorString();
            return false;
        }
        const bool batchDone = (k + 1) % kBatch == 0 || k + 1 == datagrams.size();
        if (batchDone && !QTest::qWaitFor([&] { return handled() - start == k + 1; }, 20000)) {
            qWarning() << "the window took" << handled() - start << "of" << k + 1;
            return false;
        }
    }
    return true;
}

void tst_fault_search::closeForm2AndCheckSettings()
{
    form2->close();
    QCOMPARE(fileBytes(folder.filePath("setting.ini")),
             QByteArray("[TCPIP]\r\nWIDTH=12000\r\nHEIGHT=8300\r\nLANG= 2\r\n"));
}

void tst_fault_search::thousandsOfSearchReplies()
{
    makeForm2(9);
    openHealthyPanel();
    const QList<discovery::DeviceRecord> before = tableSnapshot(form2->deviceTable());
    QTest::mouseClick(form2->Command_search, Qt::LeftButton);
    QCOMPARE(form2->List1->ListCount(), 1);

    // Three thousand boards, each a device of its own (own name), all from one address.
    constexpr int kDevices = 3000;
    QList<QByteArray> replies;
    QStringList expectedRows{loc::LangText(QStringLiteral("lang_List1_AddItem"))};
    for (int k = 1; k <= kDevices; ++k) {
        const QByteArray name = "DEV-" + QByteArray::number(k).rightJustified(5, '0');
        replies << searchReply(name, quint16(k));
        expectedRows << discovery::rowText(kSender, QString::fromLatin1(name), QString::number(k));
    }
    LoopProbe probe;
    QVERIFY(sendPaced(replies, [this] { return form2->List1->ListCount() - 1; }));
    QVERIFY(probe.ticks() > 0);
    qInfo("%d replies listed; longest pause of the window thread %lld ms", kDevices,
          probe.longestGapMs());

    // Every reply is a row, a record and an address, in arrival order.
    QCOMPARE(rows(form2->List1), expectedRows);
    QCOMPARE(form2->discoveryPart()->SearchIpList().size(), kDevices + 1);
    QCOMPARE(form2->deviceTable().size(), before.size() + kDevices);
    for (int r = 1; r <= kDevices; ++r) {
        const int k = form2->discoveryPart()->recordForRow(r);
        QCOMPARE(k, before.size() + r - 1);
        const discovery::DeviceRecord &rec = form2->deviceTable().at(k);
        QCOMPARE(rec.Ip, kSender);
        QCOMPARE(rec.Version, QString::number(r));
        QCOMPARE(rec.Port, qint16(23));
        QCOMPARE(rec.RelayCount, qint16(12));
    }
    // The earlier records are as they were.
    for (int i = 0; i < before.size(); ++i)
        QVERIFY(sameRecord(form2->deviceTable().at(i), before[i]));
    QVERIFY(form2->logText().startsWith(QStringLiteral("\r\n") +
                                        loc::LangText(QStringLiteral("lang_search_result")) +
                                        QString::number(kDevices)));
    // Row 1 is selected and its panel open beside the healthy one, which still works.
    QCOMPARE(form2->List1->ListIndex(), 1);
    QTRY_VERIFY(form2->panelArea()->isOpen(form2->discoveryPart()->recordForRow(1)));
    QCOMPARE(form2->panelArea()->openPanels().size(), 2);
    healthyPanelStillSwitches();
    closeForm2AndCheckSettings();
}

void tst_fault_search::burstOfRepliesFromOneBoard()
{
    // One board answers a search five thousand times at once: more than the socket holds.
    searchBoard = std::make_unique<sim::RelayBoard>();
    searchBoard->setAddress(QHostAddress(QStringLiteral("127.0.3.2")));
    searchBoard->setName("BURST");
    searchBoard->setDiscoveryReplyCount(5000);
    QVERIFY2(searchBoard->start(), qPrintable(searchBoard->errorString()));
    makeForm2(searchBoard->discoveryPort());
    openHealthyPanel();
    const QList<discovery::DeviceRecord> before = tableSnapshot(form2->deviceTable());
    QSignalSpy arrivals(form2->Winsock, &SocketControl::DataArrival);
    LoopProbe probe;

    QTest::mouseClick(form2->Command_search, Qt::LeftButton);
    // The board sends the whole burst before the window reads any of it, and the window takes
    // all it got in one go: whatever arrived is listed, the rest was lost on the way.
    QTRY_VERIFY_WITH_TIMEOUT(!arrivals.isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(form2->List1->ListCount() - 1, int(arrivals.size()), 20000);
    qInfo("%d of 5000 replies arrived; longest pause of the window thread %lld ms",
          int(arrivals.size()), probe.longestGapMs());
    const QString row = discovery::rowText(QStringLiteral("127.0.3.2"), QStringLiteral("BURST"),
                                           QStringLiteral("258"));
    const QStringList listed = rows(form2->List1).mid(1);
    QCOMPARE(listed, QStringList(int(arrivals.size()), row));
    // One board is one record, however often it answers; every row opens it.
    QCOMPARE(form2->deviceTable().size(), before.size() + 1);
    for (int r = 1; r < form2->List1->ListCount(); ++r)
        QCOMPARE(form2->discoveryPart()->recordForRow(r), int(before.size()));
    for (int i = 0; i < before.size(); ++i)
        QVERIFY(sameRecord(form2->deviceTable().at(i), before[i]));
    QVERIFY(probe.ticks() > 0);
    healthyPanelStillSwitches();
    closeForm2AndCheckSettings();
}

void tst_fault_search::datagramOf64KBOnTheSearchPort_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("row"); // empty: not listed

    QByteArray reply = randomBytes(kLargestDatagram, 7);
    const QByteArray head = searchReply("HUGE", 0x0102, 40);
    reply.replace(0, head.size(), head);
    QTest::newRow("search reply of 64 KB")
        << reply << discovery::rowText(kSender, QStringLiteral("HUGE"), QStringLiteral("258"));
    QByteArray garbage = randomBytes(kLargestDatagram, 8);
    garbage[0] = 0x00;
    QTest::newRow("random bytes") << garbage << QString();
    QTest::newRow("64 KB of zeros") << QByteArray(kLargestDatagram, '\0') << QString();
}

void tst_fault_search::datagramOf64KBOnTheSearchPort()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, row);

    makeForm2(9);
    openHealthyPanel();
    const QList<discovery::DeviceRecord> before = tableSnapshot(form2->deviceTable());
    QTest::mouseClick(form2->Command_search, Qt::LeftButton);
    QSignalSpy arrivals(form2->Winsock, &SocketControl::DataArrival);

    QCOMPARE(sender.writeDatagram(datagram, QHostAddress::LocalHost, searchPort),
             qint64(datagram.size()));
    QTRY_COMPARE(arrivals.size(), 1);
    const QStringList header{loc::LangText(QStringLiteral("lang_List1_AddItem"))};
    QCOMPARE(rows(form2->List1), row.isEmpty() ? header : header + QStringList{row});
    QCOMPARE(form2->deviceTable().size(), before.size() + (row.isEmpty() ? 0 : 1));

    // The window goes on taking ordinary replies.
    QVERIFY(sendPaced({searchReply("AFTER", 3)}, [&] { return int(arrivals.size()) - 1; }));
    QCOMPARE(form2->List1->rowText(form2->List1->ListCount() - 1),
             discovery::rowText(kSender, QStringLiteral("AFTER"), QStringLiteral("3")));
    for (int i = 0; i < before.size(); ++i)
        QVERIFY(sameRecord(form2->deviceTable().at(i), before[i]));
    healthyPanelStillSwitches();
    closeForm2AndCheckSettings();
}

void tst_fault_search::wifiIoSearchPort()
{
    int ended = 0;
    wifiio::Form1Options o;
    o.localIp = QStringLiteral("127.255.255.1"); // the search goes to 127.255.255.255
    o.discoveryPort = 9;
    o.discoveryLocalPort = searchPort;
    o.moduleAddress = QStringLiteral("127.0.0.1");
    o.modulePort = QStringLiteral("0");
    o.endProgram = [&ended] { ++ended; };
    form1 = std::make_unique<wifiio::Form1>(o);
    form1->show();
    QVERIFY(QTest::qWaitForWindowExposed(form1.get()));
    QTest::mouseClick(form1->Command_search, Qt::LeftButton);
    const auto listed = [this] { return form1->List1->ListCount() - 1; };
    LoopProbe probe;

    // Two thousand module replies, each a row as it came.
    QList<QByteArray> replies;
    for (int k = 1; k <= 2000; ++k)
        replies << QStringLiteral("127.0.4.%1,ACCF23%2,IO-%3")
                       .arg(k % 250 + 1)
                       .arg(k, 6, 10, QLatin1Char('0'))
                       .arg(k)
                       .toLatin1();
    QVERIFY(sendPaced(replies, listed));
    for (int k = 1; k <= 2000; ++k)
        QCOMPARE(form1->List1->rowText(k), QString::fromLatin1(replies[k - 1]));

    // A datagram of 64 KB is a row like any other, unchanged, and can be clicked.
    QByteArray huge = randomBytes(kLargestDatagram, 9);
    huge.replace(0, 10, "127.0.5.9,");
    QVERIFY(sendPaced({huge}, listed));
    const int hugeRow = form1->List1->ListCount() - 1;
    QCOMPARE(form1->List1->rowText(hugeRow), QString::fromLocal8Bit(huge));
    // Only its beginning is drawn: laying out 64 K characters at each repaint held the window.
    QCOMPARE(form1->List1->item(hugeRow)->text(),
             QString::fromLocal8Bit(huge).left(ListControl::kShownChars) + QChar(0x2026));
    form1->List1->scrollToBottom();
    QTest::mouseClick(form1->List1->viewport(), Qt::LeftButton, {},
                      form1->List1->visualItemRect(form1->List1->item(hugeRow)).center());
    QCOMPARE(form1->List1->ListIndex(), hugeRow);
    QCOMPARE(form1->TextIp[0]->text(), QStringLiteral("127.0.5.9"));

    // One of 64 KB without a comma is an address of 64 KB: the address box keeps what a host
    // name can be.
    const QByteArray noComma(int(kLargestDatagram), 'a');
    QVERIFY(sendPaced({noComma}, listed));
    const int noCommaRow = form1->List1->ListCount() - 1;
    form1->List1->scrollToBottom();
    QTest::mouseClick(form1->List1->viewport(), Qt::LeftButton, {},
                      form1->List1->visualItemRect(form1->List1->item(noCommaRow)).center());
    QCOMPARE(form1->List1->ListIndex(), noCommaRow);
    QCOMPARE(form1->TextIp[0]->text(),
             QString::fromLatin1(noComma.left(wifiio::Form1::kAddressMaxChars)));

    // And the window still takes the next reply.
    QVERIFY(sendPaced({"127.0.5.10,ACCF23999999,LAST"}, listed));
    QCOMPARE(form1->List1->rowText(form1->List1->ListCount() - 1),
             QStringLiteral("127.0.5.10,ACCF23999999,LAST"));
    QVERIFY(probe.ticks() > 0);
    qInfo("longest pause of the window thread %lld ms", probe.longestGapMs());

    form1->close();
    QCOMPARE(ended, 1);
    QCOMPARE(fileBytes(folder.filePath("setting.ini")), QByteArray("[TCPIP]\r\nLANG= 2\r\n"));
}

QTEST_MAIN(tst_fault_search)
#include "tst_fault_search.moc"
