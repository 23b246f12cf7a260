// lang.txt rules, the lookup and the language detection, on texts and on real files.
#include "LangKeys.h"
#include "locale/LanguageTable.h"
#include "platform/Services.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace loc;

namespace
{
// Replaces the whole file. Taking bytes leaves the encoding, byte-order mark included, to the
// caller; the file is closed on return, so it can be loaded at once.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

// Follows a text from lang.txt to the screen: parseLanguageText makes rows, lookup picks a column
// by language number, and LangText does the same with the loaded table and the current language.
// Table and language are global and are not reset between tests, so a test that depends on them
// sets them first. The overrides of application folder and locale are global too, and cleanup
// takes them back after each test and row.
class TestLanguage : public QObject
{
    Q_OBJECT
  private slots:
    void cleanup()
    {
        platform::setAppDirOverride({});
        platform::setDefaultLocaleOverride(std::nullopt);
    }
    void parse_data();
    void parse();
    void lookupRules_data();
    void lookupRules();
    void detect_data();
    void detect();
    void localeNames_data();
    void localeNames();
    void missingFileShowsKeys();
    void gbkFileKeepsChinese();
    void shippedFileHasEveryKey();
};

void TestLanguage::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("rows"); // key|chinese|english of each row

    QTest::newRow("plain") << "k|中|en\r\n" << QStringList{"k|中|en"};
    // Both ; and ' open a comment, but only as the very first character: the third line starts
    // with a blank and becomes a row whose key is " ;k".
    QTest::newRow("comments by first char only") << ";c|x|y\r\n'c|x|y\r\n ;k|a|b\r\n"
                                                 << QStringList{" ;k|a|b"};
    QTest::newRow("empty lines skipped") << "\r\n\r\nk|a|b\r\n\r\n" << QStringList{"k|a|b"};
    QTest::newRow("nothing trimmed") << " k | a | b \r\n" << QStringList{" k | a | b "};
    QTest::newRow("/// is CR LF, also in the key") << "k///2|a///b|c\r\n"
                                                   << QStringList{"k\r\n2|a\r\nb|c"};
    // Missing fields leave an empty text, not a skipped row: "only" becomes a key with two empty
    // texts.
    QTest::newRow("fewer fields are empty") << "k|a\r\nonly\r\n" << QStringList{"k|a|", "only||"};
    QTest::newRow("more fields ignored") << "k|a|b|c|d\r\n" << QStringList{"k|a|b"};
    QTest::newRow("LF and last line without end")
        << "a|1|2\nb|3|4" << QStringList{"a|1|2", "b|3|4"};
    // Parsing doesn't decide between duplicates; lookup does, by taking the first row.
    QTest::newRow("duplicates both kept") << "k|1|2\r\nk|3|4\r\n" << QStringList{"k|1|2", "k|3|4"};
}

void TestLanguage::parse()
{
    QFETCH(QString, text);
    QFETCH(QStringList, rows);
    QStringList got;
    // Joining with | is unambiguous, since a field can't contain its own separator.
    for (const LanguageRow &r : parseLanguageText(text))
        got << r.Key + "|" + r.Chinese + "|" + r.English;
    QCOMPARE(got, rows);
}

void TestLanguage::lookupRules_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("chinese") << 1 << "k"
                             << "中";
    QTest::newRow("english") << 2 << "k"
                             << "en";
    QTest::newRow("first row wins") << 2 << "dup"
                                    << "first";
    QTest::newRow("case-sensitive key") << 2 << "K"
                                        << "K";
    QTest::newRow("missing key is itself") << 2 << "lang_nothing"
                                           << "lang_nothing";
    // A language with no column tells the two cases apart: a key that exists gives an empty text,
    // a missing key gives itself.
    QTest::newRow("language 3: found key empty") << 3 << "k"
                                                 << "";
    QTest::newRow("language 3: missing key itself") << 3 << "zz"
                                                    << "zz";
}

void TestLanguage::lookupRules()
{
    QFETCH(int, language);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    const auto table = parseLanguageText("k|中|en\r\ndup|a|first\r\ndup|b|second\r\n");
    QCOMPARE(lookup(table, std::uint8_t(language), key), expected);
}

void TestLanguage::detect_data()
{
    QTest::addColumn<int>("lcid");
    QTest::addColumn<int>("language");
    QTest::newRow("Taiwan") << 1028 << 1;
    QTest::newRow("PRC") << 2052 << 1;
    QTest::newRow("US") << 1033 << 2;
    // 3076 shares its primary language, Chinese, with 1028 and 2052 but gets 2, so detection has
    // to compare whole ids.
    QTest::newRow("Hong Kong") << 3076 << 2;
    QTest::newRow("German") << 1031 << 2;
}

void TestLanguage::detect()
{
    QFETCH(int, lcid);
    QFETCH(int, language);
    // The override must stand before detection runs; CurrentLanguage only returns what was stored.
    platform::setDefaultLocaleOverride(lcid);
    DetectSystemLanguage();
    QCOMPARE(int(CurrentLanguage()), language);
}

void TestLanguage::localeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("lcid");
    QTest::newRow("zh_CN.UTF-8") << "zh_CN.UTF-8" << 2052;
    QTest::newRow("zh_TW") << "zh_TW" << 1028;
    // The value fed is zh_TW@x: a modifier after @ doesn't change the id.
    QTest::newRow("zh-Hant-TW") << "zh_TW@x" << 1028;
    QTest::newRow("en_US") << "en_US.UTF-8" << 1033;
    QTest::newRow("C") << "C" << 0x400;
    // German does not get 1031, the id used in detect_data, but the same 0x400 as C.
    QTest::newRow("de_DE") << "de_DE" << 0x400;
}

void TestLanguage::localeNames()
{
    QFETCH(QString, name);
    QFETCH(int, lcid);
    QCOMPARE(platform::localeIdForName(name), lcid);
}

void TestLanguage::missingFileShowsKeys()
{
    QTemporaryDir dir;
    platform::setAppDirOverride(dir.path());
    // LanguageTable gives the global table by reference. The stale row shows that loading empties
    // it even when there is no file to read.
    LanguageTable() = parseLanguageText("stale|x|y\r\n");
    LoadLanguageFile();
    QVERIFY(LanguageTable().isEmpty());
    QCOMPARE(LangText("lang_Command_search"), QString("lang_Command_search"));
}

void TestLanguage::gbkFileKeepsChinese()
{
    // A lang.txt saved in GBK on a Chinese system loads with its Chinese texts intact.
    const QString gbkPath = QFINDTESTDATA("data/lang_gbk.txt");
    QVERIFY(!gbkPath.isEmpty());
    QTemporaryDir dir;
    QVERIFY(QFile::copy(gbkPath, dir.filePath("lang.txt")));
    platform::setAppDirOverride(dir.path());
    // Set before loading, because LoadLanguageFile also settles the language: nothing here calls
    // DetectSystemLanguage, yet 1 is expected below.
    platform::setDefaultLocaleOverride(2052);
    LoadLanguageFile();
    QCOMPARE(int(CurrentLanguage()), 1);
    QCOMPARE(LangText("lang_MenuFile"), QString("文件(&F)"));
    QCOMPARE(LangText("lang_Command_search"), QString("搜 索"));

    // The same texts from a UTF-8 file with a byte-order mark.
    writeFile(dir.filePath("lang.txt"), "\xEF\xBB\xBFlang_MenuFile|文件(&F)|&File\r\n");
    LoadLanguageFile();
    // The mark must not become part of the first key; lang_MenuFile would then not be found and
    // come back as itself.
    QCOMPARE(LangText("lang_MenuFile"), QString("文件(&F)"));
}

void TestLanguage::shippedFileHasEveryKey()
{
    // The lang.txt beside the executables carries every key the windows use, in both languages.
    QStringList keys;
    for (const char *key : kWindowLangKeys)
        keys.append(QString::fromLatin1(key));
    // These keys are listed by hand beside kWindowLangKeys, so a new key of this kind is checked
    // only once it is added here.
    keys +=
        {"lang_MenuSearchNetwork",     "lang_MenuSearchAddress",    "lang_search_address_title",
         "lang_search_address_prompt", "lang_search_address_empty", "lang_search_address_bad",
         "lang_search_address_ipv6",   "lang_search_address_wide",  "lang_search_address_unicast",
         "lang_search_tried"};
    // No override is set, so this reads from the real application folder, unlike the tests above.
    LoadLanguageFile();
    for (const QString &k : keys) {
        for (std::uint8_t lang : {kChinese, kEnglish}) {
            const QString t = lookup(LanguageTable(), lang, k);
            // lookup returns the key itself when no row has it, so t == k means missing; a blank
            // text means an unfilled column.
            QVERIFY2(t != k && !t.trimmed().isEmpty(), qPrintable(k));
        }
    }
}

QTEST_GUILESS_MAIN(TestLanguage)
#include "tst_language.moc"
