// The device search of the network-controller window, as a real window whose search goes to
// simulated relay boards on loopback: the list, the log, DeviceTable, the errors, the open
// command and the help mark.
#include "app/Form2.h"
#include "discovery/DeviceTable.h"
#include "discovery/Discovery.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"

#include "RelayBoard.h"

#include <QAction>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QUdpSocket>

#include <algorithm>
#include <memory>
#include <vector>

using app::Form2;
using platform::MessageRequest;

namespace
{
const QString LoopbackBroadcast = QStringLiteral("127.255.255.255");

// Texts of the fixture's lang.txt (the same in both languages).
const QString Header = QStringLiteral("HEADER");
const QString SendText = QStringLiteral("Search request sent:");
const QString Found = QStringLiteral("Found ");
const QString Found2 = QStringLiteral(" device(s)");
const QString Timeout = QStringLiteral("Search timed out.");
const QString PortInUse = QStringLiteral("Port in use. Time: ");
const QString Unknown = QStringLiteral("Search failed, error ");
const QString Help = QStringLiteral("Click Search to find the boards.");

const QByteArray LangFile = "lang_List1_AddItem|HEADER|HEADER\r\n"
                            "lang_sendsearch|Search request sent:|Search request sent:\r\n"
                            "lang_search_result|Found |Found \r\n"
                            "lang_search_result2| device(s)| device(s)\r\n"
                            "lang_receive_timeout|Search timed out.|Search timed out.\r\n"
                            "lang_error_10048|Port in use. Time: |Port in use. Time: \r\n"
                            "lang_unkonwn_error|Search failed, error |Search failed, error \r\n"
                            "lang_search_help|Click Search to find the boards.|"
                            "Click Search to find the boards.\r\n"
                            "lang_search_tried|Sent to: |Sent to: \r\n";

QString sendLine()
{
    return SendText + QStringLiteral(" FF010102");
}
// The time-out line and the line naming where the search went.
QString timedOut(const Form2 &w)
{
    return QStringLiteral("\r\n") + Timeout + QStringLiteral("\r\nSent to: ") +
           w.Winsock->RemoteHost() + u':' + QString::number(w.Winsock->RemotePort());
}
QString resultLine(int n)
{
    return QStringLiteral("\r\n") + Found + QString::number(n) + Found2;
}

// A UDP port that nothing holds at the moment.
quint16 freePort()
{
    QUdpSocket s;
    s.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress);
    return s.localPort();
}

// One simulated board and what the window should make of its answer.
struct BoardSetup {
    QString address;
    QByteArray name = "BOARD";
    quint16 version = 258;
    int replyLength = -1;      // -1: the board's own reply
    QByteArray replacement;    // not empty: sent instead of the reply
    int replies = 1;           // datagrams per request
    bool listed = true;        // the window accepts it
    QString rowName = "BOARD"; // name and version as the row shows them
    QString rowVersion = "258";
};
using BoardSetups = QList<BoardSetup>;

// The boards of one test, all answering on one shared discovery port.
struct Boards {
    std::vector<std::unique_ptr<sim::RelayBoard>> list;
    quint16 port = 0;
    int datagramsSent = 0;

    sim::RelayBoard *add(const BoardSetup &s)
    {
        auto b = std::make_unique<sim::RelayBoard>();
        b->setAddress(QHostAddress(s.address));
        b->setName(s.name);
        b->setVersion(s.version);
        b->setDiscoveryReplyLength(s.replyLength);
        if (!s.replacement.isEmpty()) b->setDiscoveryReplyOverride(s.replacement);
        b->setDiscoveryReplyCount(s.replies);
        b->setDiscoveryPort(port);
        if (!b->start()) {
            qWarning() << "board" << s.address << b->errorString();
            return nullptr; // the caller's QVERIFY fails the test at once
        }
        port = b->discoveryPort();
        QObject::connect(b.get(), &sim::Device::datagramSent, b.get(), [this] { ++datagramsSent; });
        list.push_back(std::move(b));
        return list.back().get();
    }
    sim::RelayBoard *at(const QString &address) const
    {
        for (const auto &b : list)
            if (b->address().toString() == address) return b.get();
        return nullptr;
    }
};

// What the window did per datagram it received: the sender and the log right after handling it.
struct Arrivals {
    QStringList senders;
    QStringList logs;
    void watch(Form2 &w)
    {
        // Connected after the window's own handler, so it sees the result of each datagram.
        QObject::connect(w.Winsock, &platform::SocketControl::DataArrival, w.Winsock, [this, &w] {
            senders.append(w.Winsock->RemoteHostIP());
            logs.append(w.logText());
        });
    }
};

// The log without the lines of the panels' links: a panel opened for a listed board tries the
// board's port 23, which nothing serves here, and adds each error number as a line of its own.
QString searchLog(const Form2 &w)
{
    static const QRegularExpression errorNumber(QStringLiteral("^\\d+$"));
    QStringList lines = w.logText().split(QStringLiteral("\r\n"));
    lines.removeIf([](const QString &line) { return errorNumber.match(line).hasMatch(); });
    return lines.join(QStringLiteral("\r\n"));
}

QStringList rows(const platform::ListControl *list)
{
    QStringList r;
    for (int i = 0; i < list->ListCount(); ++i)
        r.append(list->rowText(i));
    return r;
}
} // namespace

Q_DECLARE_METATYPE(BoardSetups)

class tst_discovery_window : public QObject
{
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QList<MessageRequest> m_messages;
    QList<QUrl> m_urls;
    QList<QStringList> m_commands; // program, then arguments
    QList<QString> m_order;        // "command" / "url", in the order they were asked for

    std::unique_ptr<Form2> makeWindow(quint16 targetPort, quint16 localPort,
                                      const QString &targetHost = LoopbackBroadcast)
    {
        app::Form2Options o;
        o.search.targetHost = targetHost;
        o.search.targetPort = targetPort;
        o.search.localPort = localPort;
        auto w = std::make_unique<Form2>(o);
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get())) {
            qWarning("window not exposed");
            return nullptr; // the caller's QVERIFY fails the test at once
        }
        return w;
    }

  private slots:
    void init();
    void cleanup();

    void searchWithoutBoardTimesOut();
    void searchAgainWhileWaitingRestartsTheTimeOut();
    void replies_data();
    void replies();
    void secondSearchStartsAfresh();
    void replyAfterTimeOutIsListed();
    void deviceTableAcrossSearches();
    void portInUseShowsMessageBox();
    void otherSendErrorIsLogged();
    void openCommand();
    void helpMarkShowsCurrentTooltip();
    void searchAddressFindsBoardsByUnicast();
    void searchAddressWithoutAnswerNamesTheRange();
    void searchAddressRejects_data();
    void searchAddressRejects();
};

void tst_discovery_window::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QFile lang(m_dir->filePath("lang.txt"));
    QVERIFY(lang.open(QIODevice::WriteOnly));
    lang.write(LangFile);
    lang.close();
    platform::setAppDirOverride(m_dir->path());
    platform::setDefaultLocaleOverride(platform::kLocaleEnglishUs);
    // LocalIP as on a computer with a network card: the search's own datagrams come back from
    // the loopback interface's address, which is another of the computer's own addresses.
    platform::SocketControl::setLocalIpOverride(QStringLiteral("192.0.2.10"));
    m_messages.clear();
    m_urls.clear();
    m_commands.clear();
    m_order.clear();
    platform::setMessageHandler([this](const MessageRequest &r) {
        m_messages.append(r);
        return platform::MessageAnswer::Ok;
    });
    platform::setUrlHandler([this](const QUrl &u) {
        m_urls.append(u);
        m_order.append("url");
        return true;
    });
    platform::setCommandHandler([this](const QString &program, const QStringList &args) {
        m_commands.append(QStringList{program} + args);
        m_order.append("command");
        return true;
    });
}

void tst_discovery_window::cleanup()
{
    platform::setMessageHandler({});
    platform::setTextQuestionHandler({});
    platform::setUrlHandler({});
    platform::setCommandHandler({});
    platform::setAppDirOverride({});
    platform::setDefaultLocaleOverride(std::nullopt);
    platform::SocketControl::setLocalIpOverride({});
    m_dir.reset();
}

void tst_discovery_window::searchWithoutBoardTimesOut()
{
    auto w = makeWindow(freePort(), freePort());
    QVERIFY(w);
    QCOMPARE(w->Timer1->interval(), 2000);

    w->MenuSearch->trigger(); // the menu runs the same search as the button
    QCOMPARE(searchLog(*w), sendLine());
    QVERIFY(w->Timer1->isActive());
    QCOMPARE(rows(w->List1), QStringList{Header});
    QCOMPARE(w->discoveryPart()->SearchIpList(), QStringList{QString()});
    QCOMPARE(w->Winsock->bytesSent(), qint64(4));

    w->Command_search->setEnabled(false); // to see the time-out enable it
    QTRY_COMPARE_WITH_TIMEOUT(searchLog(*w), sendLine() + timedOut(*w), 5000);
    QVERIFY(!w->Timer1->isActive());
    QVERIFY(w->Command_search->isEnabled());
    QCOMPARE(rows(w->List1), QStringList{Header});
}

void tst_discovery_window::searchAgainWhileWaitingRestartsTheTimeOut()
{
    auto w = makeWindow(freePort(), freePort());
    QVERIFY(w);
    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QVERIFY(w->Timer1->isActive());
    QTRY_VERIFY(w->Timer1->remainingTime() < 1800);
    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QVERIFY(w->Timer1->remainingTime() > 1800);
    QCOMPARE(searchLog(*w), sendLine());
    QTRY_COMPARE_WITH_TIMEOUT(searchLog(*w), sendLine() + timedOut(*w), 5000);
}

void tst_discovery_window::replies_data()
{
    QTest::addColumn<BoardSetups>("boards");

    auto board = [](int host, const QByteArray &name, quint16 version, const QString &shown) {
        BoardSetup s;
        s.address = QStringLiteral("127.0.0.%1").arg(host);
        s.name = name;
        s.version = version;
        s.rowName = shown;
        s.rowVersion = QString::number(version);
        return s;
    };
    const BoardSetup a = board(2, "LAB-A", 258, "LAB-A");
    const BoardSetup b = board(3, "LAB-B", 65535, "LAB-B");
    const BoardSetup c = board(4, QByteArray::fromHex("4142004344"), 7, "ABCD");

    BoardSetup headerOnly = board(5, "X", 1, "");
    headerOnly.replyLength = 4;
    headerOnly.rowVersion = "";
    BoardSetup noName = board(6, "", 0x0102, "");
    BoardSetup nameless16 = board(6, "CUT", 0x0102, "");
    nameless16.replyLength = 16; // only the low version byte
    nameless16.rowVersion = "";
    BoardSetup oversized = board(7, "BIG", 9, "BIG");
    oversized.replyLength = 4000;
    BoardSetup foreignSearch = board(8, "", 0, "");
    foreignSearch.replacement = QByteArray::fromHex("ff010102");
    foreignSearch.listed = false;
    BoardSetup garbage = board(9, "", 0, "");
    garbage.replacement = QByteArray::fromHex("ff2401");
    garbage.listed = false;
    // A reply coming from one of this computer's own addresses is the program's own traffic.
    BoardSetup ownAddress = board(1, "SELF", 1, "SELF");
    ownAddress.listed = false;
    BoardSetup twice = board(3, "TWICE", 1, "TWICE");
    twice.replies = 2;

    QTest::newRow("one board") << BoardSetups{a};
    QTest::newRow("two boards") << BoardSetups{a, b};
    QTest::newRow("three boards") << BoardSetups{a, b, c};
    QTest::newRow("4-byte reply") << BoardSetups{headerOnly};
    QTest::newRow("empty name") << BoardSetups{noName};
    QTest::newRow("16-byte reply") << BoardSetups{nameless16};
    QTest::newRow("oversized reply") << BoardSetups{oversized, a};
    QTest::newRow("foreign search request ignored") << BoardSetups{foreignSearch, a};
    QTest::newRow("short garbage ignored") << BoardSetups{garbage, a};
    QTest::newRow("own address ignored") << BoardSetups{ownAddress, a};
    QTest::newRow("only ignored datagrams") << BoardSetups{foreignSearch, garbage, ownAddress};
    QTest::newRow("a board answering twice") << BoardSetups{twice};
}

void tst_discovery_window::replies()
{
    QFETCH(BoardSetups, boards);

    Boards sims;
    int expectedDatagrams = 0;
    for (const BoardSetup &s : boards) {
        sim::RelayBoard *b = sims.add(s);
        QVERIFY(b && b->isRunning());
        expectedDatagrams += s.replies;
    }
    auto w = makeWindow(sims.port, freePort());
    QVERIFY(w);
    Arrivals arrivals;
    arrivals.watch(*w);
    // The list's click opens the record of the selected row: it must be known by then.
    QList<int> opened;
    QObject::connect(w->List1, &platform::ListControl::Click, w.get(), [&] {
        if (w->List1->ListIndex() > 0)
            opened.append(w->discoveryPart()->recordForRow(w->List1->ListIndex()));
    });
    const int tableBefore = w->deviceTable().size();

    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QTRY_COMPARE(arrivals.senders.size(), expectedDatagrams);

    // Rows in the order the window received the accepted datagrams.
    QStringList expectedRows{Header};
    QStringList expectedIps{QString()};
    for (const QString &sender : std::as_const(arrivals.senders)) {
        const auto setup = std::find_if(boards.cbegin(), boards.cend(),
                                        [&](const BoardSetup &s) { return s.address == sender; });
        QVERIFY2(setup != boards.cend(), qPrintable(sender));
        if (!setup->listed) continue;
        expectedRows.append(" " + sender + "  :  " + setup->rowName + "  :  " + setup->rowVersion);
        expectedIps.append(sender);
    }
    const int listed = int(expectedRows.size()) - 1;
    QCOMPARE(rows(w->List1), expectedRows);
    QCOMPARE(w->discoveryPart()->SearchIpList(), expectedIps);

    if (listed == 0) {
        QCOMPARE(searchLog(*w), sendLine());
        QVERIFY(w->Timer1->isActive());
        QCOMPARE(w->List1->ListIndex(), -1);
        return;
    }
    // Row 1 selected, which raised the list's click once, on the first listed reply only, and
    // that click found row 1's record.
    QCOMPARE(w->List1->ListIndex(), 1);
    QCOMPARE(opened, QList<int>{w->discoveryPart()->recordForRow(1)});
    QVERIFY(!w->Timer1->isActive());
    // The result line replaced the log, the send line included.
    QCOMPARE(arrivals.logs.last(), resultLine(listed));
    QCOMPARE(searchLog(*w), resultLine(listed));

    // Each row's record: the row's device, port 23, twelve relays until the board says more.
    QSet<int> records;
    for (int row = 1; row <= listed; ++row) {
        const int r = w->discoveryPart()->recordForRow(row);
        QVERIFY(r >= tableBefore && r < w->deviceTable().size());
        records.insert(r);
        const discovery::DeviceRecord &rec = w->deviceTable().at(r);
        QCOMPARE(rec.Ip, expectedIps.at(row));
        QCOMPARE(" " + rec.Ip + "  :  " + rec.Name + "  :  " + rec.Version, expectedRows.at(row));
        QCOMPARE(rec.Port, qint16(23));
        QCOMPARE(rec.RelayCount, qint16(12));
    }
    // One record per device; a device answering twice gets two rows and one record.
    QCOMPARE(w->deviceTable().size(), tableBefore + int(records.size()));
}

void tst_discovery_window::secondSearchStartsAfresh()
{
    Boards sims;
    BoardSetup a;
    a.address = "127.0.0.2";
    BoardSetup b;
    b.address = "127.0.0.3";
    QVERIFY(sims.add(a));
    QVERIFY(sims.add(b));
    auto w = makeWindow(sims.port, freePort());
    QVERIFY(w);

    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QTRY_COMPARE(w->List1->ListCount(), 3);
    w->List1->setListIndex(2);

    // Both boards go silent: the second search leaves only the header, the send line and,
    // later, the time-out.
    for (const auto &board : sims.list)
        board->setDiscoveryReplyCount(0);
    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QCOMPARE(rows(w->List1), QStringList{Header});
    QCOMPARE(w->discoveryPart()->SearchIpList(), QStringList{QString()});
    QCOMPARE(w->discoveryPart()->recordForRow(1), -1);
    QCOMPARE(searchLog(*w), sendLine());
    QVERIFY(w->List1->ListIndex() < 1);
    QTRY_COMPARE_WITH_TIMEOUT(searchLog(*w), sendLine() + timedOut(*w), 5000);
    QCOMPARE(w->List1->ListCount(), 1);
}

void tst_discovery_window::replyAfterTimeOutIsListed()
{
    Boards sims;
    BoardSetup late;
    late.address = "127.0.0.2";
    sim::RelayBoard *lateBoard = sims.add(late);
    QVERIFY(lateBoard);
    lateBoard->setReplyDelay(2600);
    auto w = makeWindow(sims.port, freePort());
    QVERIFY(w);
    QSignalSpy clicks(w->List1, &platform::ListControl::Click);

    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(searchLog(*w), sendLine() + timedOut(*w), 5000);
    QCOMPARE(w->List1->ListCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(w->List1->ListCount(), 2, 5000);
    QCOMPARE(w->List1->rowText(1), " 127.0.0.2  :  BOARD  :  258");
    QCOMPARE(w->List1->ListIndex(), 1);
    QVERIFY(clicks.count() >= 1);
    QCOMPARE(searchLog(*w), resultLine(1));
    QVERIFY(!w->Timer1->isActive());
}

void tst_discovery_window::deviceTableAcrossSearches()
{
    Boards sims;
    BoardSetup a;
    a.address = "127.0.0.2";
    a.name = "A";
    BoardSetup b;
    b.address = "127.0.0.3";
    b.name = "B";
    BoardSetup c;
    c.address = "127.0.0.4";
    c.name = "C";
    QVERIFY(sims.add(a));
    QVERIFY(sims.add(b));
    sim::RelayBoard *cBoard = sims.add(c);
    QVERIFY(cBoard);
    cBoard->setDiscoveryReplyCount(0); // C appears only in the second search
    auto w = makeWindow(sims.port, freePort());
    QVERIFY(w);
    auto *disc = w->discoveryPart();

    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QTRY_COMPARE(w->List1->ListCount(), 3);
    QTRY_VERIFY(!w->Timer1->isActive());
    auto recordOf = [&](const QString &ip) {
        for (int row = 1; row < disc->SearchIpList().size(); ++row)
            if (disc->SearchIpList().at(row) == ip) return disc->recordForRow(row);
        return -1;
    };
    const int recA = recordOf("127.0.0.2");
    const int recB = recordOf("127.0.0.3");
    QVERIFY(recA > 0 && recB > 0 && recA != recB);

    // The panels of A and B are open; B's board has reported eight relays meanwhile.
    w->deviceTable()[recB].RelayCount = 8;
    const discovery::DeviceRecord openA = w->deviceTable().at(recA);
    const discovery::DeviceRecord openB = w->deviceTable().at(recB);
    const int sizeBefore = w->deviceTable().size();

    // Second search: A now answers with another name, B as before, C for the first time.
    sims.at("127.0.0.2")->setName("A-RENAMED");
    sims.at("127.0.0.4")->setDiscoveryReplyCount(1);
    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QTRY_COMPARE(w->List1->ListCount(), 4);

    // Every row opens the record of the device it shows.
    for (int row = 1; row < 4; ++row) {
        const int r = disc->recordForRow(row);
        QVERIFY(w->deviceTable().contains(r) && r > 0);
        const discovery::DeviceRecord &rec = w->deviceTable().at(r);
        QCOMPARE(rec.Ip, disc->SearchIpList().at(row));
        QCOMPARE(" " + rec.Ip + "  :  " + rec.Name + "  :  " + rec.Version, w->List1->rowText(row));
    }
    // B is the same device: its row opens its open panel's record, untouched.
    QCOMPARE(recordOf("127.0.0.3"), recB);
    // A renamed and C are new devices; the records the open panels read are unchanged.
    QVERIFY(recordOf("127.0.0.2") >= sizeBefore);
    QVERIFY(recordOf("127.0.0.4") >= sizeBefore);
    QCOMPARE(w->deviceTable().size(), sizeBefore + 2);
    for (const auto &[index, kept] : {std::pair{recA, openA}, std::pair{recB, openB}}) {
        const discovery::DeviceRecord &now = w->deviceTable().at(index);
        QCOMPARE(now.Ip, kept.Ip);
        QCOMPARE(now.Name, kept.Name);
        QCOMPARE(now.Version, kept.Version);
        QCOMPARE(now.Port, kept.Port);
        QCOMPARE(now.RelayCount, kept.RelayCount);
    }
    QCOMPARE(w->deviceTable().at(recB).RelayCount, qint16(8));
}

namespace
{
// The error texts end with the time of day in the system's long format (with seconds), taken
// at some second from `from` to now.
bool endsWithLongTimeSince(const QString &text, const QTime &from)
{
    QTime t(from.hour(), from.minute(), from.second());
    const int seconds = from.secsTo(QTime::currentTime()) + 1;
    for (int k = 0; k <= qMax(seconds, 1); ++k, t = t.addSecs(1))
        if (text.endsWith(QLocale::system().toString(t, QLocale::LongFormat))) return true;
    return false;
}
} // namespace

void tst_discovery_window::portInUseShowsMessageBox()
{
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
    auto w = makeWindow(freePort(), holder.localPort());
    QVERIFY(w);
    const QString help = w->logText();
    w->Command_search->setEnabled(false); // to see the error enable it; the menu still searches

    const QTime before = QTime::currentTime();
    w->MenuSearch->trigger();
    QCOMPARE(m_messages.size(), 1);
    const MessageRequest &m = m_messages.first();
    QVERIFY2(m.text.startsWith(PortInUse) && m.text.size() > PortInUse.size(), qPrintable(m.text));
    QVERIFY2(endsWithLongTimeSince(m.text, before), qPrintable(m.text));
    QCOMPARE(m.title, QStringLiteral("Quessa"));
    QCOMPARE(m.icon, platform::MessageIcon::None);
    QCOMPARE(m.buttons, platform::MessageButtons::OkCancel);

    // The list was cleared before the send; nothing else ran.
    QCOMPARE(rows(w->List1), QStringList{Header});
    QCOMPARE(w->logText(), help);
    QVERIFY(!w->Timer1->isActive());
    QVERIFY(w->Command_search->isEnabled());
}

void tst_discovery_window::otherSendErrorIsLogged()
{
    // A target that is no address fails the send with "address not available".
    auto w = makeWindow(freePort(), freePort(), QStringLiteral("no.such.address"));
    QVERIFY(w);
    const QString help = w->logText();
    w->Command_search->setEnabled(false); // to see the error enable it; the menu still searches

    const QTime before = QTime::currentTime();
    w->MenuSearch->trigger();
    QVERIFY(m_messages.isEmpty());
    const QString added = w->logText().mid(help.size());
    QVERIFY2(endsWithLongTimeSince(added, before), qPrintable(added));
    QVERIFY2(w->logText().startsWith(help), qPrintable(w->logText()));
    QVERIFY2(added.startsWith("\r\n" + Unknown + "10049 "), qPrintable(added));
    QVERIFY(added.mid(Unknown.size() + 8).contains(QRegularExpression("\\d")));
    QVERIFY(!w->Timer1->isActive());
    QVERIFY(w->Command_search->isEnabled());
}

void tst_discovery_window::openCommand()
{
    Boards sims;
    for (const char *ip : {"127.0.0.2", "127.0.0.3"}) {
        BoardSetup s;
        s.address = ip;
        QVERIFY(sims.add(s));
    }
    auto w = makeWindow(sims.port, freePort());
    QVERIFY(w);
    QTest::mouseClick(w->Command_search, Qt::LeftButton);
    QTRY_COMPARE(w->List1->ListCount(), 3);
    const QString row2 = w->discoveryPart()->SearchIpList().at(2);
    QVERIFY(w->List1->rowText(2).startsWith(" " + row2 + "  :  "));

    // Row 1 is selected (its panel open); the open button on row 2 opens row 2's page.
    w->List1->setListIndex(2);
    QTest::mouseClick(w->Command_openweb, Qt::LeftButton);
    QCOMPARE(m_urls, QList<QUrl>{QUrl("http://" + row2)});
    QCOMPARE(m_urls.first().host(), row2);
#ifdef Q_OS_WIN
    QCOMPARE(m_commands, (QList<QStringList>{{"cmd.exe", "/c", "arp", "-d"}}));
    QCOMPARE(m_order, (QList<QString>{"command", "url"}));
#else
    QVERIFY(m_commands.isEmpty());
#endif

    // A double-click on a row opens that row's page; the command starts each time.
    m_urls.clear();
    m_commands.clear();
    const QRect r1 = w->List1->visualItemRect(w->List1->item(1));
    QTest::mouseDClick(w->List1->viewport(), Qt::LeftButton, {}, r1.center());
    QCOMPARE(m_urls, QList<QUrl>{QUrl("http://127.0.0.2")});
#ifdef Q_OS_WIN
    QCOMPARE(m_commands.size(), 1);
#endif

    // The header row and no selection open nothing.
    m_urls.clear();
    m_commands.clear();
    const QRect r0 = w->List1->visualItemRect(w->List1->item(0));
    QTest::mouseDClick(w->List1->viewport(), Qt::LeftButton, {}, r0.center());
    QVERIFY(w->List1->ListIndex() <= 0);
    // A row that Ctrl+click deselected stays current, yet is not chosen.
    const QPoint at2 = w->List1->visualItemRect(w->List1->item(2)).center();
    QTest::mouseClick(w->List1->viewport(), Qt::LeftButton, {}, at2);
    QTest::mouseClick(w->List1->viewport(), Qt::LeftButton, Qt::ControlModifier, at2);
    QCOMPARE(w->List1->currentRow(), 2);
    QTest::mouseClick(w->Command_openweb, Qt::LeftButton);
    w->List1->setListIndex(0);
    QTest::mouseClick(w->Command_openweb, Qt::LeftButton);
    w->List1->setListIndex(-1);
    QTest::mouseClick(w->Command_openweb, Qt::LeftButton);
    QVERIFY(m_urls.isEmpty());
    QVERIFY(m_commands.isEmpty());
}

void tst_discovery_window::helpMarkShowsCurrentTooltip()
{
    auto w = makeWindow(freePort(), freePort());
    QVERIFY(w);
    platform::LabelControl *mark = w->Label2[0];
    QTest::mouseClick(mark, Qt::LeftButton);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.at(0).text, Help);
    QCOMPARE(m_messages.at(0).title, QString(""));
    QCOMPARE(m_messages.at(0).icon, platform::MessageIcon::Information);
    QCOMPARE(m_messages.at(0).buttons, platform::MessageButtons::Ok);

    // The text is read at the time of the click.
    mark->setToolTip("changed");
    QTest::mouseClick(mark, Qt::LeftButton);
    QCOMPARE(m_messages.size(), 2);
    QCOMPARE(m_messages.at(1).text, QString("changed"));
}

QTEST_MAIN(tst_discovery_window)
#include "tst_discovery_window.moc"

void tst_discovery_window::searchAddressFindsBoardsByUnicast()
{
    Boards sims;
    for (const char *ip : {"127.0.0.2", "127.0.0.3"}) {
        BoardSetup b;
        b.address = ip;
        sims.add(b);
    }
    // A board outside the typed range hears nothing.
    BoardSetup outside;
    outside.address = "127.0.0.9";
    sims.add(outside);
    auto w = makeWindow(sims.port, freePort());

    QList<platform::TextQuestion> asked;
    platform::setTextQuestionHandler([&asked](const platform::TextQuestion &q) {
        asked.append(q);
        return std::optional<QString>(QStringLiteral(" 127.0.0.0/29 "));
    });
    w->MenuSearchAddress->trigger();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().text, QString());
    QVERIFY(m_messages.isEmpty());
    QCOMPARE(searchLog(*w), sendLine() + QStringLiteral(" 127.0.0.0/29"));

    QTRY_COMPARE(w->List1->ListCount(), 3);
    QTRY_VERIFY(!w->discoveryPart()->isSending());
    QStringList listed = w->discoveryPart()->SearchIpList().mid(1);
    listed.sort();
    QCOMPARE(listed, QStringList({"127.0.0.2", "127.0.0.3"}));
    // One unicast datagram each, none to the board outside the range; a reply during the run
    // leaves the time-out off at its end.
    QCOMPARE(sims.at("127.0.0.2")->receivedDatagrams(),
             QList<QByteArray>{QByteArray::fromHex("ff010102")});
    QCOMPARE(sims.at("127.0.0.3")->receivedDatagrams(),
             QList<QByteArray>{QByteArray::fromHex("ff010102")});
    QVERIFY(sims.at("127.0.0.9")->receivedDatagrams().isEmpty());
    QVERIFY(!w->Timer1->isActive());
    // .1 is this computer, .7 the range's broadcast address: five datagrams of four bytes.
    QCOMPARE(w->Winsock->bytesSent(), qint64(5 * 4));

    // The dialog offers the last address again.
    w->MenuSearchAddress->trigger();
    QCOMPARE(asked.size(), 2);
    QCOMPARE(asked.last().text, QStringLiteral("127.0.0.0/29"));
}

void tst_discovery_window::searchAddressWithoutAnswerNamesTheRange()
{
    auto w = makeWindow(freePort(), freePort());
    // 253 addresses at one per millisecond: the time-out waits for the last one.
    QVERIFY(w->discoveryPart()->searchAddress(QStringLiteral("127.0.7.0/24")));
    QVERIFY(w->discoveryPart()->isSending());
    QVERIFY(!w->Timer1->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!w->discoveryPart()->isSending(), 10000);
    QVERIFY(w->Timer1->isActive());
    QVERIFY(w->Timer1->remainingTime() > 1500);
    QCOMPARE(w->Winsock->bytesSent(), qint64(254 * 4));
    const QString port = QString::number(w->Winsock->RemotePort());
    QTRY_COMPARE_WITH_TIMEOUT(searchLog(*w),
                              sendLine() + " 127.0.7.0/24\r\n" + Timeout +
                                  "\r\nSent to: 127.0.7.1–127.0.7.254:" + port + " (254)",
                              5000);
}

void tst_discovery_window::searchAddressRejects_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("message"); // the key, as the fixture's lang.txt lacks it
    QTest::newRow("text") << "board"
                          << "lang_search_address_bad";
    QTest::newRow("300.1.1.1") << "300.1.1.1"
                               << "lang_search_address_bad";
    QTest::newRow("/8") << "10.0.0.0/8"
                        << "lang_search_address_wide";
    QTest::newRow("IPv6") << "fe80::1"
                          << "lang_search_address_ipv6";
    QTest::newRow("empty") << ""
                           << "lang_search_address_empty";
    QTest::newRow("broadcast") << "255.255.255.255"
                               << "lang_search_address_unicast";
    QTest::newRow("only this computer") << "127.0.0.1"
                                        << "lang_search_address_unicast";
}

void tst_discovery_window::searchAddressRejects()
{
    QFETCH(QString, input);
    QFETCH(QString, message);
    auto w = makeWindow(freePort(), freePort());
    const QString log = w->logText();
    const QStringList listed = rows(w->List1);

    platform::setTextQuestionHandler(
        [&input](const platform::TextQuestion &) { return std::optional<QString>(input); });
    w->MenuSearchAddress->trigger();
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, message);
    // Nothing was sent and nothing else changed.
    QCOMPARE(w->Winsock->bytesSent(), qint64(0));
    QCOMPARE(w->logText(), log);
    QCOMPARE(rows(w->List1), listed);
    QVERIFY(!w->Timer1->isActive());
    QVERIFY(!w->discoveryPart()->isSending());

    // Cancelling the dialog does nothing at all.
    platform::setTextQuestionHandler([](const platform::TextQuestion &) { return std::nullopt; });
    w->MenuSearchAddress->trigger();
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(w->logText(), log);
}
