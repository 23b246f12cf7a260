// The users file's text format, its loading with the checks the service needs, and password and
// token verification through libsodium.
#include "UserStore.h"

#include "Secrets.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

namespace auth
{
namespace
{

// toText() writes these words and parseUsersFile() compares against them, so changing one makes
// existing files unreadable.
constexpr char kUserKind[] = "user";
constexpr char kTokenKind[] = "token";
// A users file is a few lines per person; anything much larger is not one.
constexpr qint64 kMaxFileBytes = 1 << 20;

// ASCII only, without blanks or line ends, so a name is always one field and toLatin1() in
// toText() loses nothing.
bool isNameChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_' || u == '-';
}

// Lower case only, as toHex() writes it. An empty text passes, so the caller checks the length
// itself.
bool isHex(QByteArrayView text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Splits at runs of blanks and tabs, which count as one separator: "user  ann" gives two fields.
// Leading and trailing blanks give none, so a blank line yields an empty list.
QList<QByteArray> fieldsOf(const QByteArray &line)
{
    QList<QByteArray> fields;
    qsizetype i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) fields.append(line.mid(start, i - start));
    }
    return fields;
}

// libsodium's hash text: "$argon2id$v=19$m=..,t=..,p=..$<salt>$<hash>", the salt 16 bytes and
// the hash 32, both as unpadded base64. A line cut off anywhere (a half-written file) fails.
bool isWholeArgon2idHash(const QByteArray &text)
{
    // crypto_pwhash_STRBYTES includes the closing zero byte, so a text of that size or more cannot
    // be a hash the library made.
    if (!text.startsWith(crypto_pwhash_argon2id_STRPREFIX) ||
        text.size() >= qsizetype(crypto_pwhash_STRBYTES))
        return false;
    // The text starts with '$', so the first part is empty and a whole hash has six: "",
    // "argon2id", "v=19", the parameters, salt and hash. Hence the indexes 4 and 5 below.
    const QList<QByteArray> parts = text.split('$');
    // Base64 carries 6 bits a character: 128 bits need 21.3, so 22 characters, and 256 bits need
    // 42.7, so 43.
    constexpr qsizetype kSaltChars = 22; // 16 bytes
    constexpr qsizetype kHashChars = 43; // 32 bytes
    // The exact lengths catch a hash that lost its last characters. The library's check below
    // gives -1 for a text it cannot read; 0 and 1 both pass, so a hash made with other limits
    // stays usable.
    if (parts.size() != 6 || parts[4].size() != kSaltChars || parts[5].size() != kHashChars)
        return false;
    // The library reads it the way a login will: every field and its limits.
    return crypto_pwhash_argon2id_str_needs_rehash(text.constData(), kPasswordOpsLimit,
                                                   kPasswordMemLimit) != -1;
}

// Must be called before anything else can change errno. The callers build it into the message
// first, and refuse() closes the descriptor afterwards.
QString usersErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The users file opened as the service may trust it: a regular file (not a symbolic link) of
// the service's own user or root, that nobody else may read or write, in a folder nobody else
// may write to (else another could put a file of theirs in its place). Missing: no accounts.
enum class Opened { Ok, Missing, Refused };
// Fills *text on Ok and *error on Refused; Missing touches neither. Opens first and checks the
// open descriptor, so the file examined is the one that is read even if the path is changed
// meanwhile.
Opened openUsersFile(const QString &path, QByteArray *text, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes a link as the last part of the path fail with ELOOP. O_NONBLOCK keeps a
    // named pipe from hanging the open before the regular-file check can refuse it. O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Opened::Missing;
        *error =
            errno == ELOOP
                ? QStringLiteral("%1 is a symbolic link: refused; name the file itself").arg(path)
                : QStringLiteral("cannot read %1: %2").arg(path, usersErrnoText());
        return Opened::Refused;
    }
    // Closes the descriptor, so it may be used just as long as QFile has not taken the descriptor
    // over.
    const auto refuse = [&](const QString &why) {
        ::close(fd);
        *error = why;
        return Opened::Refused;
    };
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) return refuse(QStringLiteral("cannot read %1").arg(path));
    if (!S_ISREG(st.st_mode)) return refuse(QStringLiteral("%1 is not a regular file").arg(path));
    // Any permission for group or others refuses the file: 0600 & 077 is 0, while 0640 & 077 is
    // 040.
    if ((st.st_mode & 077) != 0) {
        return refuse(QStringLiteral("%1 may be read or written by others (mode %2): "
                                     "refused; chmod 600 %1")
                          .arg(path)
                          .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    // The effective user, since that is whose rights the process acts with.
    const uid_t self = ::geteuid();
    if (st.st_uid != self && st.st_uid != 0) {
        return refuse(QStringLiteral("%1 belongs to user %2, not to this service's user (%3) "
                                     "or root: refused")
                          .arg(path)
                          .arg(st.st_uid)
                          .arg(self));
    }
    const QString folder = QFileInfo(path).absolutePath();
    struct stat dir {
    };
    if (::stat(QFile::encodeName(folder).constData(), &dir) != 0)
        return refuse(QStringLiteral("cannot read %1: %2").arg(folder, usersErrnoText()));
    // Reading by others is fine here, writing is not: 0755 & 022 is 0, 0775 & 022 is 020. The
    // owner is checked as well, because an owner can change the mode at will.
    if ((dir.st_mode & 022) != 0 || (dir.st_uid != self && dir.st_uid != 0)) {
        return refuse(QStringLiteral("%1 is in %2, which others may write to: refused; keep "
                                     "it in a folder of root or the service's user, mode 755")
                          .arg(path, folder));
    }
    if (st.st_size > kMaxFileBytes)
        return refuse(QStringLiteral("%1 is too large for a users file").arg(path));
    QFile file;
    // AutoCloseHandle hands the descriptor to `file`, which closes it on leaving. If open() fails
    // the descriptor is still ours, so refuse() closes it.
    if (!file.open(fd, QIODevice::ReadOnly, QFile::AutoCloseHandle)) {
        return refuse(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    *text = file.read(kMaxFileBytes + 1);
    // No refuse() here: `file` owns the descriptor now, and it would be closed twice.
    if (file.error() != QFile::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return Opened::Refused;
    }
    return Opened::Ok;
}

} // namespace

QString roleName(Role role)
{
    return role == Role::Operator ? QStringLiteral("operator") : QStringLiteral("viewer");
}

// Exact and case-sensitive: "Operator" gives std::nullopt. The words must match those of
// roleName(), or a file written by toText() would not load again.
std::optional<Role> roleFromName(QStringView name)
{
    if (name == u"operator") return Role::Operator;
    if (name == u"viewer") return Role::Viewer;
    return std::nullopt;
}

// The same rule guards the command line, the panel's edits and the file's parsing, so a name
// accepted at one place is accepted at the others.
bool isValidName(QStringView name)
{
    if (name.isEmpty() || name.size() > kMaxNameLength) return false;
    if (name.front() == u'.' || name.front() == u'-') return false;
    for (const QChar c : name) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

// The result carries algorithm, limits and a random salt in its text, so the same password hashed
// twice gives two different texts. Empty means failure, and callers must check for it before
// storing.
QByteArray hashPassword(QByteArrayView password)
{
    ensureSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), size_t(password.size()), kPasswordOpsLimit,
                              kPasswordMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {}; // out of memory
    return QByteArray(out);
}

// A fingerprint of what an account may do and how it signs in: it changes with kind, role or hash.
// Even setting the same password again changes it, as the salt is new.
quint64 accountStamp(const Account &account)
{
    ensureSodium();
    // For an operator this is "u:operator:" and the hash. The name is left out, so stamps are to
    // be compared between accounts of the same name.
    const QByteArray material = (account.isToken ? QByteArray("t:") : QByteArray("u:")) +
                                roleName(account.role).toLatin1() + ':' + account.hash;
    unsigned char digest[crypto_generichash_BYTES_MIN];
    crypto_generichash(digest, sizeof digest,
                       reinterpret_cast<const unsigned char *>(material.constData()),
                       size_t(material.size()), nullptr, 0);
    // The first 8 bytes of the digest, most significant first.
    quint64 stamp = 0;
    for (int i = 0; i < 8; ++i)
        stamp = (stamp << 8) | digest[i];
    return stamp;
}

// Looks by name whatever the kind; nullptr when absent. The pointer holds until the list is
// changed.
const Account *UsersFile::find(QStringView name) const
{
    for (const Account &a : accounts) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// Replaces in place, keeping the line's position in the file, or appends. It replaces an account
// of the other kind too, so callers check the kind beforehand.
void UsersFile::put(const Account &account)
{
    for (Account &a : accounts) {
        if (a.name == account.name) {
            a = account;
            return;
        }
    }
    accounts.append(account);
}

// The kind must match as well as the name, so removing a user cannot take a token. False means
// nothing was changed.
bool UsersFile::remove(QStringView name, bool isToken)
{
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        if (accounts[i].name == name && accounts[i].isToken == isToken) {
            accounts.removeAt(i);
            return true;
        }
    }
    return false;
}

// Writes the file anew from the accounts, so comments and blank lines someone put in by hand are
// not carried over.
QByteArray UsersFile::toText() const
{
    QByteArray text("# quessa-bridge users and API tokens: kind, name, role, hash.\n"
                    "# Written by quessa-bridge --add-user / --add-token; keep it mode 600.\n");
    for (const Account &a : accounts) {
        text += a.isToken ? kTokenKind : kUserKind;
        text += ' ' + a.name.toLatin1() + ' ' + roleName(a.role).toLatin1() + ' ';
        // A token's hash is kept as raw bytes in memory and as hex in the file; a user's hash is
        // already text.
        text += a.isToken ? a.hash.toHex() : a.hash;
        text += '\n';
    }
    return text;
}

// All or nothing: the first bad line gives std::nullopt and *error with its number, so a damaged
// file does not load with some accounts quietly absent.
std::optional<UsersFile> parseUsersFile(const QByteArray &text, const QString &fileName,
                                        QString *error)
{
    UsersFile file;
    // Text ending in a line end gives one more, empty line, which is skipped below like a blank
    // one.
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QByteArray line = lines[n];
        if (line.endsWith('\r')) line.chop(1);
        auto fail = [&](const QString &what) {
            *error = QStringLiteral("%1 line %2: %3").arg(fileName).arg(n + 1).arg(what);
            return std::nullopt;
        };
        const QList<QByteArray> f = fieldsOf(line);
        if (f.isEmpty() || f[0].startsWith('#')) continue;
        if (f.size() != 4)
            return fail(QStringLiteral("expected kind, name, role and hash, found %1 fields")
                            .arg(f.size()));
        Account a;
        if (f[0] == kTokenKind)
            a.isToken = true;
        else if (f[0] != kUserKind)
            return fail(QStringLiteral("the kind must be user or token"));
        a.name = QString::fromLatin1(f[1]);
        if (!isValidName(a.name)) return fail(QStringLiteral("not a valid name"));
        // find(), put() and remove() stop at the first match, so names must be unique, across
        // users and tokens alike.
        if (file.find(a.name)) return fail(QStringLiteral("%1 is named twice").arg(a.name));
        const auto role = roleFromName(QString::fromLatin1(f[2]));
        if (!role) return fail(QStringLiteral("the role must be viewer or operator"));
        a.role = *role;
        if (a.isToken) {
            if (f[3].size() != 2 * kDigestBytes || !isHex(f[3]))
                return fail(QStringLiteral("a token's hash must be 64 hex digits"));
            // Decoded to raw bytes, so that verifyToken() can compare it directly with
            // tokenDigest().
            a.hash = QByteArray::fromHex(f[3]);
        } else {
            // Checked apart from the next test so that another kind of hash and a damaged Argon2id
            // one give different messages.
            if (!f[3].startsWith(crypto_pwhash_argon2id_STRPREFIX) ||
                f[3].size() >= qsizetype(crypto_pwhash_STRBYTES))
                return fail(QStringLiteral("a user's hash must be an Argon2id hash"));
            if (!isWholeArgon2idHash(f[3]))
                return fail(QStringLiteral("the Argon2id hash is cut off or damaged"));
            a.hash = f[3];
        }
        file.accounts.append(a);
    }
    return file;
}

// A missing file is an empty list and not an error; std::nullopt is kept for a file that was
// refused or does not parse.
std::optional<UsersFile> loadUsersFile(const QString &path, QString *error)
{
    QByteArray text;
    switch (openUsersFile(path, &text, error)) {
    case Opened::Missing:
        return UsersFile{};
    case Opened::Refused:
        return std::nullopt;
    case Opened::Ok:
        break;
    }
    return parseUsersFile(text, path, error);
}

// Comparing device and inode notices a file put in another's place, even with equal size and
// times; the times to the nanosecond notice an edit in place.
bool UserStore::FileId::operator==(const FileId &o) const
{
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

// Reads nothing yet: the accounts come with load() or reloadIfChanged().
UserStore::UserStore(QString path) : m_path(std::move(path)) {}

UserStore::FileId UserStore::fileId(const QString &path)
{
    FileId id;
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
        id.ctime = st.st_ctim; // a chmod changes it too
    }
    return id;
}

// The caller holds m_mutex. Whatever the outcome, m_file, m_loaded and m_refused are set together,
// so they describe the same attempt.
bool UserStore::loadLocked(QString *error)
{
    // Noted before reading: a change during the read shows as a change at the next check.
    m_loaded = fileId(m_path);
    auto file = loadUsersFile(m_path, error);
    // A refused file leaves no accounts, not the former ones, so nobody signs in on data that
    // could not be checked.
    m_file = file ? *file : UsersFile{};
    m_refused = !file.has_value();
    return file.has_value();
}

bool UserStore::load(QString *error)
{
    QMutexLocker lock(&m_mutex);
    return loadLocked(error);
}

// Returns with `changed` unset when the file looks as it did at the last attempt, so a refused
// file is not read again until it changes.
UserStore::Reload UserStore::reloadIfChanged()
{
    QMutexLocker lock(&m_mutex);
    Reload r;
    if (fileId(m_path) == m_loaded) return r;
    r.changed = true;
    // Copied before loading, since loadLocked() overwrites m_file and the comparison below needs
    // the former accounts.
    const UsersFile before = m_file;
    r.ok = loadLocked(&r.error);
    // Collects names that are gone or whose stamp differs, such as after a new password or role.
    // If the reload was refused m_file is empty, so every former account is listed. New accounts
    // are not.
    for (const Account &old : before.accounts) {
        const Account *now = m_file.find(old.name);
        if (!now || accountStamp(*now) != accountStamp(old)) r.ended.append(old.name);
    }
    return r;
}

const QByteArray &UserStore::dummyHash() const
{
    // Made on first need and once, even with several threads arriving together, because hashing is
    // slow by design. The random token it is made from is not kept.
    std::call_once(m_dummyOnce, [this] { m_dummyHash = hashPassword(randomToken()); });
    return m_dummyHash;
}

std::optional<Principal> UserStore::verifyPassword(QStringView name, QByteArrayView password) const
{
    // A copy, so that the mutex is free during the slow hash check and a reload meanwhile cannot
    // pull the account away.
    std::optional<Account> account;
    {
        QMutexLocker lock(&m_mutex);
        const Account *a = m_file.find(name);
        if (a && !a->isToken) account = *a;
    }
    // For an unknown name, or a token's, a hash is checked all the same, so the time taken does
    // not tell whether the user exists.
    const QByteArray &hash = account ? account->hash : dummyHash();
    // Limits how many checks run at once, as each needs the memory set by kPasswordMemLimit. The
    // mutex is not held while waiting here, so other calls go on.
    m_verifications.acquire();
    // An empty view may have no data at all; the library wants a valid pointer whatever the length.
    const char *const text = password.isEmpty() ? "" : password.data();
    const bool ok = crypto_pwhash_str_verify(hash.constData(), text, size_t(password.size())) == 0;
    m_verifications.release();
    // Both are needed: a match against the dummy hash without an account must not let anyone in.
    if (!ok || !account) return std::nullopt;
    return Principal{account->name, account->role, false, accountStamp(*account)};
}

std::optional<Principal> UserStore::verifyToken(QByteArrayView token) const
{
    // Text that does not have a token's form is turned away before any hashing or locking.
    if (!isTokenText(token)) return std::nullopt;
    const QByteArray digest = tokenDigest(token);
    QMutexLocker lock(&m_mutex);
    const Account *match = nullptr;
    // Goes through the whole list without stopping at a match, and compares in constant time, so
    // the duration does not hint at which token matched or how nearly.
    for (const Account &a : m_file.accounts) {
        if (a.isToken && equalConstantTime(a.hash, digest)) match = &a;
    }
    if (!match) return std::nullopt;
    // Built while the mutex is still held, because `match` points into m_file.
    return Principal{match->name, match->role, true, accountStamp(*match)};
}

// The account as it stands now, user or token. The stamp is computed afresh, so it differs from
// one handed out before a change of role or hash.
std::optional<Principal> UserStore::current(QStringView name) const
{
    QMutexLocker lock(&m_mutex);
    const Account *a = m_file.find(name);
    if (!a) return std::nullopt;
    return Principal{a->name, a->role, a->isToken, accountStamp(*a)};
}

bool UserStore::refused() const
{
    QMutexLocker lock(&m_mutex);
    return m_refused;
}

// Tells a missing or empty file from a refused one. Both leave no accounts in m_file, so the list
// alone would make a damaged file look like one that was never filled.
bool UserStore::openWithoutAccounts() const
{
    QMutexLocker lock(&m_mutex);
    return !m_refused && m_file.accounts.isEmpty();
}

// Counts the accounts last loaded, so it is 0 after a refused load; tokenCount() behaves the same.
int UserStore::userCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(std::count_if(m_file.accounts.cbegin(), m_file.accounts.cend(),
                             [](const Account &a) { return !a.isToken; }));
}

int UserStore::tokenCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(std::count_if(m_file.accounts.cbegin(), m_file.accounts.cend(),
                             [](const Account &a) { return a.isToken; }));
}

} // namespace auth
