// The users file: its format, the file checks, atomic private writes, password and token checks
// (the attempts that must fail), and reloading a changed file.
#include "Secrets.h"
#include "UserStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace auth;

namespace
{

// Checks the users file and the store built on it by working on real files in temporary folders,
// not on mocks. Two ready accounts from people() are turned into text, written with
// writeFileAtomically(), then read back through parseUsersFile(), loadUsersFile() or a UserStore.
// The store tests follow one path: load the file, check a password or token, change the file or
// its mode, call reloadIfChanged(), and look at which names it reports as ended. Tables of rows
// cover the inputs that must be refused, most of them beside a row or step that must pass.
const QByteArray kAlicePassword = "correct horse battery";
const QByteArray kBobPassword = "Tr0ub4dor&3-x";

// The mask drops the file type bits, so a regular file's 0100600 comes back as 0600. A failed stat
// gives 0, which no caller expects, so a missing file fails the comparison.
mode_t modeOf(const QString &path)
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A QVERIFY that fails here marks the test as failed but returns from this helper only; the caller
// goes on to its next line.
void setMode(const QString &path, mode_t mode)
{
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
}

// Alice (operator) and Bob (viewer), hashed once for the whole test.
const UsersFile &people()
{
    // The lambda runs on the first call only. Argon2id is slow by design and salts every hash, so
    // sharing one result saves time and also gives all tests the same hash text to compare with.
    // Callers that want to change accounts take a copy.
    static const UsersFile file = [] {
        UsersFile f;
        f.put(
            Account{QStringLiteral("alice"), Role::Operator, false, hashPassword(kAlicePassword)});
        f.put(Account{QStringLiteral("bob"), Role::Viewer, false, hashPassword(kBobPassword)});
        return f;
    }();
    return file;
}

} // namespace

// Qt Test finds the tests as private slots. Where a slot X has a partner X_data, that one runs
// first and X then runs once per row; QFETCH looks columns up by name, so the strings in both must
// agree.
class tst_auth_users : public QObject
{
    Q_OBJECT

  private slots:
    void names_data();
    void names();
    void fileRoundTrip();
    void fileErrors_data();
    void fileErrors();
    void privateFileRefusedWhenOthersMayRead_data();
    void privateFileRefusedWhenOthersMayRead();
    void untrustedFileRefused_data();
    void untrustedFileRefused();
    void atomicWriteReplacesWholeFile();
    void atomicWriteKeepsOwner();
    void passwordHashIsArgon2idWithOurLimits();
    void loginAttempts_data();
    void loginAttempts();
    void unknownNameCostsACheck();
    void tokens();
    void reloadWhenFileChanges();
    void exposedOrDamagedFileLocksEveryoneOut();

  private:
    // One folder for the whole run, removed with the test object. Tests that write here each use a
    // file name of their own, so none depends on what another left behind.
    QTemporaryDir m_dir;
};

void tst_auth_users::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "alice" << true;
    QTest::newRow("digits and marks") << "ops_2.west-1" << true;
    QTest::newRow("one character") << "a" << true;
    // This row and the next pin the length limit from both sides: 32 passes, 33 does not.
    QTest::newRow("32 characters") << QString(32, u'x') << true;
    QTest::newRow("33 characters") << QString(33, u'x') << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("leading dash (an option)") << "-rf" << false;
    QTest::newRow("leading dot") << ".hidden" << false;
    QTest::newRow("blank") << "al ice" << false;
    // The file holds one account per line, so a name with a line break could add a second line,
    // here an operator called eve.
    QTest::newRow("newline") << "alice\nuser eve operator" << false;
    QTest::newRow("quote") << "al\"ice" << false;
    QTest::newRow("markup") << "<img>" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("not ASCII") << QString::fromUtf8("zoë") << false;
}

void tst_auth_users::names()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(isValidName(name), valid);
}

void tst_auth_users::fileRoundTrip()
{
    UsersFile f = people();
    // The parser sees only the digest, so the text it was made from need not look like a real
    // token.
    f.put(Account{QStringLiteral("backup"), Role::Viewer, true, tokenDigest("x")});
    QString error;
    const auto back = parseUsersFile(f.toText(), QStringLiteral("users"), &error);
    QVERIFY2(back, qPrintable(error));
    QCOMPARE(back->accounts.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(back->accounts[i].name, f.accounts[i].name);
        QCOMPARE(back->accounts[i].role, f.accounts[i].role);
        QCOMPARE(back->accounts[i].isToken, f.accounts[i].isToken);
        QCOMPARE(back->accounts[i].hash, f.accounts[i].hash);
    }
    // Comments, blank lines, CR LF and tabs are read as well.
    const auto hand =
        parseUsersFile("# c\r\n\r\n\ttoken  t1\tviewer " + QByteArray(64, 'a') + "\r\n",
                       QStringLiteral("users"), &error);
    QVERIFY2(hand, qPrintable(error));
    QCOMPARE(hand->accounts.size(), 1);
    // A token's hash is written as hex and kept as bytes: 64 characters 'a' are 32 pairs "aa",
    // each giving one byte 0xaa.
    QCOMPARE(hand->accounts[0].hash, QByteArray(32, char(0xaa)));
}

void tst_auth_users::fileErrors_data()
{
    // A real hash, so that the rows below damage one thing at a time and the rest of the line
    // stays valid.
    const QByteArray hash = people().accounts[0].hash;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("three fields")
        << QByteArray("user alice operator\n")
        << "users line 1: expected kind, name, role and hash, found 3 fields";
    QTest::newRow("unknown kind") << "admin alice operator " + hash
                                  << "users line 1: the kind must be user or token";
    QTest::newRow("bad name") << "user -alice operator " + hash << "users line 1: not a valid name";
    QTest::newRow("bad role") << "user alice root " + hash
                              << "users line 1: the role must be viewer or operator";
    QTest::newRow("named twice") << "# x\nuser alice viewer " + hash + "\ntoken alice viewer " +
                                        QByteArray(64, '0')
                                 << "users line 3: alice is named twice";
    QTest::newRow("not argon2id") << QByteArray(
                                         "user alice viewer $argon2i$v=19$m=4096,t=3,p=1$x$y")
                                  << "users line 1: a user's hash must be an Argon2id hash";
    // A file written half: the last line ends inside the hash.
    QTest::newRow("hash cut off in its digest")
        << "user alice viewer " + hash.chopped(5)
        << "users line 1: the Argon2id hash is cut off or damaged";
    QTest::newRow("hash cut off after its salt")
        << "user bob viewer " + hash + "\nuser alice viewer " + hash.left(hash.lastIndexOf('$'))
        << "users line 2: the Argon2id hash is cut off or damaged";
    // Starts 22 characters before the last '$', the length of a 16-byte salt in unpadded base64,
    // and so joins salt and digest directly to the version. The m=, t= and p= field is what is
    // missing.
    QTest::newRow("hash with no limits")
        << QByteArray("user alice viewer $argon2id$v=19$") + hash.mid(hash.lastIndexOf("$") - 22)
        << "users line 1: the Argon2id hash is cut off or damaged";
    QTest::newRow("plain password") << QByteArray("user alice viewer secret")
                                    << "users line 1: a user's hash must be an Argon2id hash";
    QTest::newRow("short token hash") << "token t viewer " + QByteArray(63, 'a')
                                      << "users line 1: a token's hash must be 64 hex digits";
    // The length is right here, so only the check of the digits can refuse it.
    QTest::newRow("token hash not hex") << "token t viewer " + QByteArray(64, 'g')
                                        << "users line 1: a token's hash must be 64 hex digits";
}

void tst_auth_users::fileErrors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QString got;
    QVERIFY(!parseUsersFile(text, QStringLiteral("users"), &got));
    // The whole message is compared, so a change to the parser's wording or line counting has to
    // be made in the rows as well.
    QCOMPARE(got, error);
}

void tst_auth_users::privateFileRefusedWhenOthersMayRead_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("refused");
    QTest::newRow("0600") << 0600 << false;
    // Stricter than 0600 is fine: the rule is about the bits of group and others, not about one
    // exact mode.
    QTest::newRow("0400") << 0400 << false;
    QTest::newRow("0644") << 0644 << true;
    QTest::newRow("0640 group may read") << 0640 << true;
    QTest::newRow("0604") << 0604 << true;
    QTest::newRow("0620 group may write") << 0620 << true;
}

void tst_auth_users::privateFileRefusedWhenOthersMayRead()
{
    QFETCH(int, mode);
    QFETCH(bool, refused);
    const QString path = m_dir.filePath(QStringLiteral("mode-users"));
    QString error;
    // Each row writes the file anew over the one the previous row left, whatever its mode, and so
    // starts from 0600 again.
    QVERIFY(writeFileAtomically(path, people().toText(), 0600, &error));
    setMode(path, mode_t(mode));
    const auto file = loadUsersFile(path, &error);
    QCOMPARE(!file, refused);
    if (refused) {
        // The mode is printed in base 8 with a width of 3, after a literal 0: 0644 becomes "644"
        // and reads "mode 0644". The first arg() fills both places of %1.
        QCOMPARE(error, QStringLiteral("%1 may be read or written by others (mode 0%2): refused; "
                                       "chmod 600 %1")
                            .arg(path)
                            .arg(mode, 3, 8));
    }
    // A file that does not exist is told apart from a refused one, because the store treats the
    // two differently.
    QCOMPARE(checkPrivateFile(m_dir.filePath(QStringLiteral("none")), &error),
             PrivateFile::Missing);
    // A folder in place of the file is refused. QTemporaryDir creates its folder with mode 0700,
    // so the permission bits are not the reason.
    QCOMPARE(checkPrivateFile(m_dir.path(), &error), PrivateFile::Refused);
}

// Whoever may replace the file may make themselves an operator: a link to elsewhere, a file of
// another user, a folder others may write to are refused as an exposed file is.
void tst_auth_users::untrustedFileRefused_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("error"); // %1 the file, %2 its folder
    QTest::newRow("symbolic link") << "link"
                                   << "%1 is a symbolic link: refused; name the file itself";
    QTest::newRow("another user's file")
        << "owner"
        << "%1 belongs to user 4321, not to this service's user (%3) or root: refused";
    QTest::newRow("folder others may write")
        << "folder"
        << "%1 is in %2, which others may write to: refused; keep it in a folder of root or the "
           "service's user, mode 755";
    QTest::newRow("control: a private file in a private folder") << "none"
                                                                 << "";
}

void tst_auth_users::untrustedFileRefused()
{
    QFETCH(QString, how);
    QFETCH(QString, error);
    // A folder for each row, since one row opens it to everyone; in m_dir that would affect the
    // other tests' files.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString real = folder.filePath(QStringLiteral("real-users"));
    QString path = folder.filePath(QStringLiteral("users"));
    QString got;
    // In the link row the data goes to the target, a private file that would pass by itself, so
    // the link alone causes the refusal.
    QVERIFY(writeFileAtomically(how == u"link" ? real : path, people().toText(), 0600, &got));
    if (how == u"link") QVERIFY(QFile::link(real, path));
    // The skip ends only this row when the test does not run as root. The number 4321 is repeated
    // in the expected message.
    if (how == u"owner") {
        if (::geteuid() != 0) QSKIP("giving a file away takes root");
        QVERIFY(::chown(QFile::encodeName(path).constData(), 4321, 4321) == 0);
    }
    // The file keeps mode 0600. Write access to its folder is enough to rename another file over
    // it.
    if (how == u"folder") setMode(folder.path(), 0777);
    const auto file = loadUsersFile(path, &got);
    // The control row has the same file with nothing changed, which shows that the refusals come
    // from the changes and not from the set-up.
    if (how == u"none") {
        QVERIFY2(file, qPrintable(got));
        return;
    }
    QVERIFY(!file);
    QCOMPARE(got, error.replace(QStringLiteral("%1"), path)
                      .replace(QStringLiteral("%2"), folder.path())
                      .replace(QStringLiteral("%3"), QString::number(::geteuid())));
    // The store refuses it as a whole: no account, and not "no file" either.
    UserStore store(path);
    QVERIFY(!store.load(&got));
    QVERIFY(store.refused());
    // For a missing file this is true, as reloadWhenFileChanges() checks. Were it true here as
    // well, spoiling the file would turn the accounts off.
    QVERIFY(!store.openWithoutAccounts());
}

void tst_auth_users::atomicWriteReplacesWholeFile()
{
    const QString path = m_dir.filePath(QStringLiteral("atomic"));
    QString error;
    // The umask belongs to the whole process, so the result is kept in a variable and the mask put
    // back before a failing check can leave the function.
    const mode_t oldMask = ::umask(0); // the mode must not depend on the umask
    const QByteArray first(100000, 'a');
    const bool written = writeFileAtomically(path, first, 0600, &error);
    ::umask(oldMask);
    QVERIFY2(written, qPrintable(error));
    QCOMPARE(modeOf(path), mode_t(0600));

    // A reader that opened the file before the write still reads the whole old file, and the new
    // file is another inode: the write never changed the old file in place.
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    QVERIFY(reader >= 0);
    struct stat before {
    };
    ::fstat(reader, &before);
    const QByteArray second(50, 'b');
    QVERIFY2(writeFileAtomically(path, second, 0600, &error), qPrintable(error));
    // Twice the size of the old file, so that extra bytes would show up instead of being cut off
    // by the buffer.
    QByteArray seen(200000, 0);
    const ssize_t n = ::read(reader, seen.data(), size_t(seen.size()));
    ::close(reader);
    QCOMPARE(seen.left(n), first);
    struct stat after {
    };
    ::stat(QFile::encodeName(path).constData(), &after);
    // The open reader kept the old inode in use during the write, so its number could not be given
    // to the new file and the comparison is reliable.
    QVERIFY(after.st_ino != before.st_ino);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), second);
    QCOMPARE(modeOf(path), mode_t(0600));
    // No temporary file left beside it.
    const QStringList left = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);
    // The listing includes hidden files because the name searched for begins with a dot.
    QVERIFY2(!left.join(u' ').contains(QStringLiteral(".atomic.")), qPrintable(left.join(u' ')));

    // A folder that is not there: an error naming the file, nothing written.
    const QString nowhere = m_dir.filePath(QStringLiteral("no/such/users"));
    QVERIFY(!writeFileAtomically(nowhere, second, 0600, &error));
    QVERIFY2(error.startsWith(QStringLiteral("cannot write ") + nowhere), qPrintable(error));
}

void tst_auth_users::atomicWriteKeepsOwner()
{
    if (::geteuid() != 0) QSKIP("only root may give a file to another user");
    const QString path = m_dir.filePath(QStringLiteral("owned"));
    QString error;
    QVERIFY(writeFileAtomically(path, "one", 0600, &error));
    // User and group get different numbers, so mixing up the two would be noticed.
    QVERIFY(::chown(QFile::encodeName(path).constData(), 4321, 4322) == 0);
    // Replacing a file makes a new inode, which would belong to root here. With mode 0600 user
    // 4321 could then no longer read it, so the old owner has to be carried over.
    QVERIFY(writeFileAtomically(path, "two", 0600, &error));
    struct stat st {
    };
    ::stat(QFile::encodeName(path).constData(), &st);
    QCOMPARE(st.st_uid, uid_t(4321));
    QCOMPARE(st.st_gid, gid_t(4322));

    // A new file in a folder of the service's own takes the folder's owner.
    const QString folder = m_dir.filePath(QStringLiteral("state"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(::chown(QFile::encodeName(folder).constData(), 4321, 4322) == 0);
    QVERIFY(writeFileAtomically(folder + QStringLiteral("/users"), "x", 0600, &error));
    ::stat(QFile::encodeName(folder + QStringLiteral("/users")).constData(), &st);
    QCOMPARE(st.st_uid, uid_t(4321));
}

void tst_auth_users::passwordHashIsArgon2idWithOurLimits()
{
    const QByteArray hash = people().accounts[0].hash;
    // In this format m is in KiB, so 19456 is 19 MiB, with two passes and one lane. Changing the
    // limits in hashPassword() means changing this prefix.
    QVERIFY2(hash.startsWith("$argon2id$v=19$m=19456,t=2,p=1$"), hash.constData());
    // Salted: the same password hashes differently each time.
    QVERIFY(hashPassword(kAlicePassword) != hash);
}

void tst_auth_users::loginAttempts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("principal"); // empty: must fail
    const QByteArray a = kAlicePassword;
    QTest::newRow("right") << "alice" << a << "alice";
    QTest::newRow("right, viewer") << "bob" << kBobPassword << "bob";
    QTest::newRow("wrong") << "alice" << QByteArray("hunter22") << "";
    QTest::newRow("empty") << "alice" << QByteArray() << "";
    QTest::newRow("one character more") << "alice" << a + "y"
                                        << "";
    QTest::newRow("one character less") << "alice" << a.chopped(1) << "";
    QTest::newRow("a prefix") << "alice" << a.left(8) << "";
    QTest::newRow("first character changed") << "alice"
                                             << "C" + a.mid(1) << "";
    QTest::newRow("trailing newline") << "alice" << a + "\n"
                                      << "";
    // A comparison that treats the password as a C string would stop at the NUL and accept this as
    // the right one.
    QTest::newRow("NUL then more") << "alice" << a + QByteArray(1, '\0') + "x"
                                   << "";
    QTest::newRow("another's password") << "alice" << kBobPassword << "";
    QTest::newRow("unknown user") << "carol" << a << "";
    QTest::newRow("name in other case") << "Alice" << a << "";
    QTest::newRow("empty name") << "" << a << "";
}

void tst_auth_users::loginAttempts()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, password);
    QFETCH(QString, principal);
    const QString path = m_dir.filePath(QStringLiteral("login-users"));
    QString error;
    QVERIFY(writeFileAtomically(path, people().toText(), 0600, &error));
    UserStore store(path);
    QVERIFY2(store.load(&error), qPrintable(error));
    const auto who = store.verifyPassword(name, password);
    // No result is turned into an empty name, which matches the rows that must fail.
    QCOMPARE(who ? who->name : QString(), principal);
    if (who) {
        QCOMPARE(who->role, name == u"alice" ? Role::Operator : Role::Viewer);
        QVERIFY(!who->isToken);
        // The stamp handed out at login equals that of the current account. A session can later be
        // compared with current() to see whether its account is still the same.
        QCOMPARE(store.current(name)->stamp, who->stamp);
    }
}

// A name without an account costs a whole Argon2id check, as a wrong password does, so the
// answer's time does not tell which names exist. The bound is wide for a loaded machine: a check
// against no real hash would be some sixty times faster.
void tst_auth_users::unknownNameCostsACheck()
{
    const QString path = m_dir.filePath(QStringLiteral("timed-users"));
    QString error;
    QVERIFY(writeFileAtomically(path, people().toText(), 0600, &error));
    UserStore store(path);
    QVERIFY(store.load(&error));
    store.verifyPassword(u"nobody", "warm-up"); // the dummy hash is made once, on first use
    // Takes the shortest of three runs, since other load on the machine can only add time. If the
    // wrong password were accepted it returns -1, which the check for values above zero catches.
    const auto fastest = [&](QStringView name) {
        qint64 best = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer t;
            t.start();
            if (store.verifyPassword(name, "not the password")) return qint64(-1);
            best = std::min(best, t.nsecsElapsed());
        }
        return best;
    };
    const qint64 known = fastest(u"alice");
    const qint64 unknown = fastest(u"mallory");
    QVERIFY(known > 0 && unknown > 0);
    qInfo("a wrong password: %lld us; an unknown name: %lld us", known / 1000, unknown / 1000);
    // The unknown name may be up to four times faster: with 20 ms for a known name, 5 ms passes,
    // while a sixtieth of it, about 0.3 ms, fails.
    QVERIFY2(unknown * 4 >= known,
             qPrintable(QStringLiteral("%1 ns against %2 ns").arg(unknown).arg(known)));
}

void tst_auth_users::tokens()
{
    const QByteArray backup = randomToken();
    const QByteArray deploy = randomToken();
    QVERIFY(backup != deploy);
    QVERIFY(isTokenText(backup));
    UsersFile f = people();
    f.put(Account{QStringLiteral("backup"), Role::Viewer, true, tokenDigest(backup)});
    f.put(Account{QStringLiteral("deploy"), Role::Operator, true, tokenDigest(deploy)});
    const QString path = m_dir.filePath(QStringLiteral("token-users"));
    QString error;
    QVERIFY(writeFileAtomically(path, f.toText(), 0600, &error));
    // The file holds digests only.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(!text.contains(backup) && !text.contains(deploy));

    UserStore store(path);
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(store.userCount(), 2);
    QCOMPARE(store.tokenCount(), 2);
    const auto b = store.verifyToken(backup);
    QVERIFY(b);
    QCOMPARE(b->name, QStringLiteral("backup"));
    QCOMPARE(b->role, Role::Viewer);
    QVERIFY(b->isToken);
    QCOMPARE(store.verifyToken(deploy)->role, Role::Operator);

    QByteArray changed = backup;
    // Picks a letter that differs from the one there, so the token is changed whatever was drawn
    // at random.
    changed[20] = changed[20] == 'A' ? 'B' : 'A';
    // Covers one changed character, wrong lengths, the other letter case and a well-formed token
    // nobody has. The last entry is the digest as the file stores it: reading the file must not be
    // enough to log in.
    for (const QByteArray &bad : {changed, backup.chopped(1), backup + "A", QByteArray(),
                                  backup.toUpper() == backup ? backup.toLower() : backup.toUpper(),
                                  QByteArray(kTokenTextLength, 'A'), tokenDigest(backup).toHex()})
        QVERIFY2(!store.verifyToken(bad), bad.constData());
    // A password is no token, and a token is no password.
    QVERIFY(!store.verifyToken(kAlicePassword));
    // The name exists, but as a token account, so the password check must not accept the token's
    // own text for it.
    QVERIFY(!store.verifyPassword(u"backup", backup));

    // A token of a removed name.
    QVERIFY(f.remove(u"backup", true));
    QVERIFY(writeFileAtomically(path, f.toText(), 0600, &error));
    const UserStore::Reload r = store.reloadIfChanged();
    QVERIFY(r.changed && r.ok);
    QCOMPARE(r.ended, QStringList{QStringLiteral("backup")});
    QVERIFY(!store.verifyToken(backup));
    QVERIFY(store.verifyToken(deploy));
}

void tst_auth_users::reloadWhenFileChanges()
{
    const QString path = m_dir.filePath(QStringLiteral("reload-users"));
    QString error;
    UserStore store(path);
    QVERIFY(store.load(&error)); // no file yet: no accounts, no error
    QCOMPARE(store.userCount(), 0);
    QVERIFY(store.openWithoutAccounts());
    // Still no file, so there is nothing to report: going from missing to missing is no change.
    QVERIFY(!store.reloadIfChanged().changed);

    UsersFile f = people();
    QVERIFY(writeFileAtomically(path, f.toText(), 0600, &error));
    UserStore::Reload r = store.reloadIfChanged();
    // New accounts do not count as ended, since nobody can hold a session for them yet.
    QVERIFY(r.changed && r.ok && r.ended.isEmpty());
    QVERIFY(store.verifyPassword(u"bob", kBobPassword));
    // Kept across Bob's removal below, to be compared once the name exists again.
    const quint64 bobStamp = store.current(u"bob")->stamp;
    QVERIFY(!store.reloadIfChanged().changed);

    // Bob removed, Alice made a viewer: both their sessions must end. The same text written again
    // is a change of file but no account's.
    QVERIFY(f.remove(u"bob", false));
    // Puts the account back under its name with the same hash, so the role is the only thing that
    // differs, and that alone must end her sessions.
    f.put(Account{QStringLiteral("alice"), Role::Viewer, false, f.find(u"alice")->hash});
    QVERIFY(writeFileAtomically(path, f.toText(), 0600, &error));
    r = store.reloadIfChanged();
    QVERIFY(r.changed && r.ok);
    // The order is part of the comparison, so the names must come as alice, then bob.
    QCOMPARE(r.ended, (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
    QVERIFY(!store.verifyPassword(u"bob", kBobPassword));
    QVERIFY(!store.current(u"bob"));
    QCOMPARE(store.verifyPassword(u"alice", kAlicePassword)->role, Role::Viewer);
    QVERIFY(writeFileAtomically(path, f.toText(), 0600, &error));
    r = store.reloadIfChanged();
    QVERIFY(r.changed && r.ok && r.ended.isEmpty());

    // A new password for the same name changes the stamp a session was made with.
    f.put(Account{QStringLiteral("bob"), Role::Viewer, false, hashPassword("another password")});
    QVERIFY(writeFileAtomically(path, f.toText(), 0600, &error));
    QVERIFY(store.reloadIfChanged().changed);
    // Bob was removed and added again with another password. A session from before the removal
    // must not become valid because the name is back.
    QVERIFY(store.current(u"bob")->stamp != bobStamp);
}

void tst_auth_users::exposedOrDamagedFileLocksEveryoneOut()
{
    const QString path = m_dir.filePath(QStringLiteral("exposed-users"));
    QString error;
    QVERIFY(writeFileAtomically(path, people().toText(), 0600, &error));
    UserStore store(path);
    QVERIFY(store.load(&error));
    setMode(path, 0644); // a chmod alone is a change too
    UserStore::Reload r = store.reloadIfChanged();
    QVERIFY(r.changed && !r.ok);
    QVERIFY2(r.error.contains(QStringLiteral("chmod 600")), qPrintable(r.error));
    // Both accounts end, although the text of the file did not change.
    QCOMPARE(r.ended.size(), 2);
    // The accounts loaded earlier are dropped, not kept in use while the file is refused.
    QCOMPARE(store.userCount(), 0);
    QVERIFY(!store.verifyPassword(u"alice", kAlicePassword));
    QVERIFY(store.refused() && !store.openWithoutAccounts()); // no account, yet not open

    setMode(path, 0600);
    // Once the mode is right again, the next reload brings the accounts back; no new store is
    // needed.
    QVERIFY(store.reloadIfChanged().ok);
    QVERIFY(store.verifyPassword(u"alice", kAlicePassword));
    QVERIFY(writeFileAtomically(path, people().toText() + "user broken\n", 0600, &error));
    r = store.reloadIfChanged();
    QVERIFY(!r.ok);
    QVERIFY2(r.error.startsWith(path + QStringLiteral(" line 5: ")), qPrintable(r.error));
    // One bad line rejects the whole file: the valid accounts above it are not loaded either.
    QCOMPARE(store.userCount(), 0);
}

QTEST_GUILESS_MAIN(tst_auth_users)
#include "tst_auth_users.moc"
