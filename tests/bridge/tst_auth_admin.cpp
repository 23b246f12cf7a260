// User administration through the real quessa-bridge program: passwords from standard input
// (a pipe) and from a terminal (a pseudo-terminal, echo off), tokens printed once, the file's
// mode, and the refusals, each leaving the file as it was.
#include "Secrets.h"
#include "UserStore.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace auth;

namespace
{

// exitCode stays -1 when the program could not be started, ran out of time or was ended by a
// signal, so a check for 0, 1 or 2 fails in each of those cases.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the program to its end with input as the whole of its standard input. That input is a pipe,
// so prompts and echo play no part here; passwordFromTerminal covers those.
Run bridge(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start(QStringLiteral(QUESSA_BRIDGE_PATH), args);
    Run r;
    if (!p.waitForStarted(30000)) return r;
    p.write(input);
    // Closing the channel gives the program an end of file after the last written byte. Without it
    // a program reading to the end of its input would wait until the time limit. With the default
    // empty input it meets the end of file at once.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        // The second wait collects the killed process before p is destroyed. The caller gets
        // exitCode -1 and no output.
        p.kill();
        p.waitForFinished();
        return r;
    }
    // After a crash exitCode() has no meaning, so it must not be passed on as if the program had
    // chosen it.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A file that cannot be opened reads as empty, so before and after can be compared without a case
// of its own for a missing file.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads from the terminal's master side until text has come (at from or after) or the time is up.
bool readUntil(int master, QByteArray *seen, const QByteArray &text, qsizetype from = 0)
{
    // One deadline for the whole wait: every poll gets only the time that is left, so output
    // arriving in small pieces does not start the 30 s again.
    QDeadlineTimer deadline(30000);
    // The search covers all that was gathered so far, not just the last piece. A prompt split over
    // two reads is found, and so is text that came along with an earlier read.
    while (seen->indexOf(text, from) < 0) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, int(deadline.remainingTime())) <= 0) return false;
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        // On Linux a read from the master side fails once the program has gone and its side is
        // closed. A program that ends early therefore ends the wait here instead of using up the
        // time.
        if (n <= 0) return false;
        seen->append(buf, n);
    }
    return true;
}

} // namespace

class tst_auth_admin : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void usersAndTokens();
    void refusals_data();
    void refusals();
    void exposedFileRefused();
    void followsConfig();
    void passwordFromTerminal_data();
    void passwordFromTerminal();

  private:
    // Puts the temporary users file before the given arguments. m_path is read at the call, so
    // init must have set it.
    QStringList on(QStringList args) const { return QStringList{"--users", m_path} + args; }
    // One directory serves all the tests of a run, and the users file has the same path in each of
    // them. That is why init has to remove it.
    QTemporaryDir m_dir;
    QString m_path;
};

// Qt Test calls this before each test function and before each data row, so no accounts and no
// changed file mode carry over. The result of remove is not checked, since before the first test
// there is no file to remove.
void tst_auth_admin::init()
{
    m_path = m_dir.filePath(QStringLiteral("users"));
    QFile::remove(m_path);
}

// One users file goes through adding, listing, changing and removing. Each step builds on the
// accounts left by the one before, so the order matters. The store is loaded once and then has to
// follow the program's edits by reloading.
void tst_auth_admin::usersAndTokens()
{
    Run r = bridge(on({"--add-user", "alice", "--role", "operator"}), "correct horse battery\n");
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err, "quessa-bridge: user alice (operator) added to " + m_path.toUtf8() + '\n');
    QVERIFY(r.out.isEmpty());
    struct stat st {
    };
    QVERIFY(::stat(QFile::encodeName(m_path).constData(), &st) == 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so equality means 0600
    // and nothing besides.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QVERIFY(!contents(m_path).contains("correct horse"));

    // Standard input without a final line end, and with CR LF.
    QCOMPARE(bridge(on({"--add-user", "bob", "--role", "viewer"}), "Tr0ub4dor&3-x").exitCode, 0);
    // Nine characters in eleven bytes of UTF-8, then CR LF. Both bytes of the line end have to go:
    // if the CR stayed in the password, the check of carol's password below would fail.
    QCOMPARE(bridge(on({"--add-user", "carol", "--role", "viewer"}), "p\xc3\xa4ssw\xc3\xb6rd!\r\n")
                 .exitCode,
             0);

    r = bridge(on({"--add-token", "backup", "--role", "viewer"}));
    QCOMPARE(r.exitCode, 0);
    const QByteArray token = r.out.trimmed();
    // Standard output must be the token and one line end, nothing else; the report about it is
    // expected on standard error.
    QCOMPARE(r.out, token + '\n');
    QVERIFY(isTokenText(token));
    QVERIFY(r.err.contains("token backup (viewer) added to"));
    QVERIFY(!contents(m_path).contains(token));

    UserStore store(m_path);
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(store.verifyPassword(u"alice", "correct horse battery")->role, Role::Operator);
    QVERIFY(store.verifyPassword(u"bob", "Tr0ub4dor&3-x"));
    QVERIFY(store.verifyPassword(u"carol", QString::fromUtf8("pässwörd!").toUtf8()));
    // The line end that closed the piped password is not part of it, so the password with a line
    // end must be refused.
    QVERIFY(!store.verifyPassword(u"alice", "correct horse battery\n"));
    QCOMPARE(store.verifyToken(token)->name, QStringLiteral("backup"));

    r = bridge(on({"--list-users"}));
    QCOMPARE(r.exitCode, 0);
    const QList<QByteArray> rows = r.out.split('\n');
    // The heading, three users, one token and the empty piece after the last line end make 1 + 3 +
    // 1 + 1 = 6. simplified() folds the padding between columns, so their widths do not matter.
    QCOMPARE(rows.size(), 6);
    QCOMPARE(rows[0].simplified(), "NAME KIND ROLE");
    QCOMPARE(rows[1].simplified(), "alice user operator");
    QCOMPARE(rows[2].simplified(), "bob user viewer");
    QCOMPARE(rows[4].simplified(), "backup token viewer");
    QVERIFY(!r.out.contains("$argon2"));

    // A new password (and role) for alice: the old password no longer works.
    r = bridge(on({"--add-user", "alice", "--role", "viewer"}), "a new password\n");
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.err.contains("user alice (viewer) changed in"));
    // The store still holds what it loaded before the program wrote the file. Without this reload
    // the next two checks would ask the old accounts.
    QVERIFY(store.reloadIfChanged().changed);
    QVERIFY(!store.verifyPassword(u"alice", "correct horse battery"));
    QCOMPARE(store.verifyPassword(u"alice", "a new password")->role, Role::Viewer);

    QCOMPARE(bridge(on({"--remove-user", "bob"})).exitCode, 0);
    QCOMPARE(bridge(on({"--remove-token", "backup"})).exitCode, 0);
    QVERIFY(store.reloadIfChanged().changed);
    QVERIFY(!store.verifyPassword(u"bob", "Tr0ub4dor&3-x"));
    QVERIFY(!store.verifyToken(token));
    r = bridge(on({"--remove-user", "bob"}));
    // Here 1 stands for a well-formed command that the state of the file does not allow; a wrong
    // command line gives 2, as the rows of refusals_data show.
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.err, "quessa-bridge: no user bob in " + m_path.toUtf8() + '\n');
}

// The rows with exit code 2 are refused for the command line itself, those with 1 for the password
// or for what the file already holds. The message column gives only the start of the expected
// text.
void tst_auth_admin::refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    // Rows that are about something else still get an acceptable password, so its absence cannot
    // be the reason for the refusal.
    const QByteArray pw = "long enough password\n";
    QTest::newRow("no role") << QStringList{"--add-user", "dave"} << pw << 2
                             << QByteArray("--role viewer or --role operator is needed");
    QTest::newRow("unknown role") << QStringList{"--add-user", "dave", "--role", "admin"} << pw << 2
                                  << QByteArray("the role must be viewer or operator, not 'admin'");
    QTest::newRow("role alone") << QStringList{"--role", "viewer"} << pw << 2
                                << QByteArray("--role goes with --add-user or --add-token");
    QTest::newRow("two actions") << QStringList{"--list-users", "--remove-user", "alice"} << pw << 2
                                 << QByteArray("give one of --add-user");
    QTest::newRow("bad name") << QStringList{"--add-user", "da ve", "--role", "viewer"} << pw << 2
                              << QByteArray("a name is 1 to 32 letters");
    QTest::newRow("short password")
        << QStringList{"--add-user", "dave", "--role", "viewer"} << QByteArray("short\n") << 1
        << QByteArray("a password needs at least 8 characters; "
                      "nothing changed");
    // Four times the same two-byte letter: a limit counted in bytes would let this pass, so the
    // row fixes that characters are counted.
    QTest::newRow("eight bytes, four characters")
        << QStringList{"--add-user", "dave", "--role", "viewer"}
        << QByteArray("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\n") << 1
        << QByteArray("a password needs at least 8 characters");
    QTest::newRow("no password") << QStringList{"--add-user", "dave", "--role", "viewer"}
                                 << QByteArray() << 1
                                 << QByteArray("no password on standard input; nothing changed");
    // A lone line end is an empty password and is refused for its length. No input at all, the row
    // before, has a message of its own.
    QTest::newRow("empty password")
        << QStringList{"--add-user", "dave", "--role", "viewer"} << QByteArray("\n") << 1
        << QByteArray("a password needs at least 8 characters");
    // The byte F6 is a letter in Latin-1 but can never occur in UTF-8.
    QTest::newRow("not UTF-8") << QStringList{"--add-user", "dave", "--role", "viewer"}
                               << QByteArray("passw\xf6rd-latin1\n") << 1
                               << QByteArray("the password is not UTF-8 text");
    // 1025 bytes is one over the limit, so an error of one in the comparison would show.
    QTest::newRow("too long") << QStringList{"--add-user", "dave", "--role", "viewer"}
                              << QByteArray(1025, 'x') + '\n'
                              << 1 << QByteArray("the password is longer than 1024 bytes");
    // Users and tokens share one set of names. This row and the next try the clash from both
    // sides, with the user alice and the token ci that refusals sets up first.
    QTest::newRow("a user's name for a token")
        << QStringList{"--add-token", "alice", "--role", "viewer"} << pw << 1
        << QByteArray("alice is the name of a user in");
    QTest::newRow("a token's name for a user")
        << QStringList{"--add-user", "ci", "--role", "viewer"} << pw << 1
        << QByteArray("ci is the name of a token in");
    QTest::newRow("remove a user as a token") << QStringList{"--remove-token", "alice"} << pw << 1
                                              << QByteArray("alice is the name of a user in");
}

void tst_auth_admin::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    QCOMPARE(bridge(on({"--add-user", "alice", "--role", "operator"}), "correct horse battery\n")
                 .exitCode,
             0);
    QCOMPARE(bridge(on({"--add-token", "ci", "--role", "operator"})).exitCode, 0);
    // Taken after both accounts are in, so the comparison at the end covers a file with content
    // and would also notice a rewrite that kept the same names.
    const QByteArray before = contents(m_path);
    const Run r = bridge(on(args), input);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.startsWith("quessa-bridge: " + message), r.err.constData());
    // Exactly one line end means that the refusal is the only thing reported.
    QCOMPARE(r.err.count('\n'), 1);
    QVERIFY(r.out.isEmpty());
    QCOMPARE(contents(m_path), before);
}

void tst_auth_admin::exposedFileRefused()
{
    QCOMPARE(bridge(on({"--add-user", "alice", "--role", "operator"}), "correct horse battery\n")
                 .exitCode,
             0);
    // From 0600 to 0644: group and others may now read the password hashes. One command that only
    // reads and one that would write are tried, and both must refuse.
    QVERIFY(::chmod(QFile::encodeName(m_path).constData(), 0644) == 0);
    for (const QStringList &args :
         {QStringList{"--list-users"}, QStringList{"--add-token", "t", "--role", "viewer"}}) {
        const Run r = bridge(on(args));
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, "quessa-bridge: " + m_path.toUtf8() +
                            " may be read or written by others (mode 0644): refused; chmod 600 " +
                            m_path.toUtf8() + '\n');
        QVERIFY(r.out.isEmpty());
    }
}

// Without --users the commands edit the file the service reads: the one --config names.
void tst_auth_admin::followsConfig()
{
    const QString config = m_dir.filePath(QStringLiteral("bridge.conf"));
    const QString users = m_dir.filePath(QStringLiteral("configured-users"));
    QFile f(config);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[web]\nusers = " + QFile::encodeName(users) + "\n");
    f.close();
    const QStringList withConfig{QStringLiteral("--config"), config};
    // on() is left out here, since its --users would name the file directly and the configuration
    // would not be put to use.
    Run r = bridge(withConfig + QStringList{"--add-user", "dave", "--role", "viewer"},
                   "dave's password\n");
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.contains("added to " + users.toUtf8()), r.err.constData());
    QVERIFY(contents(users).contains("user dave viewer $argon2id$"));
    r = bridge(withConfig + QStringList{"--list-users"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("dave"));
    r = bridge(withConfig + QStringList{"--remove-user", "dave"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(!contents(users).contains("dave"));
    // A configuration that does not load changes nothing anywhere.
    r = bridge(
        QStringList{"--config", m_dir.filePath(QStringLiteral("missing.conf")), "--list-users"});
    QCOMPARE(r.exitCode, 2);
}

// The first entry is the same in both rows; the column holds the second. Both contain the word
// that the echo check looks for, so either one would be noticed on the screen.
void tst_auth_admin::passwordFromTerminal_data()
{
    QTest::addColumn<QByteArray>("again");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("same twice") << QByteArray("terminal secret 1") << 0;
    QTest::newRow("differs") << QByteArray("terminal secret 2") << 1;
}

void tst_auth_admin::passwordFromTerminal()
{
    QFETCH(QByteArray, again);
    QFETCH(int, exitCode);
    // Encoded before the fork, so the child has nothing left to do but start the program.
    const QByteArray path = QFile::encodeName(m_path);
    int master = -1;
    // The child's standard input, output and error all become the new terminal, so prompts and
    // reports arrive together through master.
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    QVERIFY(child >= 0);
    // If execl fails, the child must end here with _exit; otherwise it would go on as a second
    // copy of the test.
    if (child == 0) {
        ::execl(QUESSA_BRIDGE_PATH, QUESSA_BRIDGE_PATH, "--users", path.constData(), "--add-user",
                "eve", "--role", "viewer", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    QByteArray seen;
    // Once a step fails, the later ones are skipped. Each line is sent only after its prompt has
    // been seen, because input sent earlier could still be echoed by the terminal.
    bool talked = readUntil(master, &seen, "Password: ");
    talked = talked && ::write(master, "terminal secret 1\n", 18) == 18;
    talked = talked && readUntil(master, &seen, "Password again: ");
    const QByteArray line = again + '\n';
    talked = talked && ::write(master, line.constData(), size_t(line.size())) == line.size();
    talked = talked && readUntil(master, &seen, "quessa-bridge: ");
    // The search starts at the report, since line ends from the prompts may already be in seen.
    // Only with the whole line read are the checks of its text reliable.
    talked = talked && readUntil(master, &seen, "\n", seen.indexOf("quessa-bridge: "));
    if (!talked) ::kill(child, SIGKILL); // stuck waiting for input: end it, then report
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    // The checks start only now because a failing QVERIFY returns at once: before this point it
    // would leave the child uncollected and the terminal open.
    QVERIFY2(talked, seen.constData());
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), exitCode);
    // Echo was off: the terminal never showed the password.
    QVERIFY2(!seen.contains("secret"), seen.constData());
    UserStore store(m_path);
    QString error;
    // With differing entries no file should have been written since init removed it, so loading
    // has to succeed without one and give a store that does not know eve.
    QVERIFY(store.load(&error));
    QCOMPARE(bool(store.verifyPassword(u"eve", "terminal secret 1")), exitCode == 0);
    if (exitCode != 0) QVERIFY(seen.contains("the two passwords differ; nothing changed"));
}

QTEST_GUILESS_MAIN(tst_auth_admin)
#include "tst_auth_admin.moc"
