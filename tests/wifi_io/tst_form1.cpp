// The Wi-Fi IO window as a real widget against simulated modules on loopback: link, outputs,
// inputs, runs, retries, the module search list, texts and close.
#include "WifiIoModule.h"
#include "locale/LanguageTable.h"
#include "locale/frmAbout.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"
#include "platform/Twips.h"
#include "wifi_io/Form1.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QUdpSocket>

#include <memory>

using platform::ImageControl;
using platform::tag;
using sim::ConnectMode;
using sim::WifiIoModule;
using wifiio::Form1;
using wifiio::Form1Options;

namespace
{
const QString kReconnecting = QStringLiteral("连接不正常，正尝试重新连接");
const QByteArray kRead = "GPIO READ";
// Own address for the search: its ".255" is the loopback network's broadcast address, where the
// simulated modules listen for searches.
const QString kOwnAddress = QStringLiteral("127.255.255.1");

// A UDP port nobody uses right now.
quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

bool picturedAs(const ImageControl *img, const QString &file)
{
    return img->pictureSource().endsWith(u'/' + file);
}

// Records which images change their Tag, in order.
class TagRecorder : public QObject
{
  public:
    void watch(QObject *o) { o->installEventFilter(this); }
    QStringList changes;

  protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::DynamicPropertyChange &&
            static_cast<QDynamicPropertyChangeEvent *>(e)->propertyName() == "Tag")
            changes << o->objectName();
        return false;
    }
};
} // namespace

class tst_Form1 : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void windowShell();
    void connectByStatusImage();
    void pollIntervalOnTheWire();
    void connectRefused();
    void outputClick_data();
    void outputClick();
    void stateReport();
    void allOnAllOff_data();
    void allOnAllOff();
    void commandOnDownLink_data();
    void commandOnDownLink();
    void runOnDownLink();
    void moduleDropsLink();
    void discoveryList();
    void discoveryBusyPort();
    void searchAddress();
    void openPage_data();
    void openPage();
    void helpLabels();
    void languageAtLoad_data();
    void languageAtLoad();
    void languageSwitchAndAbout();
    void logAddsLinesWithoutRewritingIt();
    void closeWritesLanguage_data();
    void closeWritesLanguage();

  private:
    // A module on loopback without search, and a shown window pointed at it.
    WifiIoModule *startModule(ConnectMode mode = ConnectMode::Accept);
    Form1 *makeForm(Form1Options options);
    Form1Options optionsFor(const WifiIoModule &m) const;
    // For windows that talk to no module: every endpoint on loopback all the same.
    static Form1Options loopbackOptions();
    void connectForm();
    int countLogged(const QString &text) const;
    int countLoggedStartingWith(const QString &prefix) const;

    QTemporaryDir m_dir;
    std::unique_ptr<Form1> m_form;
    std::vector<std::unique_ptr<WifiIoModule>> m_modules;
    std::unique_ptr<QSignalSpy> m_logSpy;
    QList<platform::MessageRequest> m_messages;
    QList<QUrl> m_urls;
    QStringList m_commands;
    int m_endProgram = 0;
};

void tst_Form1::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true); // never the user's real configuration folder
    QVERIFY(m_dir.isValid());
    const QDir bin(QCoreApplication::applicationDirPath());
    for (const char *name : {"lang.txt", "on.jpg", "off.jpg", "run.jpg", "stop.jpg", "logo.jpg"})
        QVERIFY2(QFile::copy(bin.filePath(QString::fromLatin1(name)),
                             m_dir.filePath(QString::fromLatin1(name))),
                 name);
    platform::setAppDirOverride(m_dir.path());
    platform::setMessageHandler([this](const platform::MessageRequest &r) {
        m_messages << r;
        return platform::MessageAnswer::Ok;
    });
    platform::setUrlHandler([this](const QUrl &u) {
        m_urls << u;
        return true;
    });
    platform::setCommandHandler([this](const QString &program, const QStringList &args) {
        m_commands << program + u' ' + args.join(u' ');
        return true;
    });
}

void tst_Form1::init()
{
    QFile::remove(m_dir.filePath(QStringLiteral("setting.ini")));
    platform::setDefaultLocaleOverride(platform::kLocaleChinesePrc);
    m_messages.clear();
    m_urls.clear();
    m_commands.clear();
    m_endProgram = 0;
}

void tst_Form1::cleanup()
{
    platform::setTextQuestionHandler({});
    m_logSpy.reset();
    m_form.reset();
    m_modules.clear();
}

void tst_Form1::searchAddress()
{
    // Modules on one search port at .5 and .6, and one outside the range at .9.
    quint16 port = 0;
    QMap<QString, WifiIoModule *> at;
    for (const char *ip : {"127.0.0.5", "127.0.0.6", "127.0.0.9"}) {
        auto m = std::make_unique<WifiIoModule>();
        m->setAddress(QHostAddress(QString::fromLatin1(ip)));
        m->setName(QByteArray("IO-") + QByteArray(ip).right(1));
        m->setDiscoveryPort(port);
        QVERIFY2(m->start(), qPrintable(m->errorString()));
        port = m->discoveryPort();
        at.insert(QString::fromLatin1(ip), m.get());
        m_modules.push_back(std::move(m));
    }
    Form1Options o = loopbackOptions();
    o.discoveryPort = port;
    o.discoveryLocalPort = freeUdpPort();
    Form1 *f = makeForm(o);

    QList<platform::TextQuestion> asked;
    QString typed = QStringLiteral("127.0.0.4/30");
    platform::setTextQuestionHandler([&](const platform::TextQuestion &q) {
        asked.append(q);
        return std::optional<QString>(typed);
    });
    f->MenuSearchAddress->trigger();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().label, loc::LangText(QStringLiteral("lang_search_address_prompt")));
    // The /30's two hosts, one unicast request each; the module outside hears nothing.
    QTRY_COMPARE(f->List1->ListCount(), 3);
    QStringList rows{f->List1->rowText(1), f->List1->rowText(2)};
    rows.sort();
    QCOMPARE(rows,
             QStringList({"127.0.0.5," + QString::fromLatin1(at["127.0.0.5"]->mac()) + ",IO-5",
                          "127.0.0.6," + QString::fromLatin1(at["127.0.0.6"]->mac()) + ",IO-6"}));
    for (const char *ip : {"127.0.0.5", "127.0.0.6"})
        QCOMPARE(at[QString::fromLatin1(ip)]->receivedDatagrams(),
                 QList<QByteArray>{"HF-A11ASSISTHREAD"});
    QVERIFY(at["127.0.0.9"]->receivedDatagrams().isEmpty());
    QCOMPARE(f->Winsocket_search->bytesSent(), qint64(2 * 17));

    // A range where nothing answers: after the wait the log says so and names the range.
    const QString help = f->logText();
    QVERIFY(f->searchAddress(QStringLiteral("127.0.0.12/30")));
    QCOMPARE(f->List1->ListCount(), 1);
    const QString tried = loc::LangText(QStringLiteral("lang_search_tried")) +
                          QStringLiteral("127.0.0.13–127.0.0.14:%1 (2)").arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(f->logText().endsWith(tried), 5000);
    QCOMPARE(f->logText(), help + QStringLiteral("\r\n") +
                               loc::LangText(QStringLiteral("lang_receive_timeout")) +
                               QStringLiteral("\r\n") + tried);

    // Bad input gets its message and sends nothing; the list stays.
    const qint64 sent = f->Winsocket_search->bytesSent();
    for (const auto &[input, key] : {std::pair{"300.1.1.1", "lang_search_address_bad"},
                                     std::pair{"10.0.0.0/8", "lang_search_address_wide"},
                                     std::pair{"fe80::1", "lang_search_address_ipv6"}}) {
        m_messages.clear();
        typed = QString::fromLatin1(input);
        f->MenuSearchAddress->trigger();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages.first().text, loc::LangText(QString::fromLatin1(key)));
    }
    QCOMPARE(f->Winsocket_search->bytesSent(), sent);
    QCOMPARE(f->List1->ListCount(), 1);
}

WifiIoModule *tst_Form1::startModule(ConnectMode mode)
{
    auto m = std::make_unique<WifiIoModule>();
    m->setDiscoveryEnabled(false);
    m->setConnectMode(mode);
    if (!m->start()) {
        qWarning("module did not start: %s", qPrintable(m->errorString()));
        return nullptr; // the caller's QVERIFY fails the test at once
    }
    m_modules.push_back(std::move(m));
    return m_modules.back().get();
}

Form1Options tst_Form1::optionsFor(const WifiIoModule &m) const
{
    Form1Options o;
    o.localIp = kOwnAddress;
    o.discoveryPort = m.discoveryPort();
    o.discoveryLocalPort = 0;
    o.moduleAddress = m.address().toString();
    o.modulePort = QString::number(m.tcpPort());
    return o;
}

Form1Options tst_Form1::loopbackOptions()
{
    Form1Options o;
    o.localIp = kOwnAddress;
    o.discoveryPort = 0;
    o.discoveryLocalPort = 0;
    o.moduleAddress = QStringLiteral("127.0.0.1");
    o.modulePort = QStringLiteral("0");
    return o;
}

Form1 *tst_Form1::makeForm(Form1Options options)
{
    options.endProgram = [this] { ++m_endProgram; };
    m_form = std::make_unique<Form1>(std::move(options));
    m_logSpy = std::make_unique<QSignalSpy>(m_form.get(), &Form1::logWritten);
    m_form->show();
    if (!QTest::qWaitForWindowExposed(m_form.get())) {
        qWarning("window not exposed");
        return nullptr; // the caller's QVERIFY fails the test at once
    }
    return m_form.get();
}

void tst_Form1::connectForm()
{
    QTest::mouseClick(m_form->ImageStatus[0], Qt::LeftButton);
    QTRY_COMPARE(m_form->TextReceive->text(), QStringLiteral("Connected"));
}

int tst_Form1::countLogged(const QString &text) const
{
    int n = 0;
    for (const QList<QVariant> &call : *m_logSpy)
        n += call.at(0).toString() == text && call.at(1).toInt() == 2;
    return n;
}

int tst_Form1::countLoggedStartingWith(const QString &prefix) const
{
    int n = 0;
    for (const QList<QVariant> &call : *m_logSpy)
        n += call.at(0).toString().startsWith(prefix) && call.at(1).toInt() == 2;
    return n;
}

// ---- Window

void tst_Form1::windowShell()
{
    // The real endpoints are the defaults; nothing is sent at load.
    Form1 *f = makeForm({});
    QVERIFY(f);
    QCOMPARE(f->TextIp[0]->text(), QStringLiteral("10.10.100.254"));
    QCOMPARE(f->TextPort[0]->text(), QStringLiteral("8899"));
    QCOMPARE(f->Winsocket[0]->State(), int(platform::SocketControl::StateClosed));

    // Fixed client area of 9150 x 4935 twips, no maximize button.
    QCOMPARE(f->centralWidget()->size(),
             QSize(platform::twipsToPixels(9150), platform::twipsToPixels(4935)));
    QCOMPARE(f->minimumSize(), f->maximumSize());
    QVERIFY(!(f->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(f->windowTitle(), QStringLiteral("Quessa 网络继电器控制器 V1.1.14"));

    // Start state of the panel.
    QCOMPARE(tag(f->ImageStatus[0]), QStringLiteral("0"));
    for (int k = 1; k <= 5; ++k) {
        QCOMPARE(tag(f->outputImage(k)), QStringLiteral("1"));
        QVERIFY(!f->outputImage(k)->picture().isNull());
    }
    for (int k = 1; k <= 2; ++k)
        QCOMPARE(tag(f->inputImage(k)), QStringLiteral("0"));
    QCOMPARE(f->iobuf()[2], QStringLiteral("3"));
    QCOMPARE(f->iobuf()[6], QStringLiteral("9"));

    // Each number lies over its picture and takes the clicks on that spot.
    for (int k = 1; k <= 5; ++k) {
        ImageControl *img = f->outputImage(k);
        QWidget *hit = img->parentWidget()->childAt(img->geometry().center());
        QCOMPARE(hit, f->outputLabel(k));
        QCOMPARE(f->outputLabel(k)->text(), QString::number(k));
        QVERIFY(!f->outputLabel(k)->autoFillBackground());
    }

    // Everything a person can click has a name for screen readers.
    const QList<QWidget *> clickable{f->ImageStatus[0],  f->Command_search,  f->Command_openweb,
                                     f->Label2[0],       f->Label2[1],       f->List1,
                                     f->CommandAllon[0], f->CommandAlloff[0]};
    for (QWidget *w : clickable)
        QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
    QCOMPARE(f->outputImage(2)->accessibleName(), QStringLiteral("Output 2"));
    QCOMPARE(f->inputImage(2)->accessibleName(), QStringLiteral("Input 2"));
    QCOMPARE(f->ImageStatus[0]->accessibleName(), QStringLiteral("Link status"));
}

// ---- Link

void tst_Form1::connectByStatusImage()
{
    WifiIoModule *m = startModule();
    QVERIFY(m);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);
    ImageControl *status = f->ImageStatus[0];

    connectForm();
    QCOMPARE(tag(status), QStringLiteral("1"));
    QVERIFY(picturedAs(status, QStringLiteral("stop.jpg")));
    QVERIFY(m->waitForConnection());
    QVERIFY(m->waitForFrame(kRead)); // the poll runs while connected

    // A click while connected closes the link without a message; the poll falls silent.
    QTest::mouseClick(status, Qt::LeftButton);
    QCOMPARE(tag(status), QStringLiteral("0"));
    QVERIFY(picturedAs(status, QStringLiteral("run.jpg")));
    QVERIFY(m->waitForDisconnected());
    m->clearReceived();
    QSignalSpy ticks(f->Timer_SocketRead[0], &QTimer::timeout);
    QTRY_VERIFY(ticks.size() >= 2);
    QCOMPARE(f->TextReceive->text(), QStringLiteral("Connected"));
    QVERIFY(m->received().isEmpty());
    QCOMPARE(m->connectionCount(), 1);
}

void tst_Form1::pollIntervalOnTheWire()
{
    // The module hears "GPIO READ" every half second; bounds wide enough for a loaded machine.
    WifiIoModule *m = startModule();
    QVERIFY(m);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> reads;
    connect(m, &sim::Device::frameReceived, this, [&](const QByteArray &frame) {
        if (frame == kRead) reads << clock.elapsed();
    });
    connectForm();
    QTRY_VERIFY_WITH_TIMEOUT(reads.size() >= 5, 10000);
    for (int k = 1; k < reads.size(); ++k) {
        const qint64 gap = reads[k] - reads[k - 1];
        QVERIFY2(gap >= 400 && gap <= 750, qPrintable(QStringLiteral("gap %1 ms").arg(gap)));
    }
}

void tst_Form1::connectRefused()
{
    WifiIoModule *m = startModule(ConnectMode::Refuse);
    QVERIFY(m);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);

    QTest::mouseClick(f->ImageStatus[0], Qt::LeftButton);
    // Index 0 and error 10061 run together with the description.
    QTRY_VERIFY(f->TextReceive->text().startsWith(QStringLiteral("010061")));
    QVERIFY(f->TextReceive->text().size() > 6);
    QCOMPARE(tag(f->ImageStatus[0]), QStringLiteral("0"));
    QVERIFY(picturedAs(f->ImageStatus[0], QStringLiteral("run.jpg")));

    // Another click starts another attempt without closing first.
    m->setConnectMode(ConnectMode::Accept);
    connectForm();
    QVERIFY(m->waitForConnection());
}

// ---- Outputs and inputs

void tst_Form1::outputClick_data()
{
    QTest::addColumn<QString>("control");  // what is clicked
    QTest::addColumn<bool>("showsOn");     // output shows on before the click
    QTest::addColumn<QByteArray>("sent");  // the command that goes out
    QTest::addColumn<QByteArray>("reply"); // pushed back by the module
    QTest::addColumn<QString>("tagAfter"); // the image's Tag once the reply is taken

    QTest::newRow("output 2 while off") << "ImageButton2" << false << QByteArray("GPIO 6 OUT 1")
                                        << QByteArray("GPIO 6 OUT 1 OK") << "0";
    QTest::newRow("number 2 does the same") << "Labeltext2" << false << QByteArray("GPIO 6 OUT 1")
                                            << QByteArray("GPIO 6 OUT 1 OK") << "0";
    QTest::newRow("output 1 while on sends 0")
        << "ImageButton1" << true << QByteArray("GPIO 3 OUT 0") << QByteArray("GPIO 3 OUT 0 OK")
        << "1";
    QTest::newRow("number 5") << "Labeltext5" << false << QByteArray("GPIO 9 OUT 1")
                              << QByteArray("GPIO 9 OUT 1 OK") << "0";
    QTest::newRow("status not OK is only shown")
        << "ImageButton3" << false << QByteArray("GPIO 5 OUT 1") << QByteArray("GPIO 5 OUT 1 ERROR")
        << "1";
    QTest::newRow("OK with a line break is only shown")
        << "ImageButton4" << false << QByteArray("GPIO 8 OUT 1")
        << QByteArray("GPIO 8 OUT 1 OK\r\n") << "1";
}

void tst_Form1::outputClick()
{
    QFETCH(QString, control);
    QFETCH(bool, showsOn);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, reply);
    QFETCH(QString, tagAfter);

    // A silent module answers nothing by itself: only what the test pushes comes back.
    WifiIoModule *m = startModule(ConnectMode::Silent);
    QVERIFY(m);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);
    connectForm();
    QVERIFY(m->waitForConnection());

    const int k = control.right(1).toInt();
    ImageControl *img = f->outputImage(k);
    if (showsOn) f->ledon(img);
    const QString tagBefore = tag(img);
    const int loadsBefore = img->pictureLoads();

    QTest::mouseClick(f->findChild<QWidget *>(control), Qt::LeftButton);
    QVERIFY(m->waitForFrame(sent));
    QCOMPARE(m->received().count(sent), 1);
    // The click itself switches nothing.
    QCOMPARE(tag(img), tagBefore);
    QCOMPARE(img->pictureLoads(), loadsBefore);

    m->sendRaw(reply);
    QTRY_COMPARE(f->TextReceive->text(), QString::fromLatin1(reply));
    QCOMPARE(tag(img), tagAfter);
    if (tagAfter != tagBefore)
        QVERIFY(picturedAs(img, tagAfter == u"0" ? QStringLiteral("on.jpg")
                                                 : QStringLiteral("off.jpg")));
    else
        QCOMPARE(img->pictureLoads(), loadsBefore);
}

void tst_Form1::stateReport()
{
    WifiIoModule *m = startModule();
    QVERIFY(m);
    for (int n = 1; n <= 5; ++n)
        m->setOutput(n, true);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);
    TagRecorder recorder;
    for (int k = 1; k <= 5; ++k)
        recorder.watch(f->outputImage(k));
    for (int k = 1; k <= 2; ++k)
        recorder.watch(f->inputImage(k));

    // The first report turns every output on and both inputs off, in the report's order.
    connectForm();
    QTRY_COMPARE(recorder.changes.size(), 7);
    QCOMPARE(recorder.changes,
             QStringList({"ImageButton1", "ImageInput2", "ImageButton2", "ImageButton3",
                          "ImageButton4", "ImageButton5", "ImageInput1"}));
    QVERIFY(picturedAs(f->outputImage(2), QStringLiteral("on.jpg")));
    QVERIFY(picturedAs(f->inputImage(1), QStringLiteral("off.jpg")));
    // Reports are not shown in the status line.
    QCOMPARE(f->TextReceive->text(), QStringLiteral("Connected"));

    // Later reports follow the module: outputs 1 and 3 and input 2 on.
    for (int n = 1; n <= 5; ++n)
        m->setOutput(n, n == 1 || n == 3);
    m->setInput(2, true);
    const QStringList expected{"0", "1", "0", "1", "1"}; // Tag "0" shows on
    QTRY_COMPARE(
        (QStringList{tag(f->outputImage(1)), tag(f->outputImage(2)), tag(f->outputImage(3)),
                     tag(f->outputImage(4)), tag(f->outputImage(5))}),
        expected);
    QTRY_COMPARE(tag(f->inputImage(2)), QStringLiteral("0"));
    QCOMPARE(tag(f->inputImage(1)), QStringLiteral("1"));
}

void tst_Form1::allOnAllOff_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("on");

    QTest::newRow("all on") << "CommandAllon" << true;
    QTest::newRow("all off") << "CommandAlloff" << false;
}

void tst_Form1::allOnAllOff()
{
    QFETCH(QString, button);
    QFETCH(bool, on);

    WifiIoModule *m = startModule();
    QVERIFY(m);
    for (int n = 1; n <= 5; ++n)
        m->setOutput(n, !on);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);
    connectForm();
    QVERIFY(m->waitForFrame(kRead));
    for (int k = 1; k <= 5; ++k)
        QTRY_COMPARE(tag(f->outputImage(k)), on ? QStringLiteral("1") : QStringLiteral("0"));

    auto *clicked = f->findChild<platform::ButtonControl *>(button);
    QTest::mouseClick(clicked, Qt::LeftButton);
    // While the run lasts: no poll, no second run.
    QVERIFY(!f->CommandAllon[0]->isEnabled());
    QVERIFY(!f->CommandAlloff[0]->isEnabled());
    QVERIFY(!f->Timer_SocketRead[0]->isActive());

    QTRY_VERIFY(f->CommandAllon[0]->isEnabled() && f->CommandAlloff[0]->isEnabled());
    QVERIFY(f->Timer_SocketRead[0]->isActive());
    QVERIFY(!f->Timer_autosend[0]->isActive());
    QCOMPARE(tag(clicked), QStringLiteral("2"));

    const QByteArray value = on ? " OUT 1" : " OUT 0";
    QList<QByteArray> expected;
    for (const char *pin : {"3", "5", "6", "8", "9"})
        expected << QByteArray("GPIO ") + pin + value;
    QVERIFY(m->waitForFrame(expected.last()));
    const QList<QByteArray> got = m->received();
    const qsizetype first = got.indexOf(expected.first());
    QVERIFY(first >= 0);
    QCOMPARE(got.mid(first, 5), expected); // in order, no "GPIO READ" between them

    // The pictures follow the module's replies.
    for (int k = 1; k <= 5; ++k)
        QTRY_COMPARE(tag(f->outputImage(k)), on ? QStringLiteral("0") : QStringLiteral("1"));
}

void tst_Form1::commandOnDownLink_data()
{
    QTest::addColumn<bool>("moduleAccepts");

    QTest::newRow("link up by the retry: sent once") << true;
    QTest::newRow("link still down at the retry: dropped") << false;
}

void tst_Form1::commandOnDownLink()
{
    QFETCH(bool, moduleAccepts);

    WifiIoModule *m = startModule(moduleAccepts ? ConnectMode::Accept : ConnectMode::Refuse);
    QVERIFY(m);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);
    const QByteArray command = "GPIO 6 OUT 1";

    QTest::mouseClick(f->outputImage(2), Qt::LeftButton);
    // The message, the command kept for one retry, and a connect under way.
    QCOMPARE(f->TextReceive->text(), kReconnecting);
    QCOMPARE(tag(f->TimerResend[0]), QString::fromLatin1(command));
    QVERIFY(f->TimerResend[0]->isActive());

    if (moduleAccepts) {
        QVERIFY(m->waitForConnection());
        QVERIFY(m->waitForFrame(command)); // went out at the retry
        QTRY_VERIFY(!f->TimerResend[0]->isActive());
        QCOMPARE(tag(f->TimerResend[0]), QString());
        const int reads = m->received().count(kRead);
        QVERIFY(m->waitForReceived(m->received().size() + 1)); // one poll more
        QVERIFY(m->received().count(kRead) > reads);
        QCOMPARE(m->received().count(command), 1);
        QCOMPARE(countLogged(kReconnecting), 1);
        return;
    }

    // The retry finds the link down again: a second message and attempt, then nothing pending.
    QTRY_COMPARE(countLogged(kReconnecting), 2);
    QTRY_COMPARE(countLoggedStartingWith(QStringLiteral("010061")), 2);
    QTRY_VERIFY(!f->TimerResend[0]->isActive());
    QCOMPARE(tag(f->TimerResend[0]), QString());
    QCOMPARE(countLogged(kReconnecting), 2);

    // Once the module takes connections, the dropped command never goes out.
    m->setConnectMode(ConnectMode::Accept);
    connectForm();
    QVERIFY(m->waitForFrame(kRead));
    QVERIFY(!m->received().contains(command));
}

void tst_Form1::runOnDownLink()
{
    // A refusing module keeps the link down for the whole run, however fast loopback is.
    WifiIoModule *m = startModule(ConnectMode::Refuse);
    QVERIFY(m);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);

    QTest::mouseClick(f->CommandAllon[0], Qt::LeftButton);
    // The run still ends after five steps and gives the buttons back.
    QTRY_VERIFY(f->CommandAllon[0]->isEnabled());
    QCOMPARE(countLogged(kReconnecting), 5);
    // Only the last command waits for the retry, which is tried once and dropped.
    QCOMPARE(tag(f->TimerResend[0]), QStringLiteral("GPIO 9 OUT 1"));
    QTRY_COMPARE(countLogged(kReconnecting), 6);
    QTRY_VERIFY(!f->TimerResend[0]->isActive());
    QCOMPARE(tag(f->TimerResend[0]), QString());
    QCOMPARE(countLogged(kReconnecting), 6);
}

void tst_Form1::moduleDropsLink()
{
    WifiIoModule *m = startModule();
    QVERIFY(m);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);
    ImageControl *status = f->ImageStatus[0];
    connectForm();
    QVERIFY(m->waitForFrame(kRead));

    m->dropConnections();
    QTRY_VERIFY(f->Winsocket[0]->State() != platform::SocketControl::StateConnected);
    m->clearReceived();
    // Unnoticed until the next command.
    QCOMPARE(tag(status), QStringLiteral("1"));
    QVERIFY(picturedAs(status, QStringLiteral("stop.jpg")));

    // That command closes the link; its retry connects anew; the command is dropped.
    QTest::mouseClick(f->outputImage(2), Qt::LeftButton);
    QCOMPARE(f->TextReceive->text(), kReconnecting);
    QCOMPARE(tag(status), QStringLiteral("0"));
    QVERIFY(picturedAs(status, QStringLiteral("run.jpg")));
    QVERIFY(m->waitForConnection(2));
    QTRY_COMPARE(f->TextReceive->text(), QStringLiteral("Connected"));
    QCOMPARE(countLogged(kReconnecting), 2);
    QTRY_VERIFY(!f->TimerResend[0]->isActive());
    QVERIFY(m->waitForFrame(kRead));
    QVERIFY(!m->received().contains("GPIO 6 OUT 1"));
}

// ---- Module search

void tst_Form1::discoveryList()
{
    auto first = std::make_unique<WifiIoModule>();
    first->setName("IO-A");
    QVERIFY2(first->start(), qPrintable(first->errorString()));
    auto second = std::make_unique<WifiIoModule>();
    second->setName("IO-B");
    second->setAddress(QHostAddress(QStringLiteral("127.0.0.6")));
    second->setDiscoveryPort(first->discoveryPort());
    second->setDiscoveryReplyCount(2); // a module that answers twice gives two rows
    QVERIFY2(second->start(), qPrintable(second->errorString()));

    Form1Options o = optionsFor(*first);
    o.discoveryLocalPort = freeUdpPort();
    Form1 *f = makeForm(o);
    QVERIFY(f);
    const QString portBefore = f->TextPort[0]->text();

    QTest::mouseClick(f->Command_search, Qt::LeftButton);
    QCOMPARE(f->List1->ListCount(), 1);
    QTRY_COMPARE(f->List1->ListCount(), 4);
    const QString rowA =
        QStringLiteral("127.0.0.5,") + QString::fromLatin1(first->mac()) + QStringLiteral(",IO-A");
    const QString rowB =
        QStringLiteral("127.0.0.6,") + QString::fromLatin1(second->mac()) + QStringLiteral(",IO-B");
    QStringList rows;
    for (int r = 1; r < 4; ++r)
        rows << f->List1->rowText(r);
    rows.sort();
    QCOMPARE(rows, QStringList({rowA, rowB, rowB}));
    QCOMPARE(f->List1->rowText(0), loc::LangText(QStringLiteral("lang_List1_AddItem_io")));
    QCOMPARE(first->receivedDatagrams(), QList<QByteArray>{"HF-A11ASSISTHREAD"});

    // The own request coming back is dropped; any other datagram, an empty one too, is a row.
    QUdpSocket peer;
    peer.writeDatagram("HF-A11ASSISTHREAD", QHostAddress::LocalHost, o.discoveryLocalPort);
    peer.writeDatagram(QByteArray(), QHostAddress::LocalHost, o.discoveryLocalPort);
    QTRY_COMPARE(f->List1->ListCount(), 5);
    QCOMPARE(f->List1->rowText(4), QString());

    // A row click puts the address into TextIp and connects nothing; the header selects nothing.
    const int rowOfB = f->List1->rowText(1) == rowB ? 1 : 2;
    QTest::mouseClick(f->List1->viewport(), Qt::LeftButton, {},
                      f->List1->visualItemRect(f->List1->item(rowOfB)).center());
    QCOMPARE(f->List1->ListIndex(), rowOfB);
    QCOMPARE(f->TextIp[0]->text(), QStringLiteral("127.0.0.6"));
    QCOMPARE(f->TextPort[0]->text(), portBefore);
    QTest::mouseClick(f->List1->viewport(), Qt::LeftButton, {},
                      f->List1->visualItemRect(f->List1->item(0)).center());
    QCOMPARE(f->List1->ListIndex(), -1);
    QCOMPARE(f->TextIp[0]->text(), QStringLiteral("127.0.0.6"));
    QCOMPARE(first->connectionCount() + second->connectionCount(), 0);

    // A new search, here from the menu, starts from the header row alone.
    f->MenuSearch->trigger();
    QCOMPARE(f->List1->ListCount(), 1);
    QTRY_COMPARE(f->List1->ListCount(), 4);
    QVERIFY(m_messages.isEmpty());
}

void tst_Form1::discoveryBusyPort()
{
    auto module = std::make_unique<WifiIoModule>();
    QVERIFY2(module->start(), qPrintable(module->errorString()));
    Form1Options o = optionsFor(*module);
    o.discoveryLocalPort = freeUdpPort();
    QUdpSocket other;
    QVERIFY(
        other.bind(QHostAddress::AnyIPv4, o.discoveryLocalPort, QAbstractSocket::DontShareAddress));
    Form1 *f = makeForm(o);
    QVERIFY(f);

    // The port is taken: nothing goes out and nothing is said.
    QTest::mouseClick(f->Command_search, Qt::LeftButton);
    QCOMPARE(f->List1->ListCount(), 1);
    QVERIFY(m_messages.isEmpty());

    // Once it is free, the next search sends its one request; the first one never went out.
    other.close();
    QTest::mouseClick(f->Command_search, Qt::LeftButton);
    QTRY_COMPARE(f->List1->ListCount(), 2);
    QCOMPARE(module->receivedDatagrams().size(), 1);
    QVERIFY(m_messages.isEmpty());
}

void tst_Form1::openPage_data()
{
    QTest::addColumn<QString>("row");      // the device row in the list
    QTest::addColumn<int>("select");       // row clicked first, -1 none
    QTest::addColumn<bool>("doubleClick"); // else the open button
    QTest::addColumn<bool>("deselect");    // Ctrl+click on the row afterwards
    QTest::addColumn<QString>("url");      // empty: nothing opened

    const QString device = QStringLiteral("127.0.0.9,ACCF23000001,IO");
    QTest::newRow("button, nothing selected") << device << -1 << false << false << QString();
    QTest::newRow("button, device row") << device << 1 << false << false << "http://127.0.0.9";
    QTest::newRow("button, row current but deselected")
        << device << 1 << false << true << QString();
    QTest::newRow("double-click device row") << device << 1 << true << false << "http://127.0.0.9";
    QTest::newRow("double-click header") << device << 0 << true << false << QString();
    QTest::newRow("row without comma")
        << "127.0.0.10" << 1 << false << false << "http://127.0.0.10";
    QTest::newRow("field 0 that is no host") << "a b/c?d,x" << 1 << false << false << QString();
}

void tst_Form1::openPage()
{
    QFETCH(QString, row);
    QFETCH(int, select);
    QFETCH(bool, doubleClick);
    QFETCH(bool, deselect);
    QFETCH(QString, url);

    Form1 *f = makeForm(loopbackOptions());
    QVERIFY(f);
    f->List1->addRow(row);

    if (select >= 0) {
        const QPoint at = f->List1->visualItemRect(f->List1->item(select)).center();
        if (doubleClick)
            QTest::mouseDClick(f->List1->viewport(), Qt::LeftButton, {}, at);
        else
            QTest::mouseClick(f->List1->viewport(), Qt::LeftButton, {}, at);
        if (deselect)
            QTest::mouseClick(f->List1->viewport(), Qt::LeftButton, Qt::ControlModifier, at);
    }
    if (!doubleClick) QTest::mouseClick(f->Command_openweb, Qt::LeftButton);

    if (url.isEmpty()) {
        QVERIFY(m_urls.isEmpty());
    } else {
        QCOMPARE(m_urls.size(), 1);
        QCOMPARE(m_urls.first().toString(), url);
    }
#ifndef Q_OS_WIN
    QVERIFY(m_commands.isEmpty()); // the ARP step belongs to Windows
#endif
}

void tst_Form1::helpLabels()
{
    Form1 *f = makeForm(loopbackOptions());
    QVERIFY(f);
    const QStringList keys{QStringLiteral("lang_search_help"), QStringLiteral("lang_open_help")};
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(f->Label2[i], Qt::LeftButton);
        QCOMPARE(m_messages.size(), i + 1);
        const platform::MessageRequest &r = m_messages.last();
        QCOMPARE(r.text, loc::LangText(keys[i]));
        QVERIFY(!r.text.isEmpty());
        QCOMPARE(r.text, f->Label2[i]->toolTip());
        QCOMPARE(r.icon, platform::MessageIcon::Information);
        QCOMPARE(r.buttons, platform::MessageButtons::Ok);
        QCOMPARE(r.title, QString());
    }
}

// ---- Language, settings, close

void tst_Form1::languageAtLoad_data()
{
    QTest::addColumn<int>("locale");
    QTest::addColumn<QByteArray>("ini"); // empty: no setting.ini
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("caption");

    const QString zh = QStringLiteral("Quessa 网络继电器控制器 V1.1.14");
    const QString en = QStringLiteral("Quessa Network Relay Controller V1.1.14");
    const int prc = platform::kLocaleChinesePrc;
    const int us = platform::kLocaleEnglishUs;
    QTest::newRow("locale Chinese, no file") << prc << QByteArray() << 1 << zh;
    QTest::newRow("locale English, no file") << us << QByteArray() << 2 << en;
    QTest::newRow("file wins") << prc << QByteArray("[TCPIP]\r\nLANG= 2\r\n") << 2 << en;
    QTest::newRow("no digit keeps the locale")
        << us << QByteArray("[TCPIP]\r\nLANG=x\r\n") << 2 << en;
    QTest::newRow("only the first character")
        << us << QByteArray("[TCPIP]\r\nLANG=12\r\n") << 1 << zh;
    QTest::newRow("language 3 gives empty texts")
        << prc << QByteArray("[TCPIP]\r\nLANG=3\r\n") << 3 << "V1.1.14";
}

void tst_Form1::languageAtLoad()
{
    QFETCH(int, locale);
    QFETCH(QByteArray, ini);
    QFETCH(int, language);
    QFETCH(QString, caption);

    platform::setDefaultLocaleOverride(locale);
    if (!ini.isEmpty()) {
        QFile file(m_dir.filePath(QStringLiteral("setting.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }
    Form1 *f = makeForm(loopbackOptions());
    QVERIFY(f);
    QCOMPARE(int(loc::CurrentLanguage()), language);
    QCOMPARE(f->windowTitle(), caption);
}

void tst_Form1::logAddsLinesWithoutRewritingIt()
{
    // A line goes in at the end of the log; the lines before it are not set again (that cost
    // time in proportion to the log at every line). The box shows what the log keeps.
    Form1 *f = makeForm(loopbackOptions());
    QVERIFY(f);
    QTextDocument *document = f->Text_log->document();
    const QString help = f->logText();
    QList<int> removed;
    connect(document, &QTextDocument::contentsChange, this,
            [&removed](int, int charsRemoved, int) { removed.append(charsRemoved); });
    f->AppendLog(QStringLiteral("first"), 1);
    f->AppendLog(QStringLiteral("second\r\nthird"), 1);
    QCOMPARE(removed, QList<int>(removed.size(), 0));
    QVERIFY(!removed.isEmpty());
    QCOMPARE(f->logText(), help + QStringLiteral("\r\nfirst\r\nsecond\r\nthird"));
    QCOMPARE(f->Text_log->toPlainText(), platform::displayText(f->logText()));
    // Any other mode still replaces it.
    f->AppendLog(QStringLiteral("only"), 0);
    QCOMPARE(f->Text_log->toPlainText(), QStringLiteral("only"));
}

void tst_Form1::languageSwitchAndAbout()
{
    Form1 *f = makeForm(loopbackOptions());
    QVERIFY(f);
    QCOMPARE(f->MenuLang->text(), QStringLiteral("English(&L)"));
    QCOMPARE(f->CommandAllon[0]->text(), QStringLiteral("全部开"));
    // A screen reader says the captions the window shows, in its language.
    const auto spokenAsShown = [f] {
        for (QPushButton *b : {static_cast<QPushButton *>(f->Command_search),
                               static_cast<QPushButton *>(f->Command_openweb),
                               static_cast<QPushButton *>(f->CommandAllon[0]),
                               static_cast<QPushButton *>(f->CommandAlloff[0])})
            QCOMPARE(b->accessibleName(), b->text());
    };
    spokenAsShown();
    f->AppendLog(QStringLiteral("something else"), 1);

    f->MenuLang->trigger();
    QCOMPARE(int(loc::CurrentLanguage()), 2);
    QCOMPARE(f->windowTitle(), QStringLiteral("Quessa Network Relay Controller V1.1.14"));
    QCOMPARE(f->MenuLang->text(), QStringLiteral("中文(&L)"));
    QCOMPARE(f->CommandAllon[0]->text(), QStringLiteral("All on"));
    spokenAsShown();
    QCOMPARE(f->CommandAllon[0]->accessibleName(), QStringLiteral("All on"));
    QCOMPARE(f->List1->rowText(0), QStringLiteral(" Module IP  :  MAC  :  Name"));
    QCOMPARE(f->Label2[1]->toolTip(), loc::LangText(QStringLiteral("lang_open_help")));
    // The log shows the help text of the new language, with its lines.
    QCOMPARE(f->logText(), loc::LangText(QStringLiteral("lang_help")));
    QVERIFY(f->logText().contains(QStringLiteral("\r\n")));
    QVERIFY(f->Text_log->toPlainText().startsWith(QStringLiteral("How to use:\n1.")));

    f->MenuLang->trigger();
    QCOMPARE(int(loc::CurrentLanguage()), 1);
    QCOMPARE(f->windowTitle(), QStringLiteral("Quessa 网络继电器控制器 V1.1.14"));
    QCOMPARE(f->CommandAllon[0]->text(), QStringLiteral("全部开"));
    // Nothing reaches setting.ini before the window closes.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("setting.ini"))));

    f->MenuAbout->trigger();
    QVERIFY(loc::frmAbout::instance());
    QVERIFY(loc::frmAbout::instance()->isVisible());
    loc::frmAbout::instance()->close();
}

void tst_Form1::closeWritesLanguage_data()
{
    QTest::addColumn<int>("locale");
    QTest::addColumn<int>("switches");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("Chinese, unchanged")
        << int(platform::kLocaleChinesePrc) << 0 << QByteArray("LANG= 1");
    QTest::newRow("switched to English")
        << int(platform::kLocaleChinesePrc) << 1 << QByteArray("LANG= 2");
    QTest::newRow("English locale")
        << int(platform::kLocaleEnglishUs) << 0 << QByteArray("LANG= 2");
}

void tst_Form1::closeWritesLanguage()
{
    QFETCH(int, locale);
    QFETCH(int, switches);
    QFETCH(QByteArray, line);

    platform::setDefaultLocaleOverride(locale);
    WifiIoModule *m = startModule();
    QVERIFY(m);
    Form1 *f = makeForm(optionsFor(*m));
    QVERIFY(f);
    connectForm();
    QVERIFY(m->waitForConnection());
    for (int i = 0; i < switches; ++i)
        f->MenuLang->trigger();

    QVERIFY(f->close());
    QCOMPARE(m_endProgram, 1);
    QFile file(m_dir.filePath(QStringLiteral("setting.ini")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.split('\n').contains(line + '\r') || text.split('\n').contains(line),
             text.constData());
    QVERIFY(!text.contains("WIDTH")); // this window keeps no size
    // The link is closed with the window.
    QVERIFY(m->waitForDisconnected());
}

QTEST_MAIN(tst_Form1)
#include "tst_form1.moc"
