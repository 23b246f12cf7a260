// The web panel's TLS identity: with "tls = auto" a self-signed certificate and key made at the
// first start under the service's state folder and reused afterwards; otherwise the user's own
// certificate and key, checked before use. Either way the SHA-256 fingerprint for the start-up
// line, so a person can compare it with what the browser shows.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace auth
{

inline constexpr char kDefaultStateDirectory[] = "/var/lib/quessa";
inline constexpr char kCertificateFile[] = "web-certificate.pem";
inline constexpr char kKeyFile[] = "web-key.pem";
// At most 825 days: the longest a phone's browser accepts for a server certificate, even one
// the user trusted by hand. A certificate with less than 30 days left is made anew at start.
constexpr int kCertificateDays = 825;
constexpr int kRenewDaysBefore = 30;

struct TlsIdentity {
    QByteArray certificatePem;
    QByteArray privateKeyPem;
    QString fingerprint; // SHA-256 of the certificate's DER form, "AB:CD:..."
    QString certificatePath;
    QString keyPath;
    bool generated = false; // made at this call
    QString renewedBecause; // when an old pair was replaced: why, for the log
};

// systemd's StateDirectory= ($STATE_DIRECTORY, its first entry), else /var/lib/quessa.
QString defaultStateDirectory();

struct SubjectNames {
    QStringList dnsNames;
    QStringList addresses;
};
// The names a browser on the LAN may use for this host: its host name, that name in .local,
// localhost, and the addresses of every interface that is up, loopback included.
SubjectNames localSubjectNames();

// The certificate and key under stateDir, made (ECDSA P-256, SHA-256, names as subject
// alternative names) when missing, near their end, or not a pair (a write cut short). The key is
// written mode 0600; a key file others may read is refused, as the key may be known.
std::optional<TlsIdentity> ensureSelfSigned(const QString &stateDir, const SubjectNames &names,
                                            QString *error,
                                            const QDateTime &now = QDateTime::currentDateTimeUtc());

// The user's own certificate (a chain in PEM, the server's first) and key: the key refused when
// others may read it or when it does not match the certificate, each with one line in error.
std::optional<TlsIdentity> loadOwnIdentity(const QString &certificatePath, const QString &keyPath,
                                           QString *error);

} // namespace auth
