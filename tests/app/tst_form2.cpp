// The network-controller window's start, settings, texts, log, language switch and About box,
// as a real window on real files in a temporary folder.
#include "app/Form2.h"
#include "locale/LanguageTable.h"
#include "locale/frmAbout.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/Twips.h"
#include "platform/Version.h"

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using app::Form2;

namespace
{
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

class TestForm2 : public QObject
{
    Q_OBJECT
  private:
    QTemporaryDir *m_dir = nullptr;
    QString ini() const { return m_dir->filePath("setting.ini"); }
    QString text(const char *key, std::uint8_t lang)
    {
        return loc::lookup(loc::LanguageTable(), lang, QString::fromLatin1(key));
    }

  private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true); // never the user's real configuration folder
    }
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/lang.txt",
                            m_dir->filePath("lang.txt")));
        platform::setAppDirOverride(m_dir->path());
        platform::setDefaultLocaleOverride(platform::kLocaleChinesePrc);
    }
    void cleanup()
    {
        if (auto *about = loc::frmAbout::instance()) delete about;
        platform::setAppDirOverride({});
        platform::setDefaultLocaleOverride(std::nullopt);
        delete m_dir;
    }

    void firstStartWithoutSettings();
    void storedSizeAndLanguage_data();
    void storedSizeAndLanguage();
    void storedSizeIsBoundedAndWhole_data();
    void storedSizeIsBoundedAndWhole();
    void sizeIsTheOuterSize();
    void outerSizeHoldsOnceTheFrameIsKnown();
    void handWrittenSettingsSurviveClose();
    void unreadableLanguageValue();
    void languageSwitch();
    void appendLogModes();
    void aboutBox();
    void aboutLogo_data();
    void aboutLogo();
    void missingLanguageFileShowsKeys();
};

void TestForm2::firstStartWithoutSettings()
{
    {
        Form2 w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.Width(), 12000.0);
        QCOMPARE(w.Height(), 8300.0); // 8000 from the defaults, raised to the minimum height
        QCOMPARE(int(loc::CurrentLanguage()), 1); // the system locale: Chinese (PRC)
        QCOMPARE(w.windowTitle(), text("lang_appname", 1));
        QCOMPARE(w.logText(), text("lang_help", 1));
        w.close();
    }
    QCOMPARE(readAll(ini()), QByteArray("[TCPIP]\r\nWIDTH=12000\r\nHEIGHT=8300\r\nLANG= 1\r\n"));
}

void TestForm2::storedSizeAndLanguage_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<int>("language");

    QTest::newRow("stored") << QByteArray("[TCPIP]\r\nWIDTH=15000\r\nHEIGHT=9000\r\nLANG= 2\r\n")
                            << 15000.0 << 9000.0 << 2;
    QTest::newRow("width only") << QByteArray("[TCPIP]\r\nWIDTH=13500\r\n") << 13500.0 << 8300.0
                                << 1;
    QTest::newRow("empty values are missing")
        << QByteArray("[TCPIP]\r\nWIDTH=\r\nHEIGHT=\r\nLANG=\r\n") << 12000.0 << 8300.0 << 1;
    QTest::newRow("not numbers keep defaults")
        << QByteArray("[TCPIP]\r\nWIDTH=wide\r\nHEIGHT=12x\r\nLANG=x\r\n") << 12000.0 << 8300.0
        << 1;
    QTest::newRow("below the minimum")
        << QByteArray("[tcpip]\r\nwidth=3000\r\nheight=-5\r\n") << 12000.0 << 8300.0 << 1;
    QTest::newRow("LANG 2 of two digits reads one")
        << QByteArray("[TCPIP]\r\nLANG=21\r\n") << 12000.0 << 8300.0 << 2;
}

void TestForm2::storedSizeAndLanguage()
{
    QFETCH(QByteArray, file);
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(int, language);
    writeAll(ini(), file);
    Form2 w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.Width(), width);
    QCOMPARE(w.Height(), height);
    QCOMPARE(int(loc::CurrentLanguage()), language);
    QCOMPARE(w.Command_search->text(), text("lang_Command_search", std::uint8_t(language)));
    w.close();
    const QString saved = QString::fromLatin1(readAll(ini()));
    QVERIFY2(saved.contains(QString("WIDTH=%1\r\n").arg(width)), qPrintable(saved));
    QVERIFY(saved.contains(QString("LANG= %1\r\n").arg(language)));
}

void TestForm2::storedSizeIsBoundedAndWhole_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QSize>("resizeTo"); // pixels, as a user drags it; invalid: left alone

    QTest::newRow("far beyond the screen")
        << QByteArray("[TCPIP]\r\nWIDTH=999999999\r\nHEIGHT=99999999999\r\n") << QSize();
    QTest::newRow("resized by the user") << QByteArray() << QSize(917, 651);
}

void TestForm2::storedSizeIsBoundedAndWhole()
{
    // The window never gets larger than the screen, and the file keeps whole twips whatever
    // the screen's dots per inch (run at 96 and at 110 dpi).
    QFETCH(QByteArray, file);
    QFETCH(QSize, resizeTo);
    if (!file.isEmpty()) writeAll(ini(), file);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    {
        Form2 w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (resizeTo.isValid()) {
            w.resize(resizeTo);
            QTRY_COMPARE(w.size(), resizeTo);
        }
        QVERIFY2(w.width() <= screen.width() && w.height() <= screen.height(),
                 qPrintable(QString("%1 x %2").arg(w.width()).arg(w.height())));
        QVERIFY(w.width() >= w.minimumWidth() && w.height() >= w.minimumHeight());
        w.close();
    }
    const QString saved = QString::fromLatin1(readAll(ini()));
    const QRegularExpression whole("WIDTH=(\\d+)\r\nHEIGHT=(\\d+)\r\n");
    const QRegularExpressionMatch m = whole.match(saved);
    QVERIFY2(m.hasMatch(), qPrintable(saved));
    // Read back, the saved size opens the same window.
    Form2 again;
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCOMPARE(again.Width(), m.captured(1).toDouble());
    QCOMPARE(again.Height(), m.captured(2).toDouble());
}

void TestForm2::sizeIsTheOuterSize()
{
    // WIDTH and HEIGHT are the window's outer size, frame included; so is the About box's
    // 6360 x 3240 twips.
    writeAll(ini(), "[TCPIP]\r\nWIDTH=15000\r\nHEIGHT=9000\r\n");
    {
        Form2 w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (w.frameGeometry().size() == w.size())
            QSKIP("this window system gives windows no frame");
        QTRY_COMPARE(w.frameGeometry().size(), QSize(1000, 600));
        QCOMPARE(w.Width(), 15000.0);
        QCOMPARE(w.Height(), 9000.0);
        w.MenuAbout->trigger();
        loc::frmAbout *about = loc::frmAbout::instance();
        QVERIFY(about);
        QVERIFY(QTest::qWaitForWindowExposed(about));
        QTRY_COMPARE(about->frameGeometry().size(), QSize(424, 216));
        // A size the user gives it is stored with the frame.
        const QSize frame = w.frameGeometry().size() - w.size();
        w.resize(QSize(1050, 700) - frame);
        QTRY_COMPARE(w.frameGeometry().size(), QSize(1050, 700));
        w.close();
    }
    const QByteArray saved = readAll(ini());
    QVERIFY2(saved.contains("WIDTH=15750\r\nHEIGHT=10500\r\n"), saved.constData());
}

void TestForm2::outerSizeHoldsOnceTheFrameIsKnown()
{
    // Under a window manager that decorates windows the frame is known only after the window
    // is mapped (run_under_wm.sh runs this under openbox); the stored size is the outer size all
    // the same, the areas fill the client, and a close without resizing writes back the same.
    writeAll(ini(), "[TCPIP]\r\nWIDTH=15000\r\nHEIGHT=10500\r\n");
    const QSize outer(platform::twipsToPixels(15000), platform::twipsToPixels(10500));
    {
        Form2 w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (!QTest::qWaitFor([&] { return w.frameGeometry().size() != w.size(); }, 5000))
            QSKIP("this window system gives windows no frame");
        QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry().size(), outer, 10000);
        const QSize frame = w.frameGeometry().size() - w.size();
        QCOMPARE(w.size(), outer - frame);

        // The panel area and the log end where the twips put them, 900 twips above the outer
        // bottom edge.
        const auto bottomOf = [&w](const QWidget *area) {
            return area->mapTo(&w, QPoint(0, area->height())).y();
        };
        const int menuBar = w.menuBar()->height();
        const int areaBottom = menuBar + platform::twipsToPixels(10500 - 900);
        QCOMPARE(bottomOf(w.Frame_main), areaBottom);
        QCOMPARE(bottomOf(w.Frame3), areaBottom);
        // Below them the design's 900 twips, less what the frame and the menu bar take.
        QCOMPARE(w.height() - areaBottom, platform::twipsToPixels(900) - frame.height() - menuBar);
        QCOMPARE(w.Width(), 15000.0);
        QCOMPARE(w.Height(), 10500.0);
        w.close();
    }
    const QByteArray saved = readAll(ini());
    QVERIFY2(saved.contains("WIDTH=15000\r\nHEIGHT=10500\r\n"), saved.constData());
}

void TestForm2::handWrittenSettingsSurviveClose()
{
    const QByteArray original = "; kept by hand\r\n[Other]\r\nA=1\r\n\r\n[TCPIP]\r\n"
                                "; the window\r\nWIDTH=15000\r\nHEIGHT=9000\r\nLANG= 2\r\n"
                                "NOTE=mine\r\n\r\n[Tail]\r\nB=2\r\n";
    writeAll(ini(), original);
    {
        Form2 w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.close();
    }
    QCOMPARE(readAll(ini()), original);
}

void TestForm2::unreadableLanguageValue()
{
    // Language 3 (possible only from the file): texts the table has are empty, and it is kept.
    writeAll(ini(), "[TCPIP]\r\nLANG=3\r\n");
    {
        Form2 w;
        QCOMPARE(int(loc::CurrentLanguage()), 3);
        QCOMPARE(w.Command_search->text(), QString());
        QCOMPARE(w.logText(), QString());
        w.MenuLang->trigger(); // the switch leaves 3 alone
        QCOMPARE(int(loc::CurrentLanguage()), 3);
        w.close();
    }
    QVERIFY(readAll(ini()).contains("LANG= 3\r\n"));
}

void TestForm2::languageSwitch()
{
    Form2 w;
    QCOMPARE(w.MenuLang->text(), QString("English(&L)")); // design caption until the first switch
    // A screen reader says the captions the window shows, in its language.
    QCOMPARE(w.Command_search->accessibleName(), text("lang_Command_search", 1));
    w.AppendLog("a line", 1);
    w.MenuLang->trigger();
    QCOMPARE(w.Command_search->accessibleName(), text("lang_Command_search", 2));
    QCOMPARE(w.Command_openweb->accessibleName(), text("lang_Command_open", 2));
    QCOMPARE(int(loc::CurrentLanguage()), 2);
    QCOMPARE(w.MenuLang->text(), text("lang_english", 2));
    QCOMPARE(w.logText(), text("lang_help", 2)); // log replaced by the help text
    QCOMPARE(w.List1->rowText(0), text("lang_List1_AddItem", 2));
    QCOMPARE(w.Frame3->title(), text("lang_log", 2));
    QCOMPARE(w.Label2[0]->toolTip(), text("lang_search_help", 2));
    QCOMPARE(w.windowTitle(), text("lang_appname", 2));
    w.MenuLang->trigger();
    QCOMPARE(int(loc::CurrentLanguage()), 1);
    QCOMPARE(w.MenuLang->text(), text("lang_english", 1));
    QCOMPARE(w.Command_openweb->text(), text("lang_Command_open", 1));
    w.close();
    QVERIFY(readAll(ini()).contains("LANG= 1\r\n"));
}

void TestForm2::appendLogModes()
{
    Form2 w;
    const QString help = w.logText();
    QVERIFY(!help.isEmpty());
    w.AppendLog("10061", 1);
    QCOMPARE(w.logText(), help + "\r\n10061");
    w.AppendLog("replaced", 0);
    QCOMPARE(w.logText(), QString("replaced"));
    w.AppendLog("x", 7); // any mode but 1 replaces
    QCOMPARE(w.logText(), QString("x"));
    w.AppendLog("y", 1);
    QCOMPARE(w.Text_log->toPlainText(), QString("x\ny"));
}

void TestForm2::aboutBox()
{
    Form2 w;
    w.show();
    w.MenuAbout->trigger();
    loc::frmAbout *about = loc::frmAbout::instance();
    QVERIFY(about);
    QVERIFY(about->isVisible());
    QVERIFY(!about->isModal());
    QCOMPARE(about->windowTitle(), text("lang_abbout_title", 1));
    QCOMPARE(about->lblTitle->text(), text("lang_appname", 1));
    QVERIFY(about->lblVersion->text().endsWith("1.1.14"));
    QCOMPARE(about->lblVersion->text(), text("lang_version", 1) + "1.1.14");
    QCOMPARE(about->cmdOK->text(), text("lang_confirm", 1));
    QCOMPARE(about->lblContact->text(), text("lang_lblContact", 1));

    // A second choice keeps one box, unchanged, even after a language switch.
    w.MenuLang->trigger();
    w.MenuAbout->trigger();
    QCOMPARE(loc::frmAbout::instance(), about);
    QCOMPARE(about->windowTitle(), text("lang_abbout_title", 1));

    // Enter closes it; the next one opens in the new language; Esc closes that one.
    QPointer<loc::frmAbout> watch(about);
    QTest::keyClick(about, Qt::Key_Return);
    QTRY_VERIFY(watch.isNull());
    w.MenuAbout->trigger();
    about = loc::frmAbout::instance();
    QVERIFY(about);
    QCOMPARE(about->windowTitle(), text("lang_abbout_title", 2));
    watch = about;
    QTest::keyClick(about, Qt::Key_Escape);
    QTRY_VERIFY(watch.isNull());
}

void TestForm2::aboutLogo_data()
{
    QTest::addColumn<bool>("logoFile");
    QTest::newRow("logo.jpg beside the program") << true;
    QTest::newRow("no logo.jpg: the built-in picture") << false;
}

void TestForm2::aboutLogo()
{
    QFETCH(bool, logoFile);
    const QString logo = m_dir->filePath("logo.jpg");
    if (logoFile) QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/logo.jpg", logo));
    Form2 w;
    w.MenuAbout->trigger();
    loc::frmAbout *about = loc::frmAbout::instance();
    QVERIFY(about);
    QCOMPARE(about->ImageLogo->pictureSource(), logoFile ? logo : QString());
    QVERIFY(!about->ImageLogo->picture().isNull());
}

void TestForm2::missingLanguageFileShowsKeys()
{
    QFile::remove(m_dir->filePath("lang.txt"));
    Form2 w;
    QCOMPARE(w.Command_search->text(), QString("lang_Command_search"));
    QCOMPARE(w.logText(), QString("lang_help"));
}

QTEST_MAIN(TestForm2)
#include "tst_form2.moc"
