// Random tokens, their digests, comparisons that take no shortcut, and the private files that
// hold hashes and keys (written whole or not at all, mode 0600, refused when others may read).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <sys/types.h>

namespace auth
{

// Session tokens, CSRF tokens and API tokens: 256 random bits as unpadded base64url text.
constexpr int kTokenBytes = 32;
constexpr qsizetype kTokenTextLength = 43;
constexpr int kDigestBytes = 32;

// libsodium set up once per process; every function here calls it, so callers need not.
void ensureSodium();

QByteArray randomToken();
// Whether text has the shape of randomToken()'s output: the length and the base64url alphabet.
bool isTokenText(QByteArrayView text);

// BLAKE2b-256 of a token. A fast unkeyed hash is enough here: the token is 256 random bits,
// so its digest can neither be reversed nor searched, and a slow hash would only cost every
// request that carries a token.
QByteArray tokenDigest(QByteArrayView token);

// Equal sizes and equal bytes, in a time that depends on the size only (the size is no secret).
bool equalConstantTime(QByteArrayView a, QByteArrayView b);

// Writes data to a temporary file beside path and renames it over path, so a reader sees the
// old file or the new one, never a part. The new file has the given mode and keeps the owner of
// the file it replaces (for a new file: the folder's owner) when the writer may give it away
// (root), so that "sudo quessa-bridge --add-user" leaves the file readable by the service.
bool writeFileAtomically(const QString &path, const QByteArray &data, mode_t mode, QString *error);

enum class PrivateFile { Ok, Missing, Refused };
// Whether path is a regular file that its owner alone may read and write; otherwise one
// line in error naming the file and what to do about it.
PrivateFile checkPrivateFile(const QString &path, QString *error);

// The whole of a file, or nothing with one line in error.
bool readWholeFile(const QString &path, QByteArray *data, QString *error);

} // namespace auth
