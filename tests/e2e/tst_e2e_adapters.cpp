// Searches on a PC with two adapters and across a router, in network namespaces that
// run_adapters.sh makes: both windows and the headless searches on the real ports. The driver
// runs one test function per call, on the PC host, and checks what crossed each link.
//
//   QUESSA_E2E_TOPOLOGY=two: eth1 10.20.1.100/24 and eth2 10.20.2.100/24, a board and a module on
//     each subnet (QUESSA_E2E_DEVICES "board-address,name,module-row ..."), no route between.
//   QUESSA_E2E_TOPOLOGY=routed: eth0 10.30.1.100/24; a router; a board and a module at
//     QUESSA_E2E_FAR on 10.30.2.0/24, where no broadcast of the PC arrives.
#include "../link/AppFolder.h"
#include "app/Form2.h"
#include "discovery/BoardSearch.h"
#include "discovery/Discovery.h"
#include "discovery/SearchTargets.h"
#include "locale/LanguageTable.h"
#include "platform/Controls.h"
#include "platform/NetworkAdapters.h"
#include "platform/PacedSender.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "wifi_io/Form1.h"
#include "wifi_io/ModuleSearch.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

namespace
{
// Real links with ARP first, on a loaded machine: wait generously.
constexpr int kWait = 10000;
// After the expected rows, how long to listen for a duplicate that must not come.
constexpr int kQuiet = 1500;

QString env(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

bool sameNamespace(const QByteArray &a, const QByteArray &b)
{
    struct stat sa = {}, sb = {};
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct Device {
    QString board;     // the board's address
    QString name;      // the board's name
    QString moduleRow; // the module's search reply as the list shows it
};

QList<Device> devicesFromEnv()
{
    QList<Device> out;
    for (const QString &entry : env("QUESSA_E2E_DEVICES").split(u' ', Qt::SkipEmptyParts)) {
        const QStringList f = entry.split(u';');
        if (f.size() == 3) out.append({f[0], f[1], f[2]});
    }
    return out;
}

QStringList listRows(const platform::ListControl *list)
{
    QStringList r;
    for (int i = 1; i < list->ListCount(); ++i)
        r << list->rowText(i);
    r.sort();
    return r;
}

QString boardRow(const Device &d)
{
    return u' ' + d.board + QStringLiteral("  :  ") + d.name + QStringLiteral("  :  258");
}
} // namespace

class tst_e2e_adapters : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();

    // Two adapters.
    void boardSearchOnEveryAdapter();
    void moduleSearchOnEveryAdapter();
    void headlessSearchesOnEveryAdapter();

    // Two adapters on one LAN.
    void deviceHeardOnTwoAdaptersListedOnce();

    // Across a router.
    void plainSearchNamesTheAdaptersTried();
    void searchAddressFindsTheBoardBehindTheRouter();
    void searchAddressFindsTheModuleBehindTheRouter();
    void headlessSearchesOfARange();

  private:
    void needTopology(const char *topology);

    AppFolder m_folder;
    QList<Device> m_devices;
    QList<platform::MessageRequest> m_messages;
};

void tst_e2e_adapters::initTestCase()
{
    const QString ns = env("QUESSA_E2E_NETNS");
    if (ns.isEmpty())
        QSKIP("runs only through tests/e2e/run_adapters.sh, on the PC host of its namespaces");
    // Never on a real network: this process must sit in the lab's PC namespace.
    QVERIFY2(
        sameNamespace("/proc/self/ns/net", "/run/netns/" + ns.toLocal8Bit()),
        qPrintable(QStringLiteral("not inside network namespace %1: refusing to send").arg(ns)));
    QVERIFY(m_folder.isValid());
    m_devices = devicesFromEnv();
    platform::setDefaultLocaleOverride(platform::kLocaleEnglishUs);
    platform::setMessageHandler([this](const platform::MessageRequest &r) {
        m_messages.append(r);
        return platform::MessageAnswer::Ok;
    });
    platform::setUrlHandler([](const QUrl &) { return true; });
}

void tst_e2e_adapters::needTopology(const char *topology)
{
    if (env("QUESSA_E2E_TOPOLOGY") != QLatin1String(topology))
        QSKIP(qPrintable(QStringLiteral("needs the %1 topology").arg(QLatin1String(topology))));
}

void tst_e2e_adapters::boardSearchOnEveryAdapter()
{
    needTopology("two");
    QCOMPARE(platform::onePerInterface(platform::broadcastAdapters()).size(), 2);
    auto form = std::make_unique<app::Form2>(); // every endpoint at its real value
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QTest::mouseClick(form->Command_search, Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), "the search could not bind port 1901");
    // One datagram of four bytes per adapter.
    QCOMPARE(form->Winsock->bytesSent(), qint64(8));

    QTRY_COMPARE_WITH_TIMEOUT(form->List1->ListCount(), 1 + m_devices.size(), kWait);
    QTest::qWait(kQuiet);
    QStringList expected;
    for (const Device &d : std::as_const(m_devices))
        expected << boardRow(d);
    expected.sort();
    QCOMPARE(listRows(form->List1), expected);
    QVERIFY(!form->Timer1->isActive());
    form->close();
}

void tst_e2e_adapters::moduleSearchOnEveryAdapter()
{
    needTopology("two");
    wifiio::Form1Options options; // every endpoint at its real value
    options.endProgram = [] {};
    auto form = std::make_unique<wifiio::Form1>(std::move(options));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QTest::mouseClick(form->Command_search, Qt::LeftButton);
    // Each adapter's own subnet broadcast, one datagram each.
    QCOMPARE(form->searchTried(), QStringLiteral("eth1 10.20.1.100 → 10.20.1.255:48899, "
                                                 "eth2 10.20.2.100 → 10.20.2.255:48899"));
    QCOMPARE(form->Winsocket_search->bytesSent(), qint64(2 * 17));

    QTRY_COMPARE_WITH_TIMEOUT(form->List1->ListCount(), 1 + m_devices.size(), kWait);
    QTest::qWait(kQuiet);
    QStringList expected;
    for (const Device &d : std::as_const(m_devices))
        expected << d.moduleRow;
    expected.sort();
    QCOMPARE(listRows(form->List1), expected);
    form->close();
}

void tst_e2e_adapters::headlessSearchesOnEveryAdapter()
{
    needTopology("two");
    discovery::BoardSearch boards;
    QSignalSpy boardsDone(&boards, &discovery::BoardSearch::finished);
    QSignalSpy boardReplies(&boards, &discovery::BoardSearch::replyReceived);
    QCOMPARE(boards.start().errorString(), QString());
    QCOMPARE(discovery::describeTargets(boards.sentTo()),
             QStringLiteral("eth1 10.20.1.100 → 255.255.255.255:1901, "
                            "eth2 10.20.2.100 → 255.255.255.255:1901"));
    QVERIFY(boardsDone.wait(kWait));
    QStringList found;
    for (const discovery::FoundBoard &b : boards.found())
        found << b.address;
    found.sort();
    QStringList expected;
    for (const Device &d : std::as_const(m_devices))
        expected << d.board;
    expected.sort();
    QCOMPARE(found, expected);
    QCOMPARE(boardReplies.size(), m_devices.size()); // each heard once, not once per adapter
    boards.stop();

    wifiio::ModuleSearch modules;
    modules.setTimeout(2000);
    QSignalSpy modulesDone(&modules, &wifiio::ModuleSearch::finished);
    QSignalSpy moduleReplies(&modules, &wifiio::ModuleSearch::replyReceived);
    QCOMPARE(modules.start().errorString(), QString());
    QCOMPARE(modules.sentTo().size(), 2);
    QVERIFY(modulesDone.wait(kWait));
    QCOMPARE(modules.found().size(), m_devices.size());
    QCOMPARE(moduleReplies.size(), m_devices.size());
    modules.stop();
}

void tst_e2e_adapters::deviceHeardOnTwoAdaptersListedOnce()
{
    needTopology("shared");
    QCOMPARE(m_devices.size(), 1);
    const Device &both = m_devices.first();

    // The board answers the datagram of each adapter; the window lists it once.
    auto form2 = std::make_unique<app::Form2>();
    form2->show();
    QVERIFY(QTest::qWaitForWindowExposed(form2.get()));
    QTest::mouseClick(form2->Command_search, Qt::LeftButton);
    QCOMPARE(form2->Winsock->bytesSent(), qint64(8));
    QTRY_COMPARE_WITH_TIMEOUT(form2->List1->ListCount(), 2, kWait);
    QTest::qWait(kQuiet);
    QCOMPARE(listRows(form2->List1), QStringList{boardRow(both)});
    form2->close();

    wifiio::Form1Options options;
    options.endProgram = [] {};
    auto form1 = std::make_unique<wifiio::Form1>(std::move(options));
    form1->show();
    QVERIFY(QTest::qWaitForWindowExposed(form1.get()));
    QTest::mouseClick(form1->Command_search, Qt::LeftButton);
    QCOMPARE(form1->Winsocket_search->bytesSent(), qint64(2 * 17));
    QTRY_COMPARE_WITH_TIMEOUT(form1->List1->ListCount(), 2, kWait);
    QTest::qWait(kQuiet);
    QCOMPARE(listRows(form1->List1), QStringList{both.moduleRow});
    form1->close();

    discovery::BoardSearch boards;
    QSignalSpy done(&boards, &discovery::BoardSearch::finished);
    QSignalSpy replies(&boards, &discovery::BoardSearch::replyReceived);
    QCOMPARE(boards.start().errorString(), QString());
    QCOMPARE(boards.sentTo().size(), 2);
    QVERIFY(done.wait(kWait));
    QCOMPARE(replies.size(), 1);
    QCOMPARE(boards.found().size(), 1);
    boards.stop();
}

void tst_e2e_adapters::plainSearchNamesTheAdaptersTried()
{
    needTopology("routed");
    auto form = std::make_unique<app::Form2>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QTest::mouseClick(form->Command_search, Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), "the search could not bind port 1901");
    // The router forwards no broadcast: nothing answers, and the log says where the search went.
    const QString tried = loc::LangText(QStringLiteral("lang_search_tried")) +
                          QStringLiteral("eth0 10.30.1.100 → 255.255.255.255:1901");
    QTRY_VERIFY_WITH_TIMEOUT(form->logText().endsWith(tried), kWait);
    QVERIFY(form->logText().contains(loc::LangText(QStringLiteral("lang_receive_timeout"))));
    QCOMPARE(form->List1->ListCount(), 1);
    qInfo().noquote() << "Form2 log:" << form->logText().replace(QStringLiteral("\r\n"), " / ");
    form->close();
}

void tst_e2e_adapters::searchAddressFindsTheBoardBehindTheRouter()
{
    needTopology("routed");
    QCOMPARE(m_devices.size(), 1);
    const Device &far = m_devices.first();
    auto form = std::make_unique<app::Form2>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const QString range = far.board.section(u'.', 0, 2) + QStringLiteral(".0/24");
    platform::setTextQuestionHandler(
        [&range](const platform::TextQuestion &) { return std::optional<QString>(range); });
    form->MenuSearchAddress->trigger();
    platform::setTextQuestionHandler({});
    QVERIFY2(m_messages.isEmpty(), "the range was refused or port 1901 is taken");
    QTRY_COMPARE_WITH_TIMEOUT(form->List1->ListCount(), 2, kWait);
    QCOMPARE(form->List1->rowText(1), boardRow(far));
    // 254 unicast datagrams of four bytes, the last of them after the reply perhaps.
    QTRY_VERIFY_WITH_TIMEOUT(!form->discoveryPart()->isSending(), kWait);
    QCOMPARE(form->Winsock->bytesSent(), qint64(254 * 4));
    QVERIFY(!form->Timer1->isActive());
    form->close();
}

void tst_e2e_adapters::searchAddressFindsTheModuleBehindTheRouter()
{
    needTopology("routed");
    const Device &far = m_devices.first();
    wifiio::Form1Options options;
    options.endProgram = [] {};
    auto form = std::make_unique<wifiio::Form1>(std::move(options));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // The plain search goes to the PC's own subnet only.
    QTest::mouseClick(form->Command_search, Qt::LeftButton);
    QCOMPARE(form->searchTried(), QStringLiteral("eth0 10.30.1.100 → 10.30.1.255:48899"));
    QTest::qWait(kQuiet);
    QCOMPARE(form->List1->ListCount(), 1);

    QVERIFY(form->searchAddress(far.board));
    QTRY_COMPARE_WITH_TIMEOUT(form->List1->ListCount(), 2, kWait);
    QCOMPARE(form->List1->rowText(1), far.moduleRow);
    form->close();
}

void tst_e2e_adapters::headlessSearchesOfARange()
{
    needTopology("routed");
    const Device &far = m_devices.first();
    const auto range = discovery::parseSearchAddress(far.board + QStringLiteral("/24")).range;
    QVERIFY(range);
    QStringList hosts;
    for (const discovery::SearchTarget &t : discovery::rangeTargets(*range, 0))
        hosts << t.host;

    discovery::BoardSearch boards;
    boards.setTargets(hosts);
    boards.setPace(discovery::kSearchPaceMs);
    QSignalSpy done(&boards, &discovery::BoardSearch::finished);
    QCOMPARE(boards.start().errorString(), QString());
    QVERIFY(done.wait(kWait));
    QCOMPARE(boards.found().size(), 1);
    QCOMPARE(boards.found().first().address, far.board);
    QCOMPARE(boards.sentTo().size(), 254);
    boards.stop();
}

QTEST_MAIN(tst_e2e_adapters)
#include "tst_e2e_adapters.moc"
