// The users file: people with a role and an Argon2id password hash, and API tokens with a role
// and the digest of the token. Parsed and written as text here; UserStore keeps the loaded file
// for the web server and checks passwords and tokens against it.
//
// The file, one account a line, fields separated by blanks, '#' starts a comment line:
//     user  alice  operator  $argon2id$v=19$m=19456,t=2,p=1$...
//     token backup viewer    <64 hex digits: BLAKE2b-256 of the token>
// Names are unique over both kinds, so an audit line's name is never ambiguous.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <semaphore>
#include <sys/stat.h>

namespace auth
{

inline constexpr char kDefaultUsersPath[] = "/etc/quessa/users";

enum class Role { Viewer, Operator };
QString roleName(Role role);
std::optional<Role> roleFromName(QStringView name);

// 1 to 32 characters: letters, digits, '.', '_' and '-', not starting with '.' or '-'.
// Names go into log lines, file fields and the page, so nothing else is let in.
constexpr qsizetype kMaxNameLength = 32;
bool isValidName(QStringView name);

// A password for a new user: 8 to 1024 bytes of UTF-8 (what the login form can send).
constexpr qsizetype kMinPasswordBytes = 8;
constexpr qsizetype kMaxPasswordBytes = 1024;

// Argon2id with 19 MiB and two passes: the OWASP password-storage minimum for Argon2id. On a
// Raspberry Pi 3 or 4 one hash takes a few tenths of a second and 19 MiB, so a few logins at
// once fit in the smallest board's memory; more memory per hash would let a burst of logins
// exhaust a 512 MiB board. The limits are recorded in each hash, so raising them later
// keeps every stored hash valid.
constexpr unsigned long long kPasswordOpsLimit = 2;
constexpr size_t kPasswordMemLimit = 19 * 1024 * 1024;
QByteArray hashPassword(QByteArrayView password);

struct Account {
    QString name;
    Role role = Role::Viewer;
    bool isToken = false;
    // A user's crypt-style Argon2id string, or a token's raw 32-byte digest.
    QByteArray hash;
};

struct UsersFile {
    QList<Account> accounts;

    const Account *find(QStringView name) const;
    // Adds or replaces the account of that name.
    void put(const Account &account);
    bool remove(QStringView name, bool isToken);
    QByteArray toText() const;
};

// The file's text, or std::nullopt with one line in error ("FILE line N: ...").
std::optional<UsersFile> parseUsersFile(const QByteArray &text, const QString &fileName,
                                        QString *error);

// The file at path as the service may trust it: missing means no accounts. Refused, with one
// line in error: a symbolic link, not a regular file, a file others may read or write, one that
// belongs to neither this process's user nor root, one in a folder others may write to, and
// one with a line that does not parse (the error names the line).
std::optional<UsersFile> loadUsersFile(const QString &path, QString *error);

// Who a request acts for. The stamp changes when the account's password, token or role does,
// so a session made before such a change no longer matches.
struct Principal {
    QString name;
    Role role = Role::Viewer;
    bool isToken = false;
    quint64 stamp = 0;
};

// The loaded users file for the web server. Thread-safe: the web thread checks logins while the
// Qt thread may reload.
class UserStore
{
  public:
    explicit UserStore(QString path);

    QString path() const { return m_path; }

    // Reads the file (again). On failure the store keeps no accounts at all, so a damaged or
    // exposed file locks everyone out rather than keeping users that were meant to be removed.
    bool load(QString *error);

    struct Reload {
        bool changed = false;
        bool ok = true;
        QString error;
        // Accounts that went away or whose password, token or role changed: their sessions end.
        QStringList ended;
    };
    // Loads the file again when it is not the file last loaded (another inode after a rename,
    // another size or time). A cheap stat otherwise.
    Reload reloadIfChanged();

    // Argon2id verification by libsodium, in constant time. A name without an account is
    // checked against a dummy hash with the same limits, so it costs the same time as a wrong
    // password. At most two verifications run at once, which bounds their memory.
    std::optional<Principal> verifyPassword(QStringView name, QByteArrayView password) const;
    std::optional<Principal> verifyToken(QByteArrayView token) const;
    // The account as it is now (for a session that names it).
    std::optional<Principal> current(QStringView name) const;

    // The last load refused the file (exposed, damaged, unreadable): nobody can log in, and the
    // panel is not open either, loopback or not.
    bool refused() const;
    // The file was read (or is missing) and holds no account: the one state in which a panel
    // on loopback is open without logins.
    bool openWithoutAccounts() const;
    int userCount() const;
    int tokenCount() const;

  private:
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
        timespec ctime{};
        bool exists = false;
        bool operator==(const FileId &o) const;
    };
    static FileId fileId(const QString &path);
    bool loadLocked(QString *error);
    const QByteArray &dummyHash() const;

    QString m_path;
    mutable QMutex m_mutex;
    UsersFile m_file;
    bool m_refused = true; // nothing loaded yet
    FileId m_loaded;
    mutable std::counting_semaphore<2> m_verifications{2};
    mutable std::once_flag m_dummyOnce;
    mutable QByteArray m_dummyHash;
};

quint64 accountStamp(const Account &account);

} // namespace auth
