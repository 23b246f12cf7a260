// setting.ini reading and writing: the profile format's rules on texts and on real files.
#include "locale/IniFile.h"
#include "platform/Services.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
// Serves as user and as group id in the chown calls, and as the effective user in
// noTemporaryFileNoWrite.
constexpr uid_t kOtherUser = 65534; // "nobody"

// Where settings go when they may not lie beside the program. The path depends on the test mode
// that initTestCase switches on, so it must not be computed before that, for example in a static.
QString userConfigFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/setting.ini");
}
} // namespace

using namespace loc;

// Checks the settings file on three levels: iniReadText and iniWriteText on plain strings,
// writeIniFile on a given path, and ReadIni and WriteIni on the file that settingsPath picks. The
// file tests point the application folder at a temporary one through a process-wide override. That
// override and the user's own settings file outlive a test, so cleanup resets both after each test
// and each row. Several tests also change permissions, the effective user or a process limit, and
// must undo that before they end.
class TestIniFile : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanup();
    void read_data();
    void read();
    void write_data();
    void write();
    void fileRoundTripKeepsEverythingElse();
    void missingFileAndFirstWrite();
    void readOnlyFileFailsSilently();
    void readOnlyFolderKeepsSettingsElsewhere();
    void failedWriteLeavesOldFileWhole();
    void settingsLocation_data();
    void settingsLocation();
    void noTemporaryFileNoWrite();
};

void TestIniFile::read_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    // A buffer size in the manner of the old profile calls: one place is kept for the terminator,
    // so at most size - 1 characters come back.
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("expected");

    const QString f = "[TCPIP]\r\nWIDTH=12120\r\nHEIGHT=  9000  \r\nLANG= 2\r\n";
    QTest::newRow("plain") << f << "TCPIP"
                           << "WIDTH" << 20 << "12120";
    QTest::newRow("blanks trimmed") << f << "TCPIP"
                                    << "HEIGHT" << 20 << "9000";
    // The blank has to go before the cut. With size 2 only one character fits, and cutting " 2"
    // first would leave just the blank.
    QTest::newRow("leading blank of LANG") << f << "TCPIP"
                                           << "LANG" << 2 << "2";
    QTest::newRow("section and key ignore case") << f << "tcpip"
                                                 << "width" << 20 << "12120";
    // A missing key, a missing section and an empty value all read as an empty string, so a caller
    // can't tell them apart.
    QTest::newRow("missing key") << f << "TCPIP"
                                 << "DEPTH" << 20 << "";
    QTest::newRow("missing section") << f << "OTHER"
                                     << "WIDTH" << 20 << "";
    QTest::newRow("empty text") << ""
                                << "TCPIP"
                                << "WIDTH" << 20 << "";
    QTest::newRow("empty value") << "[TCPIP]\nWIDTH=\n"
                                 << "TCPIP"
                                 << "WIDTH" << 20 << "";
    // 25 digits with size 20 leave the first 19.
    QTest::newRow("cut to size-1") << "[TCPIP]\nWIDTH=1234567890123456789012345\n"
                                   << "TCPIP"
                                   << "WIDTH" << 20 << "1234567890123456789";
    QTest::newRow("LANG buffer 2 keeps one char") << "[TCPIP]\nLANG=12\n"
                                                  << "TCPIP"
                                                  << "LANG" << 2 << "1";
    // The search has to stay inside the asked section: the WIDTH=1 of [A] comes first in the text
    // but doesn't count.
    QTest::newRow("same key in other section") << "[A]\nWIDTH=1\n[TCPIP]\nWIDTH=2\n"
                                               << "TCPIP"
                                               << "WIDTH" << 20 << "2";
    QTest::newRow("comment line is no key") << "[TCPIP]\n;WIDTH=5\nWIDTH=6\n"
                                            << "TCPIP"
                                            << "WIDTH" << 20 << "6";
    // The pair of quotes around a value is not part of it.
    QTest::newRow("quotes removed") << "[TCPIP]\nNAME=\"a b\"\n"
                                    << "TCPIP"
                                    << "NAME" << 20 << "a b";
    QTest::newRow("blanks around key and section") << "[ TCPIP ]\n  WIDTH  =7\n"
                                                   << "TCPIP"
                                                   << "WIDTH" << 20 << "7";
}

void TestIniFile::read()
{
    QFETCH(QString, text);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(int, size);
    QFETCH(QString, expected);
    QCOMPARE(iniReadText(text, section, key, size), expected);
}

void TestIniFile::write_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("after");

    QTest::newRow("new file") << ""
                              << "WIDTH"
                              << "12000"
                              << "[TCPIP]\r\nWIDTH=12000\r\n";
    QTest::newRow("replace keeps place") << "[TCPIP]\r\nWIDTH=1\r\nHEIGHT=2\r\n"
                                         << "WIDTH"
                                         << "3"
                                         << "[TCPIP]\r\nWIDTH=3\r\nHEIGHT=2\r\n";
    // The new line goes after the last filled line of its section, before the blank line that sets
    // off [Other]. The value is written as given, so the leading blank of " 2" reaches the file
    // and is only dropped on reading.
    QTest::newRow("new key at end of its section")
        << "[TCPIP]\r\nWIDTH=1\r\n\r\n[Other]\r\nx=1\r\n"
        << "LANG"
        << " 2"
        << "[TCPIP]\r\nWIDTH=1\r\nLANG= 2\r\n\r\n[Other]\r\nx=1\r\n";
    // The comment and the other section stay as they were, and no blank line is put before the new
    // heading.
    QTest::newRow("new section at the end keeps others")
        << "; my notes\r\n[Other]\r\nx=1\r\n"
        << "WIDTH"
        << "5"
        << "; my notes\r\n[Other]\r\nx=1\r\n[TCPIP]\r\nWIDTH=5\r\n";
    // The open last line gets its line end first; otherwise the heading would stick to it as
    // x=1[TCPIP].
    QTest::newRow("last line without line end") << "[Other]\r\nx=1"
                                                << "WIDTH"
                                                << "5"
                                                << "[Other]\r\nx=1\r\n[TCPIP]\r\nWIDTH=5\r\n";
    // The heading keeps its own spelling, while the key takes the caller's: the whole line is
    // replaced, only its LF stays.
    QTest::newRow("key case-insensitive replace") << "[tcpip]\nwidth=1\n"
                                                  << "WIDTH"
                                                  << "2"
                                                  << "[tcpip]\nWIDTH=2\n";
    QTest::newRow("LF file stays LF") << "[TCPIP]\nA=1\n"
                                      << "B"
                                      << "2"
                                      << "[TCPIP]\nA=1\nB=2\n";
    // Here the file's first line ends in a lone CR. The new line ends in CR LF, the line ends
    // already there are not touched, and the empty line stays behind the new key.
    QTest::newRow("CR file keeps an empty LF line") << "[TCPIP]\rA=1\n\n[X]"
                                                    << "B"
                                                    << "2"
                                                    << "[TCPIP]\rA=1\nB=2\r\n\n[X]";
}

void TestIniFile::write()
{
    QFETCH(QString, before);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, after);
    // The section is the same for all rows; the tables differ only in text, key and value.
    QCOMPARE(iniWriteText(before, "TCPIP", key, value), after);
}

void TestIniFile::fileRoundTripKeepsEverythingElse()
{
    QTemporaryDir dir;
    platform::setAppDirOverride(dir.path());
    // The byte e9 before a line end is not valid UTF-8. It shows whether the file survives reading
    // and writing without being decoded and encoded with loss.
    const QByteArray original = "; settings by hand\r\n[Window]\r\nX=1\r\n\r\n[TCPIP]\r\n"
                                "; size in twips\r\nWIDTH=15000\r\nEXTRA=keep me\r\n\r\n"
                                "[Last]\r\nY=\xe9\r\n";
    QFile f(dir.filePath("setting.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(original);
    f.close();

    // Writing the value already there must not reorder, trim or re-end any line.
    QVERIFY(WriteIni("TCPIP", "WIDTH", "15000"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), original); // same value: byte for byte unchanged
    f.close();

    QVERIFY(WriteIni("TCPIP", "LANG", " 2"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The only difference to the original is LANG= 2 after EXTRA, ahead of the blank line before
    // [Last].
    const QByteArray expected = "; settings by hand\r\n[Window]\r\nX=1\r\n\r\n[TCPIP]\r\n"
                                "; size in twips\r\nWIDTH=15000\r\nEXTRA=keep me\r\nLANG= 2\r\n\r\n"
                                "[Last]\r\nY=\xe9\r\n";
    QCOMPARE(f.readAll(), expected);
    QCOMPARE(ReadIni("TCPIP", "LANG", 2), QString("2"));
    platform::setAppDirOverride({});
}

void TestIniFile::missingFileAndFirstWrite()
{
    QTemporaryDir dir;
    platform::setAppDirOverride(dir.path());
    QCOMPARE(ReadIni("TCPIP", "WIDTH", 20), QString());
    QVERIFY(WriteIni("TCPIP", "WIDTH", "12000"));
    // The second write has to find the section the first one made; a second [TCPIP] heading would
    // show in the comparison below.
    QVERIFY(WriteIni("TCPIP", "HEIGHT", "8300"));
    QFile f(dir.filePath("setting.ini"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("[TCPIP]\r\nWIDTH=12000\r\nHEIGHT=8300\r\n"));
    platform::setAppDirOverride({});
}

void TestIniFile::initTestCase()
{
    // The user's configuration folder is a test folder: nothing here touches the real one.
    QStandardPaths::setTestModeEnabled(true);
}

// Runs after each test and each table row, also when a check failed and the test returned early. A
// user settings file left over would break the last check of settingsLocation in the next row;
// removing one that doesn't exist does no harm.
void TestIniFile::cleanup()
{
    platform::setAppDirOverride({});
    QFile::remove(userConfigFile());
}

void TestIniFile::readOnlyFolderKeepsSettingsElsewhere()
{
    // A folder whose write bits are clear is not written into, also by root (who could).
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    // Declared after the temporary folder, so it runs before that folder's destructor, which needs
    // the write bit back to delete what is inside.
    const auto restore = qScopeGuard([&] {
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    platform::setAppDirOverride(dir.path());
    QCOMPARE(settingsPath(), userConfigFile());
    QVERIFY(WriteIni("TCPIP", "WIDTH", "2"));
    QVERIFY(!QFile::exists(dir.filePath("setting.ini")));
    // Reading has to follow writing to the other place, or the saved value would seem lost.
    QCOMPARE(ReadIni("TCPIP", "WIDTH", 20), QString("2"));
}

void TestIniFile::settingsLocation_data()
{
    QTest::addColumn<QString>("folder");
    // True when setting.ini is expected in the application folder, false when in the user's
    // configuration folder.
    QTest::addColumn<bool>("beside");
    QTest::newRow("own folder") << "own" << true;
    QTest::newRow("own folder, own file") << "own file" << true;
    QTest::newRow("someone else's folder") << "other folder" << false;
    QTest::newRow("someone else's file in own folder") << "other file" << false;
    QTest::newRow("installed copy") << "installed" << false;
}

void TestIniFile::settingsLocation()
{
    // Decided by what the folder is, never by what the running user may write: root may write
    // everywhere, and one run as root must not take the file from the folder's owner.
    QFETCH(QString, folder);
    QFETCH(bool, beside);
    QTemporaryDir root;
    QString dir = root.path();
    const QString file = dir + "/setting.ini";
    auto giveAway = [](const QString &path) {
        if (geteuid() != 0) QSKIP("only root can give a file to another user");
        QCOMPARE(::chown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser), 0);
    };
    // "own" matches no branch: its folder stays empty and belongs to the running user.
    if (folder == "own file" || folder == "other file") {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[TCPIP]\r\nWIDTH=1\r\n");
        f.close();
        // Only the file changes hands, after its text is written. The folder stays with the
        // running user, so the file's owner alone has to send the settings elsewhere.
        if (folder == "other file") giveAway(file);
    } else if (folder == "other folder") {
        giveAway(dir);
    } else if (folder == "installed") {
        // All of this belongs to the running user, so ownership would speak for the folder itself;
        // the installed layout has to decide against it.
        QVERIFY(QDir(dir).mkpath("usr/lib/quessa") && QDir(dir).mkpath("usr/bin"));
        QFile script(dir + "/usr/bin/quessa");
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.close();
        dir += "/usr/lib/quessa";
    }
    platform::setAppDirOverride(dir);
    QCOMPARE(settingsPath(), beside ? dir + "/setting.ini" : userConfigFile());
    QVERIFY(WriteIni("TCPIP", "LANG", " 2"));
    QCOMPARE(ReadIni("TCPIP", "LANG", 2), QString("2"));
    // Proves where the write really went, not just what settingsPath answered. It relies on
    // cleanup having removed the file of the row before.
    QCOMPARE(QFile::exists(userConfigFile()), !beside);
}

void TestIniFile::noTemporaryFileNoWrite()
{
    // A folder that takes no new file while its settings file may be written: the file is
    // never truncated and rewritten in place (a full disk would leave it cut short).
    QTemporaryDir dir;
    const QString path = dir.filePath("setting.ini");
    const QByteArray original = "[TCPIP]\r\nWIDTH=15000\r\n";
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(original);
    }
    // Decides how the test gets a user without rights to the folder: root has to step down to
    // another user, anyone else is already bound by the permission bits.
    const bool asRoot = geteuid() == 0;
    // Root passes every permission check; as another user it meets them like anyone else.
    if (asRoot) QCOMPARE(::chown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser), 0);
    // Read and enter, but no write, for owner and others. The bits for others matter in the root
    // run: a temporary folder starts closed to them, and the other user could not even reach the
    // file.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner |
                                                  QFile::ReadOther | QFile::ExeOther));
    // Takes root back first, because the folder belongs to root and the other user could not
    // change its permissions. It also covers a check that fails while the effective user is
    // switched.
    const auto restore = qScopeGuard([&] {
        if (asRoot) (void)::seteuid(0);
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    // Only the effective user changes; the real one stays root, which is what allows the way back.
    if (asRoot) QCOMPARE(::seteuid(kOtherUser), 0);
    // Calls writeIniFile with the path itself. WriteIni would choose the user's file for a folder
    // without write bits, as readOnlyFolderKeepsSettingsElsewhere shows, and never try this one.
    const bool written = writeIniFile(path, "TCPIP", "LANG", " 2");
    if (asRoot) QCOMPARE(::seteuid(0), 0);
    // Checked only after root is back, so that a failure is not reported under the other user.
    QVERIFY(!written);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), original);
}

void TestIniFile::readOnlyFileFailsSilently()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("setting.ini");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[TCPIP]\r\nWIDTH=1\r\n");
    f.close();
    // The folder stays writable, so a new file could still be put in place of this one. There is
    // no special case for root either: the cleared write bits of the file itself have to stop the
    // write.
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::ReadUser));
    platform::setAppDirOverride(dir.path());
    // A read-only settings file is left as it is and the write reports failure, nothing more.
    QVERIFY(!WriteIni("TCPIP", "WIDTH", "2"));
    // The old value also shows that a read-only file still is the settings file; reading does not
    // move to the user's folder.
    QCOMPARE(ReadIni("TCPIP", "WIDTH", 20), QString("1"));
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    platform::setAppDirOverride({});
}

void TestIniFile::failedWriteLeavesOldFileWhole()
{
    QTemporaryDir dir;
    platform::setAppDirOverride(dir.path());
    const QByteArray original = "[TCPIP]\r\nWIDTH=15000\r\nHEIGHT=9000\r\n";
    QFile f(dir.filePath("setting.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(original);
    f.close();

    // A disk that fills up half way through the write: no file of this process may grow past
    // a few bytes more than the old file, and the new text needs more.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it leaves the
    // write to fail with an error the code can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = saved;
    // The old text has 35 bytes, so the limit is 39; with "LANG= 2" and its line end the new text
    // needs 44. Only the soft limit is lowered, so it can be raised again.
    full.rlim_cur = rlim_t(original.size() + 4);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &full), 0);
    const bool written = WriteIni("TCPIP", "LANG", " 2");
    // Limit and signal handler are put back before the result is checked: the limit holds for the
    // whole process, test logs written to a file included, and a failed check would return with it
    // in force.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!written);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), original);
    f.close();
    // The half-written new file is gone; nothing else is left beside the old one.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("setting.ini")});
    // With room again the same write goes through.
    QVERIFY(WriteIni("TCPIP", "LANG", " 2"));
    QCOMPARE(ReadIni("TCPIP", "LANG", 2), QString("2"));
    platform::setAppDirOverride({});
}

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
