// Random tokens and digests through libsodium; private files through POSIX calls, because
// the mode, the owner and the rename must be exactly what we ask for.
#include "Secrets.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace auth
{
namespace
{

// Makes, recognises, digests and compares tokens, and writes, checks and reads the files that hold
// secrets. A token leaves randomToken() as text; isTokenText() screens what a client sends back
// before tokenDigest() turns it into the bytes that SessionStore uses as its key. The file
// functions share no state: they report failure by their result and a line in error, which must
// not be null. Where that line comes from errnoText(), it has to be built before another call can
// change errno.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// write() may take fewer bytes than offered, so done carries the offset on: if 60 of 100 bytes are
// taken, the next call offers the 40 that start at offset 60. On false, errno still holds the
// cause for the caller's message.
bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0) {
            // A signal that came before any byte was written is no failure; the same stretch is
            // offered again.
            if (errno == EINTR) continue;
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

void ensureSodium()
{
    static std::once_flag once;
    // Threads that arrive during the first call wait here until it has finished, so none goes on
    // with a half-initialised library.
    std::call_once(once, [] {
        // A result of 1 means the library was set up already, so only a negative one is a failure;
        // no token can be made without it, hence the abort.
        if (sodium_init() < 0) {
            std::fputs("quessa-bridge: libsodium could not be initialised\n", stderr);
            std::abort();
        }
    });
}

QByteArray randomToken()
{
    ensureSodium();
    unsigned char bytes[kTokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    // 32 bytes make 44 base64 characters, the last of them one "="; without it 43 remain, which is
    // kTokenTextLength. The three constants must change together with the encoding.
    const QByteArray text =
        QByteArray(reinterpret_cast<const char *>(bytes), kTokenBytes)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // A plain memset of a dying array could be optimised away; this call is not.
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

bool isTokenText(QByteArrayView text)
{
    // Passing says nothing about whether the token was ever issued, only that it is worth hashing
    // and looking up.
    if (text.size() != kTokenTextLength) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

QByteArray tokenDigest(QByteArrayView token)
{
    ensureSodium();
    // The hash fills all 32 bytes, so they need no clearing first. The length is an input to
    // BLAKE2b, so another kDigestBytes would give wholly different digests, not longer or shorter
    // ones.
    QByteArray digest(kDigestBytes, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(digest.data()), size_t(digest.size()),
                       reinterpret_cast<const unsigned char *>(token.data()), size_t(token.size()),
                       nullptr, 0);
    return digest;
}

bool equalConstantTime(QByteArrayView a, QByteArrayView b)
{
    ensureSodium();
    if (a.size() != b.size()) return false;
    // Empty views may carry null pointers, so they are answered before the comparison.
    if (a.isEmpty()) return true;
    return sodium_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t mode, QString *error)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. For "web-key.pem" the pattern is ".web-key.pem.XXXXXX"; mkstemp() writes the real
    // name over the X's in temp, which the later calls use.
    QByteArray temp = QFile::encodeName(folder + QStringLiteral("/.") + info.fileName() +
                                        QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(temp.data()); // made with mode 0600, so never briefly open to all
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        return false;
    }
    // For failures while fd is open. The message is built first, as close() and unlink() may
    // change errno; once close() has been called the steps below clean up by themselves, so fd is
    // not closed twice.
    auto fail = [&](const QString &what) {
        *error = QStringLiteral("cannot write %1: %2: %3").arg(path, what, errnoText());
        ::close(fd);
        ::unlink(temp.constData());
        return false;
    };
    // fchmod() ignores the umask, and it runs before the rename, so path never shows the new data
    // under another mode.
    if (::fchmod(fd, mode) != 0) return fail(QStringLiteral("chmod"));
    struct stat owner {
    };
    // The existing file's owner is tried first and the folder's only when that stat fails; if both
    // fail, the file stays with the writer.
    if (::geteuid() == 0 && (::stat(QFile::encodeName(path).constData(), &owner) == 0 ||
                             ::stat(QFile::encodeName(folder).constData(), &owner) == 0)) {
        if (::fchown(fd, owner.st_uid, owner.st_gid) != 0) return fail(QStringLiteral("chown"));
    }
    // The data must reach the disk before the rename does, or a power cut could leave path naming
    // an incomplete file.
    if (!writeAll(fd, data) || ::fsync(fd) != 0) return fail(QStringLiteral("write"));
    if (::close(fd) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        ::unlink(temp.constData());
        return false;
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        ::unlink(temp.constData());
        return false;
    }
    // The rename itself lasts once the folder is on disk.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    // The new file is already in place here, so a folder that cannot be opened or synced does not
    // turn the result into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

PrivateFile checkPrivateFile(const QString &path, QString *error)
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        // Missing leaves error untouched, so a caller that treats it as a failure words its own
        // line, as loadPair() does.
        if (errno == ENOENT) return PrivateFile::Missing;
        *error = QStringLiteral("cannot read %1: %2").arg(path, errnoText());
        return PrivateFile::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return PrivateFile::Refused;
    }
    // The mask covers all group and other bits: 0640 leaves 040 and is refused, while 0600 and
    // 0400 leave 0 and pass.
    if ((st.st_mode & 077) != 0) {
        *error = QStringLiteral("%1 may be read or written by others (mode %2): "
                                "refused; chmod 600 %1")
                     .arg(path)
                     .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return PrivateFile::Refused;
    }
    return PrivateFile::Ok;
}

bool readWholeFile(const QString &path, QByteArray *data, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *data = file.readAll();
    // readAll() returns whatever it got, so only the file's error state tells an empty file from a
    // failed read.
    if (file.error() != QFile::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace auth
