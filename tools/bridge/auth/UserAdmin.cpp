// The administration actions over the users file: read, change, written back atomically, with
// the file's folder locked meanwhile so two admins at once lose neither change.
#include "UserAdmin.h"

#include "Secrets.h"
#include "UserStore.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <csignal>
#include <sodium.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace auth
{
namespace
{

// Exit statuses of run(): kFailed for a well-formed request that could not be carried out, kUsage
// for a command line that asks for nothing sensible.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The terminal's settings while echo is off, put back by a signal that ends the program then.
termios g_savedTerminal{};
// -1 while echo is as the user left it. readHidden() sets it after g_savedTerminal is filled, so
// the handler does not restore settings that were never read.
int g_terminalFd = -1;

// Echo comes back first, then the default action is reinstated and the signal raised again, so the
// program still dies of that signal and its parent sees the usual status.
extern "C" void restoreTerminalAndRaise(int sig)
{
    if (g_terminalFd >= 0) ::tcsetattr(g_terminalFd, TCSAFLUSH, &g_savedTerminal);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// One line from the file descriptor, without its line end, read a byte at a time so nothing
// after it is taken from a pipe. std::nullopt at end of input before any byte.
std::optional<QByteArray> readLine(int fd)
{
    QByteArray line;
    // Distinguishes an empty line from no input: a lone line end gives an empty array, end of
    // input gives std::nullopt.
    char c = 0;
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        // A signal whose handler returned is not the end of the input, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        // A little beyond the longest password, so that a longer one is refused, not cut.
        if (line.size() <= kMaxPasswordBytes) line.append(c);
    }
    if (!any) return std::nullopt;
    // Drops the carriage return of a line ended by "\r\n". The one spare byte kept by the loop
    // leaves room for it after a password of exactly kMaxPasswordBytes.
    if (line.endsWith('\r')) line.chop(1);
    return line;
}

// Asks for one line with echo off. The order matters: settings saved, handlers installed, echo
// off, and on the way out echo on again before the old handlers return, so a signal in between
// does not leave the terminal silent.
std::optional<QByteArray> readHidden(const char *prompt, std::FILE *err)
{
    const int fd = ::fileno(stdin);
    termios quiet{};
    ::tcgetattr(fd, &g_savedTerminal);
    quiet = g_savedTerminal;
    // Just ECHO is cleared; the terminal's line editing stays, so backspace works while typing.
    quiet.c_lflag &= ~tcflag_t(ECHO);
    g_terminalFd = fd;
    struct sigaction restore {
    }, old[4];
    restore.sa_handler = restoreTerminalAndRaise;
    const int kinds[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int i = 0; i < 4; ++i)
        ::sigaction(kinds[i], &restore, &old[i]);
    // Echo off before the prompt: what is typed after seeing it must not be flushed away.
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    std::fputs(prompt, err);
    std::fflush(err);
    auto line = readLine(fd);
    ::tcsetattr(fd, TCSAFLUSH, &g_savedTerminal);
    for (int i = 0; i < 4; ++i)
        ::sigaction(kinds[i], &old[i], nullptr);
    g_terminalFd = -1;
    // The user's Enter was not echoed, so the cursor is still on the prompt's line.
    std::fputs("\n", err);
    return line;
}

// Overwrites the bytes before letting them go; sodium_memzero is not optimised away as a plain
// memset may be. data() detaches a shared QByteArray, so what is zeroed is this object's own
// buffer, and another holder keeps its contents.
void wipe(QByteArray &secret)
{
    if (!secret.isEmpty()) sodium_memzero(secret.data(), size_t(secret.size()));
    secret.clear();
}

void say(std::FILE *err, const QString &text)
{
    std::fputs(("quessa-bridge: " + text + '\n').toUtf8().constData(), err);
}

// Empty when the password is acceptable, else the reason without a full stop, since editUsers()
// and run() end the sentence differently.
QString passwordProblem(const QByteArray &password)
{
    if (password.size() > kMaxPasswordBytes)
        return QStringLiteral("the password is longer than %1 bytes").arg(kMaxPasswordBytes);
    const QString text = QString::fromUtf8(password);
    // fromUtf8() puts a replacement character where bytes are invalid, so such input does not come
    // back the same.
    if (text.toUtf8() != password) return QStringLiteral("the password is not UTF-8 text");
    // Counted in code points, not bytes or UTF-16 units: an accented letter of two bytes counts
    // once, and so does an emoji of four bytes.
    if (text.toUcs4().size() < kMinPasswordBytes)
        return QStringLiteral("a password needs at least %1 characters").arg(kMinPasswordBytes);
    return {};
}

// Holds an exclusive lock on the folder of the users file while it lives.
class FolderLock
{
  public:
    // Locks the folder because the users file itself may not exist yet. The call waits until
    // another holder is done. The lock is advisory, so it holds back just those who take it too,
    // and since it belongs to this one open(), two holders in the same process also exclude each
    // other.
    explicit FolderLock(const QString &file)
        : m_fd(::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(),
                      O_RDONLY | O_DIRECTORY))
    {
        if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
    }
    ~FolderLock()
    {
        if (m_fd >= 0) ::close(m_fd); // closing lets the lock go
    }
    // A copy would close the same descriptor a second time and let the lock go early.
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

  private:
    int m_fd;
};

} // namespace

// Checks what needs no file first, then loads, decides and writes under one lock. `edit` comes by
// value because the password in it is wiped here.
QString editUsers(const QString &path, UserEdit edit, const QString &by)
{
    // Refusals before the hashing go through here, so the password does not outlive them.
    const auto fail = [&edit](const QString &why) {
        wipe(edit.password);
        return why;
    };
    if (!isValidName(edit.name))
        return fail(QStringLiteral("A name is 1 to %1 letters, digits, '.', '_' or '-', not "
                                   "starting with '.' or '-'.")
                        .arg(kMaxNameLength));
    if (edit.kind != UserEdit::Kind::Remove) {
        const QString problem = passwordProblem(edit.password);
        if (!problem.isEmpty()) return fail(problem + QLatin1Char('.'));
    }
    // Taken before the file is read and held until the function returns. Taken later, another
    // change could land between reading and writing and be lost.
    const FolderLock lock(path);
    QString error;
    auto file = loadUsersFile(path, &error);
    if (!file) return fail(error);
    // Points into file->accounts, so it must not be used after remove() or put().
    const Account *existing = file->find(edit.name);
    // Users and tokens share one set of names, and put() replaces by name alone: without this
    // check an added user would overwrite the token.
    if (existing && existing->isToken)
        return fail(QStringLiteral("%1 is the name of a token.").arg(edit.name));
    // Add is let through for a new name and for an existing one, where it replaces role and
    // password; Password and Remove need the user to be there.
    if (!existing && edit.kind != UserEdit::Kind::Add)
        return fail(QStringLiteral("There is no user %1.").arg(edit.name));
    // Tokens with the operator role do not count, since the last operator must be a user. Counted
    // from the file just read under the lock, so two simultaneous demotions cannot both see two
    // operators.
    const auto operators =
        std::count_if(file->accounts.begin(), file->accounts.end(),
                      [](const Account &a) { return !a.isToken && a.role == Role::Operator; });
    // True for removing an operator or adding one again as viewer. A new password keeps the role,
    // so it does not count as a loss.
    const bool losesOperator = existing && existing->role == Role::Operator &&
                               (edit.kind == UserEdit::Kind::Remove ||
                                (edit.kind == UserEdit::Kind::Add && edit.role != Role::Operator));
    if (losesOperator && edit.name == by)
        return fail(QStringLiteral("You cannot remove yourself or take your own role."));
    // With two operators, one may demote the other, as the count is 2. After that it is 1, and a
    // further loss is refused whoever asks.
    if (losesOperator && operators <= 1)
        return fail(QStringLiteral("%1 is the last operator.").arg(edit.name));
    if (edit.kind == UserEdit::Kind::Remove) {
        file->remove(edit.name, false);
    } else {
        const QByteArray hash = hashPassword(edit.password);
        wipe(edit.password);
        // The password is already wiped here, so a plain return does. An empty hash must not reach
        // the file, where it would make the line unreadable to parseUsersFile().
        if (hash.isEmpty()) return QStringLiteral("Not enough memory to hash the password.");
        // A new password leaves the role as it is. `existing` is not null here, because Password
        // without a user was refused above.
        const Role role = edit.kind == UserEdit::Kind::Add ? edit.role : existing->role;
        file->put(Account{edit.name, role, false, hash});
    }
    // Mode 0600 is what loading demands: openUsersFile() refuses a file with permission bits for
    // group or others.
    if (!writeFileAtomically(path, file->toText(), 0600, &error)) return error;
    return {};
}

UserAdmin::UserAdmin()
    : m_users(QStringLiteral("users"),
              QStringLiteral("Users file for the web panel (default: the configuration's "
                             "[web] users, else %1).")
                  .arg(QLatin1String(kDefaultUsersPath)),
              QStringLiteral("FILE")),
      m_addUser(QStringLiteral("add-user"),
                QStringLiteral("Add a web user, or give an existing one a new password and "
                               "role; the password is read from the terminal or standard input."),
                QStringLiteral("NAME")),
      m_removeUser(QStringLiteral("remove-user"),
                   QStringLiteral("Remove a web user; their sessions end."),
                   QStringLiteral("NAME")),
      m_listUsers(QStringLiteral("list-users"),
                  QStringLiteral("List the web users and API tokens.")),
      m_addToken(QStringLiteral("add-token"),
                 QStringLiteral("Add an API token and print it once (only its hash is kept)."),
                 QStringLiteral("NAME")),
      m_removeToken(QStringLiteral("remove-token"), QStringLiteral("Remove an API token."),
                    QStringLiteral("NAME")),
      m_role(QStringLiteral("role"),
             QStringLiteral("Role for --add-user or --add-token: viewer or operator."),
             QStringLiteral("ROLE"))
{
}

// Must run before the command line is parsed, as the parser knows just the options added to it.
void UserAdmin::addOptions(QCommandLineParser &parser) const
{
    parser.addOptions(
        {m_users, m_addUser, m_removeUser, m_listUsers, m_addToken, m_removeToken, m_role});
}

// --role counts too, so that --role alone reaches run() and gets its usage message. --users does
// not, since it names a file and asks for no action.
bool UserAdmin::requested(const QCommandLineParser &parser) const
{
    for (const QCommandLineOption *o :
         {&m_addUser, &m_removeUser, &m_listUsers, &m_addToken, &m_removeToken, &m_role}) {
        if (parser.isSet(*o)) return true;
    }
    return false;
}

QString UserAdmin::usersPath(const QCommandLineParser &parser) const
{
    if (parser.isSet(m_users)) return parser.value(m_users);
    return m_configuredUsers.isEmpty() ? QString::fromLatin1(kDefaultUsersPath) : m_configuredUsers;
}

// Goes from cheap to costly: the command line is judged first (status 2), then the file is locked
// and read, the change made in memory, and the whole file written once. Until that write a failure
// leaves the file as it was.
int UserAdmin::run(const QCommandLineParser &parser, std::FILE *in, std::FILE *out,
                   std::FILE *err) const
{
    const bool adding = parser.isSet(m_addUser) || parser.isSet(m_addToken);
    if (parser.isSet(m_role) && !adding) {
        say(err, QStringLiteral("--role goes with --add-user or --add-token"));
        return kUsage;
    }
    const QCommandLineOption *actions[] = {&m_addUser, &m_removeUser, &m_listUsers, &m_addToken,
                                           &m_removeToken};
    // Exactly one action is accepted: both none and, say, --add-user with --remove-user end here.
    const auto given = std::count_if(std::begin(actions), std::end(actions),
                                     [&](const QCommandLineOption *o) { return parser.isSet(*o); });
    if (given != 1) {
        say(err, QStringLiteral("give one of --add-user, --remove-user, --list-users, "
                                "--add-token, --remove-token"));
        return kUsage;
    }
    if (adding && !parser.isSet(m_role)) {
        say(err, QStringLiteral("--role viewer or --role operator is needed"));
        return kUsage;
    }
    // Filled just for the two adding actions; the branches that dereference it below are those
    // two.
    std::optional<Role> role;
    if (adding) {
        role = roleFromName(parser.value(m_role));
        if (!role) {
            // The echoed value is cut to kMaxNameLength so that a long argument does not flood the
            // message.
            say(err, QStringLiteral("the role must be viewer or operator, not '%1'")
                         .arg(parser.value(m_role).left(kMaxNameLength)));
            return kUsage;
        }
    }
    QString name;
    // One action at most is set by now, so the loop finds its name; for --list-users the name
    // stays empty and is not checked.
    for (const QCommandLineOption *o : {&m_addUser, &m_removeUser, &m_addToken, &m_removeToken}) {
        if (parser.isSet(*o)) name = parser.value(*o);
    }
    if (!parser.isSet(m_listUsers) && !isValidName(name)) {
        say(err, QStringLiteral("a name is 1 to %1 letters, digits, '.', '_' or '-', "
                                "not starting with '.' or '-'")
                     .arg(kMaxNameLength));
        return kUsage;
    }

    const QString path = usersPath(parser);
    // Held to the end of the function, so the file read here is still the current one when it is
    // written back.
    const FolderLock lock(path);
    QString error;
    // A missing file loads as one without accounts, so the first --add-user needs no prepared
    // file.
    auto file = loadUsersFile(path, &error);
    if (!file) {
        say(err, error);
        return kFailed;
    }

    if (parser.isSet(m_listUsers)) {
        // The column is kMaxNameLength wide, which no valid name exceeds, so the columns stay
        // aligned.
        std::fprintf(out, "%-*s %-6s %s\n", int(kMaxNameLength), "NAME", "KIND", "ROLE");
        for (const Account &a : file->accounts) {
            std::fprintf(out, "%-*s %-6s %s\n", int(kMaxNameLength), qPrintable(a.name),
                         a.isToken ? "token" : "user", qPrintable(roleName(a.role)));
        }
        return 0;
    }

    const bool tokenAction = parser.isSet(m_addToken) || parser.isSet(m_removeToken);
    const QString kind = tokenAction ? QStringLiteral("token") : QStringLiteral("user");
    const Account *existing = file->find(name);
    // put() would replace an account of the other kind with the same name, so a mismatch stops
    // before any change.
    if (existing && existing->isToken != tokenAction) {
        say(err,
            QStringLiteral("%1 is the name of %2 in %3; names are shared by users and tokens")
                .arg(name, existing->isToken ? QStringLiteral("a token") : QStringLiteral("a user"),
                     path));
        return kFailed;
    }
    // Kept as a bool because `existing` may dangle once put() or remove() has changed the list,
    // and the message is made after that.
    const bool replacing = existing != nullptr;

    QString done;
    QByteArray newToken;
    if (parser.isSet(m_removeUser) || parser.isSet(m_removeToken)) {
        // Removing what is not there is a failure, not a quiet success, so a script notices a
        // mistyped name.
        if (!file->remove(name, tokenAction)) {
            say(err, QStringLiteral("no %1 %2 in %3").arg(kind, name, path));
            return kFailed;
        }
        done = QStringLiteral("%1 %2 removed from %3").arg(kind, name, path);
    } else if (parser.isSet(m_addUser)) {
        QByteArray password;
        const int inFd = ::fileno(in);
        if (::isatty(inFd)) {
            auto first = readHidden("Password: ", err);
            // The second question is asked just when the first got an answer. End of input at
            // either counts as a mismatch below.
            auto again = first ? readHidden("Password again: ", err) : std::nullopt;
            if (!first || !again || *first != *again) {
                say(err, QStringLiteral("the two passwords differ; nothing changed"));
                if (first) wipe(*first);
                if (again) wipe(*again);
                return kFailed;
            }
            // The assignment shares the buffer, so wiping `first` detaches and leaves `password`
            // intact. The shared buffer itself is zeroed by wipe(password) further down.
            password = *first;
            wipe(*first);
            wipe(*again);
        } else {
            // Input that is not a terminal is read once, without a prompt or a second entry. An
            // empty line passes here and is refused by passwordProblem() as too short.
            auto line = readLine(inFd);
            if (!line) {
                say(err, QStringLiteral("no password on standard input; nothing changed"));
                return kFailed;
            }
            password = *line;
            wipe(*line);
        }
        const QString problem = passwordProblem(password);
        if (!problem.isEmpty()) {
            wipe(password);
            say(err, problem + QStringLiteral("; nothing changed"));
            return kFailed;
        }
        const QByteArray hash = hashPassword(password);
        wipe(password);
        if (hash.isEmpty()) {
            say(err, QStringLiteral("not enough memory to hash the password"));
            return kFailed;
        }
        file->put(Account{name, *role, false, hash});
        done =
            QStringLiteral("user %1 (%2) %3 %4")
                .arg(name, roleName(*role),
                     replacing ? QStringLiteral("changed in") : QStringLiteral("added to"), path);
    } else {
        newToken = randomToken();
        // Just the digest is stored, so the token cannot be recovered from the file later. An
        // existing token of that name stops working, as its digest is replaced.
        file->put(Account{name, *role, true, tokenDigest(newToken)});
        done =
            QStringLiteral("token %1 (%2) %3 %4; it is shown this once only")
                .arg(name, roleName(*role),
                     replacing ? QStringLiteral("replaced in") : QStringLiteral("added to"), path);
    }

    // On failure the new token is wiped without being shown, since no file would recognise it.
    if (!writeFileAtomically(path, file->toText(), 0600, &error)) {
        wipe(newToken);
        say(err, error);
        return kFailed;
    }
    // Empty for the other actions. The token is printed after the write succeeded, and on `out` by
    // itself, so it can be redirected apart from the messages on `err`.
    if (!newToken.isEmpty()) {
        std::fprintf(out, "%s\n", newToken.constData());
        std::fflush(out);
        wipe(newToken);
    }
    say(err, done);
    return 0;
}

} // namespace auth
