// End to end on a LAN of network namespaces: both windows on the "PC" host with every endpoint at
// its real value (search broadcasts, ports 1901/23 and 48899/8899), against simulated boards and
// a module on hosts of their own. run_e2e.sh builds the LAN, starts the simulators and runs this
// program on the PC host; it refuses to run anywhere else, as it sends real broadcasts.
#include "../link/AppFolder.h"
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "locale/LanguageTable.h"
#include "panels/PanelArea.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"
#include "wifi_io/Form1.h"

#include <QAbstractItemModel>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QMap>
#include <QNetworkInterface>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using platform::ImageControl;
using platform::SocketControl;
using platform::tag;

namespace
{
// Everything here crosses a real (if virtual) link with ARP first: wait generously.
constexpr int kWait = 10000;

// One simulated board as the driver started it.
struct Board {
    QString address;
    QString name;
    int relays = 0;
    QString version;
    QSet<int> on; // relays on at start
};

QString env(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// QUESSA_E2E_BOARDS: "address,name,relays,version,on:on:..." entries separated by blanks.
QMap<QString, Board> boardsFromEnv()
{
    QMap<QString, Board> boards;
    for (const QString &entry : env("QUESSA_E2E_BOARDS").split(u' ', Qt::SkipEmptyParts)) {
        const QStringList f = entry.split(u',');
        if (f.size() < 4) continue;
        Board b{f[0], f[1], f[2].toInt(), f[3], {}};
        if (f.size() > 4)
            for (const QString &n : f[4].split(u':', Qt::SkipEmptyParts))
                b.on.insert(n.toInt());
        boards.insert(b.address, b);
    }
    return boards;
}

// The address part of a device row " address  :  name  :  version".
QString rowAddress(const QString &row)
{
    return row.section(QStringLiteral("  :  "), 0, 0).trimmed();
}

bool picturedAs(const ImageControl *img, const char *file)
{
    return img && img->pictureSource().endsWith(u'/' + QLatin1String(file));
}

// The same device (st_dev and st_ino) as "ip netns identify" compares them.
bool sameNamespace(const QByteArray &a, const QByteArray &b)
{
    struct stat sa = {}, sb = {};
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A received block as the window echoes it in TextReceive: " 0x8A 0x05 0x00".
QString echoOf(const QByteArray &bytes)
{
    QString s;
    for (const char c : bytes)
        s += QStringLiteral(" 0x%1")
                 .arg(quint8(c), 2, 16, QLatin1Char('0'))
                 .toUpper()
                 .replace(QStringLiteral(" 0X"), QStringLiteral(" 0x"));
    return s;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (const int v : values)
        b.append(char(v));
    return b;
}

// The board's status reply for these relays on.
QByteArray statusReply(const QSet<int> &on)
{
    quint16 bits = 0;
    for (const int n : on)
        bits |= quint16(1u << (n - 1));
    return bytes({0x8A, bits & 0xFF, bits >> 8});
}

// The size text the window writes: a single-precision number.
QString sizeText(double v)
{
    return QString::number(double(float(v)), 'g', 7);
}
} // namespace

class tst_e2e_network : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void networkControllerWindow();
    void wifiIoWindow();
    void searchWithoutDefaultRoute();

  private:
    AppFolder m_folder;
    QMap<QString, Board> m_boards;
    QString m_pc;
    QString m_module;
    QString m_moduleName;
    QString m_moduleMac;
    QList<platform::MessageRequest> m_messages;
    QList<QUrl> m_urls;
};

void tst_e2e_network::initTestCase()
{
    const QString ns = env("QUESSA_E2E_NETNS");
    if (ns.isEmpty())
        QSKIP("runs only through tests/e2e/run_e2e.sh, on the PC host of its own namespace LAN");
    // Never on a real network: this process must sit in the lab's PC namespace, whose only
    // link is the lab's veth.
    QVERIFY2(
        sameNamespace("/proc/self/ns/net", "/run/netns/" + ns.toLocal8Bit()),
        qPrintable(QStringLiteral("not inside network namespace %1: refusing to send").arg(ns)));
    m_pc = env("QUESSA_E2E_PC");
    m_module = env("QUESSA_E2E_MODULE");
    m_moduleName = env("QUESSA_E2E_MODULE_NAME");
    m_moduleMac = env("QUESSA_E2E_MODULE_MAC");
    m_boards = boardsFromEnv();
    QCOMPARE(m_boards.size(), 2);
    QVERIFY(!m_module.isEmpty());

    const QPair<QHostAddress, int> lan = QHostAddress::parseSubnet(m_pc + QStringLiteral("/24"));
    bool pcFound = false;
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback()) continue;
        QVERIFY2(a.isInSubnet(lan), qPrintable(a.toString() + " is not on the lab's LAN"));
        pcFound = pcFound || a.toString() == m_pc;
    }
    QVERIFY2(pcFound, qPrintable(m_pc + " is not an address of this host"));

    QVERIFY(m_folder.isValid());
    platform::setDefaultLocaleOverride(platform::kLocaleEnglishUs);
    platform::setMessageHandler([this](const platform::MessageRequest &r) {
        m_messages.append(r);
        return platform::MessageAnswer::Ok;
    });
    platform::setUrlHandler([this](const QUrl &u) {
        m_urls.append(u);
        return true;
    });
    platform::setCommandHandler([](const QString &, const QStringList &) { return true; });
}

void tst_e2e_network::init()
{
    m_messages.clear();
    m_urls.clear();
}

void tst_e2e_network::cleanup()
{
    for (const platform::MessageRequest &m : std::as_const(m_messages))
        qWarning("message box: %s", qPrintable(m.text));
}

void tst_e2e_network::networkControllerWindow()
{
    QFile::remove(m_folder.filePath(QStringLiteral("setting.ini")));
    // Each record as it was when its row appeared, before its board could report its count.
    QMap<int, discovery::DeviceRecord> recordAtRow;
    QStringList echoes; // every block any panel received, as the window echoed it
    auto form = std::make_unique<app::Form2>(); // every endpoint at its real value
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    discovery::Discovery *disc = form->discoveryPart();
    panels::PanelArea &area = *form->panelArea();

    connect(form->List1->model(), &QAbstractItemModel::rowsInserted, form.get(),
            [&](const QModelIndex &, int first, int last) {
                for (int row = std::max(first, 1); row <= last; ++row) {
                    const int rec = disc->recordForRow(row);
                    if (form->deviceTable().contains(rec))
                        recordAtRow.insert(row, form->deviceTable().at(rec));
                }
            });
    connect(form->TextReceive, &QLineEdit::textChanged, form.get(),
            [&](const QString &t) { echoes.append(t); });

    // The search: FF 01 01 02 from port 1901 to 255.255.255.255:1901.
    QTest::mouseClick(form->Command_search, Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), "the search could not bind port 1901");
    QCOMPARE(form->logText(),
             loc::LangText(QStringLiteral("lang_sendsearch")) + QStringLiteral(" FF010102"));
    QCOMPARE(form->Winsock->LocalPort(), 1901);
    QCOMPARE(form->Winsock->RemoteHost(), QStringLiteral("255.255.255.255"));
    QCOMPARE(form->Winsock->RemotePort(), 1901);

    // Both boards answer; they may come in either order.
    QTRY_COMPARE_WITH_TIMEOUT(form->List1->ListCount(), 3, kWait);
    QMap<QString, int> rowOf; // address -> row
    for (int row = 1; row <= 2; ++row) {
        const QString text = form->List1->rowText(row);
        const QString addr = rowAddress(text);
        QVERIFY2(m_boards.contains(addr), qPrintable("unexpected row: " + text));
        const Board &b = m_boards[addr];
        QCOMPARE(text, u' ' + addr + QStringLiteral("  :  ") + b.name + QStringLiteral("  :  ") +
                           b.version);
        rowOf.insert(addr, row);

        QVERIFY(recordAtRow.contains(row));
        const discovery::DeviceRecord &r = recordAtRow[row];
        QCOMPARE(r.Ip, addr);
        QCOMPARE(r.Name, b.name);
        QCOMPARE(r.Version, b.version);
        QCOMPARE(r.Port, qint16(23));
        QCOMPARE(r.RelayCount, qint16(12));
    }
    QCOMPARE(rowOf.size(), 2);
    const QString addr1 = rowAddress(form->List1->rowText(1));
    const QString addr2 = rowAddress(form->List1->rowText(2));
    QCOMPARE(disc->SearchIpList(), QStringList({QString(), addr1, addr2}));
    QCOMPARE(form->logText(),
             QStringLiteral("\r\n") + loc::LangText(QStringLiteral("lang_search_result")) +
                 QStringLiteral("2") + loc::LangText(QStringLiteral("lang_search_result2")));
    QVERIFY(!form->Timer1->isActive());
    QCOMPARE(form->List1->ListIndex(), 1);

    // The panel of row 1 opens in slot 0 and connects to its board on TCP port 23.
    const Board &b1 = m_boards[addr1];
    const int p1 = disc->recordForRow(1);
    QVERIFY(area.isOpen(p1));
    QCOMPARE(tag(area.LabelClose[p1]), QStringLiteral("0"));
    QCOMPARE(area.Frameio[p1]->title(), b1.name);
    QCOMPARE(area.LabelIp[p1]->text(), QStringLiteral("IP: ") + addr1);
    QCOMPARE(area.LabelPort[p1]->text(), QStringLiteral("Port: 23"));
    SocketControl *link1 = area.Winsocket[p1];
    QTRY_COMPARE_WITH_TIMEOUT(link1->State(), int(SocketControl::StateConnected), kWait);
    // The socket's connect event, which records the peer, follows the state as an event of its own.
    QTRY_COMPARE_WITH_TIMEOUT(link1->RemoteHostIP(), addr1, kWait);
    QCOMPARE(link1->RemoteHostPort(), 23);
    QVERIFY(picturedAs(area.ImageStatus[p1], "run.jpg"));

    // First tick 7E: the board tells its relay count (FE) and the panel shows that many relays.
    const int shown = std::min(b1.relays, 12);
    QTRY_VERIFY_WITH_TIMEOUT(!echoes.isEmpty(), kWait);
    QCOMPARE(echoes[0], echoOf(bytes({0xFE, b1.relays})));
    QCOMPARE(form->deviceTable().at(p1).RelayCount, qint16(b1.relays));
    for (int n = 1; n <= 12; ++n)
        QCOMPARE(area.ImageButton(n)[p1]->isVisible(), n <= shown);

    // Later ticks 0A: the 8A status puts every relay image where the board has it.
    QTRY_VERIFY_WITH_TIMEOUT(echoes.size() >= 2, kWait);
    QCOMPARE(echoes[1], echoOf(statusReply(b1.on)));
    for (int n = 1; n <= shown; ++n)
        QCOMPARE(tag(area.ImageButton(n)[p1]),
                 b1.on.contains(n) ? QStringLiteral("1") : QStringLiteral("0"));

    // A relay click: 03 03 switches the simulated relay; its 83 reply, and every status after
    // it, show the relay on.
    const int relay = 3;
    QVERIFY(!b1.on.contains(relay) && relay <= shown);
    ImageControl *img = area.ImageButton(relay)[p1];
    QTest::mouseClick(img, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(tag(img), QStringLiteral("1"), kWait);
    QVERIFY(picturedAs(img, "on.jpg"));
    QVERIFY2(echoes.contains(echoOf(QByteArray::fromHex("830301"))), qPrintable(echoes.join(u'|')));
    const QString statusWith = echoOf(statusReply(b1.on + QSet<int>{relay}));
    QTRY_COMPARE_WITH_TIMEOUT(echoes.last(), statusWith, kWait);
    QCOMPARE(tag(img), QStringLiteral("1"));

    // Its number label switches it back.
    QTest::mouseClick(area.Labeltext(relay)[p1], Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(tag(img), QStringLiteral("0"), kWait);
    QVERIFY(picturedAs(img, "off.jpg"));
    QVERIFY(echoes.contains(echoOf(QByteArray::fromHex("830300"))));
    QTRY_COMPARE_WITH_TIMEOUT(echoes.last(), echoOf(statusReply(b1.on)), kWait);
    QCOMPARE(tag(img), QStringLiteral("0"));

    // Row 2: a click opens its panel in slot 1 on the other board; the open command asks for
    // the board's configuration page.
    const QRect r2 = form->List1->visualItemRect(form->List1->item(2));
    QTest::mouseClick(form->List1->viewport(), Qt::LeftButton, {}, r2.center());
    QCOMPARE(form->List1->ListIndex(), 2);
    const int p2 = disc->recordForRow(2);
    QVERIFY(area.isOpen(p2));
    QCOMPARE(tag(area.LabelClose[p2]), QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(area.Winsocket[p2]->State(), int(SocketControl::StateConnected),
                              kWait);
    QTRY_COMPARE_WITH_TIMEOUT(area.Winsocket[p2]->RemoteHostIP(), addr2, kWait);
    QCOMPARE(area.Winsocket[p2]->RemoteHostPort(), 23);
    QTest::mouseClick(form->Command_openweb, Qt::LeftButton);
    QCOMPARE(m_urls, QList<QUrl>{QUrl(QStringLiteral("http://") + addr2)});
    // Its panel polls its own board: count, then the board's relays (each board has a relay off,
    // which the template shows on).
    const Board &b2 = m_boards[addr2];
    QTRY_COMPARE_WITH_TIMEOUT(form->deviceTable().at(p2).RelayCount, qint16(b2.relays), kWait);
    for (int n = 1; n <= std::min(b2.relays, 12); ++n)
        QTRY_COMPARE_WITH_TIMEOUT(tag(area.ImageButton(n)[p2]),
                                  b2.on.contains(n) ? QStringLiteral("1") : QStringLiteral("0"),
                                  kWait);

    // The PC's side of the exchange, beside what the simulators print.
    qInfo().noquote() << "Form2 echoed:" << echoes.join(QStringLiteral(" |"));
    qInfo().noquote() << "Form2 log:" << form->logText().replace(QStringLiteral("\r\n"), " / ");

    // Closing writes the three keys and closes both links.
    const double width = form->Width();
    const double height = form->Height();
    QVERIFY(form->close());
    QCOMPARE(QString::fromLatin1(readAll(m_folder.filePath(QStringLiteral("setting.ini")))),
             QStringLiteral("[TCPIP]\r\nWIDTH=%1\r\nHEIGHT=%2\r\nLANG= 2\r\n")
                 .arg(sizeText(width), sizeText(height)));
    QCOMPARE(link1->State(), int(SocketControl::StateClosed));
    QCOMPARE(area.Winsocket[p2]->State(), int(SocketControl::StateClosed));
    QVERIFY(m_messages.isEmpty());
}

void tst_e2e_network::wifiIoWindow()
{
    // The window keeps only the language; the size keys of the other window stay as they are.
    const QByteArray stored("[TCPIP]\r\nWIDTH=15000\r\nHEIGHT=9000\r\nLANG= 2\r\n");
    {
        QFile ini(m_folder.filePath(QStringLiteral("setting.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly) && ini.write(stored) == stored.size());
    }
    int ended = 0;
    wifiio::Form1Options options; // every endpoint at its real value
    options.endProgram = [&ended] { ++ended; };
    auto form = std::make_unique<wifiio::Form1>(std::move(options));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(form->TextIp[0]->text(), QStringLiteral("10.10.100.254"));
    QCOMPARE(form->TextPort[0]->text(), QStringLiteral("8899"));

    // The search goes to the own subnet's .255 on port 48899, from port 48899.
    QTest::mouseClick(form->Command_search, Qt::LeftButton);
    const QString ownBroadcast = m_pc.section(u'.', 0, 2) + QStringLiteral(".255");
    QCOMPARE(form->Winsocket_search->RemoteHost(), ownBroadcast);
    QCOMPARE(form->Winsocket_search->RemotePort(), 48899);
    QCOMPARE(form->Winsocket_search->LocalPort(), 48899);
    QTRY_COMPARE_WITH_TIMEOUT(form->List1->ListCount(), 2, kWait);
    QCOMPARE(form->List1->rowText(1), m_module + u',' + m_moduleMac + u',' + m_moduleName);

    // A click on the row puts the module's address into TextIp (emptied first, as a user may).
    form->TextIp[0]->clear();
    const QRect r1 = form->List1->visualItemRect(form->List1->item(1));
    QTest::mouseClick(form->List1->viewport(), Qt::LeftButton, {}, r1.center());
    QCOMPARE(form->TextIp[0]->text(), m_module);
    QCOMPARE(form->TextPort[0]->text(), QStringLiteral("8899"));

    // Input 2 is on at the module; show it off here so the report has something to change.
    form->ledoff(form->inputImage(2));
    QCOMPARE(tag(form->inputImage(2)), QStringLiteral("1"));

    // The status image connects to the module at 10.10.100.254:8899.
    SocketControl *link = form->Winsocket[0];
    QSignalSpy arrivals(link, &SocketControl::DataArrival);
    QSignalSpy statusLine(form.get(), &wifiio::Form1::logWritten);
    QTest::mouseClick(form->ImageStatus[0], Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form->TextReceive->text(), QStringLiteral("Connected"), kWait);
    QCOMPARE(tag(form->ImageStatus[0]), QStringLiteral("1"));
    QVERIFY(picturedAs(form->ImageStatus[0], "stop.jpg"));
    QCOMPARE(link->RemoteHostIP(), QStringLiteral("10.10.100.254"));
    QCOMPARE(link->RemoteHostPort(), 8899);

    // The poll's first report: input 2 on, input 1 off, every output off.
    QTRY_COMPARE_WITH_TIMEOUT(tag(form->inputImage(2)), QStringLiteral("0"), kWait);
    QVERIFY(picturedAs(form->inputImage(2), "on.jpg"));
    QTRY_COMPARE_WITH_TIMEOUT(tag(form->inputImage(1)), QStringLiteral("1"), kWait);
    QVERIFY(picturedAs(form->inputImage(1), "off.jpg"));
    for (int k = 1; k <= 5; ++k)
        QCOMPARE(tag(form->outputImage(k)), QStringLiteral("1"));

    // An output click: GPIO 6 OUT 1 switches output 2 at the module; the acknowledgement and
    // the reports after it show it on.
    QTest::mouseClick(form->outputImage(2), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form->TextReceive->text(), QStringLiteral("GPIO 6 OUT 1 OK"), kWait);
    QCOMPARE(tag(form->outputImage(2)), QStringLiteral("0"));
    QVERIFY(picturedAs(form->outputImage(2), "on.jpg"));
    qsizetype seen = arrivals.size();
    QTRY_VERIFY_WITH_TIMEOUT(arrivals.size() >= seen + 2, kWait);
    QCOMPARE(tag(form->outputImage(2)), QStringLiteral("0"));

    // All on: five commands on five timer ticks; every output follows the module.
    QTest::mouseClick(form->CommandAllon[0], Qt::LeftButton);
    for (int k = 1; k <= 5; ++k)
        QTRY_COMPARE_WITH_TIMEOUT(tag(form->outputImage(k)), QStringLiteral("0"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(form->CommandAllon[0]->isEnabled(), kWait);
    seen = arrivals.size();
    QTRY_VERIFY_WITH_TIMEOUT(arrivals.size() >= seen + 2, kWait);
    for (int k = 1; k <= 5; ++k)
        QCOMPARE(tag(form->outputImage(k)), QStringLiteral("0"));
    QCOMPARE(tag(form->inputImage(2)), QStringLiteral("0"));

    QStringList shown;
    for (const QList<QVariant> &call : std::as_const(statusLine))
        shown << call.at(0).toString();
    qInfo().noquote() << "Form1 status line:" << shown.join(QStringLiteral(" |"));

    // Closing writes the language (English, as read at load) and closes the link.
    QVERIFY(form->close());
    QCOMPARE(ended, 1);
    QCOMPARE(link->State(), int(SocketControl::StateClosed));
    QCOMPARE(readAll(m_folder.filePath(QStringLiteral("setting.ini"))), stored);
    QVERIFY(m_messages.isEmpty());
}

QTEST_MAIN(tst_e2e_network)

// A PC on a board LAN with no gateway has no route for 255.255.255.255; the search still goes
// out of its interface and finds the boards. The driver runs this alone, after removing the
// PC host's default route.
void tst_e2e_network::searchWithoutDefaultRoute()
{
    if (env("QUESSA_E2E_NO_ROUTE").isEmpty())
        QSKIP("run by the driver on a PC host without a default route");
    auto form = std::make_unique<app::Form2>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QTest::mouseClick(form->Command_search, Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), "the search could not bind port 1901");
    QCOMPARE(form->logText(),
             loc::LangText(QStringLiteral("lang_sendsearch")) + QStringLiteral(" FF010102"));
    QTRY_COMPARE_WITH_TIMEOUT(form->List1->ListCount(), 3, 10000);
    QStringList addresses;
    for (int row = 1; row < form->List1->ListCount(); ++row)
        addresses << form->discoveryPart()->SearchIpList().value(row);
    addresses.sort();
    QStringList expected = m_boards.keys();
    expected.sort();
    QCOMPARE(addresses, expected);
    form->close();
}

#include "tst_e2e_network.moc"
