// The certificate made and checked through OpenSSL's C API.
#include "TlsIdentity.h"

#include "Secrets.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <memory>

namespace auth
{
namespace
{

// Loads, makes and renews the certificate and key that the web panel serves. ensureSelfSigned()
// first tries the pair on disk through loadPair() and turns to makeCertificate() and two atomic
// writes when the pair is absent, unusable or near its end; loadOwnIdentity() stops at loadPair()
// and writes nothing. The smart pointer aliases free most OpenSSL objects here, while the helpers
// that hand objects to a certificate or a list manage raw pointers by hand. A result without a
// value comes with one line in error.
template <auto Free> struct Deleter {
    // The free function is a template argument, so the deleter holds no state, and unique_ptr does
    // not call it for null.
    template <typename T> void operator()(T *p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer; QByteArray copies the bytes, so the text
    // outlives the BIO.
    return QByteArray(data, qsizetype(n));
}

Cert certFromPem(const QByteArray &pem)
{
    // The BIO reads pem in place without a copy, so pem must outlive it, as it does here.
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key keyFromPem(const QByteArray &pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // The reader accepts the key types OpenSSL knows, so a user's own key need not be an elliptic
    // curve one. Text without a key gives null, which callers test.
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

QString fingerprintOf(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // n comes back as 32 for SHA-256, which makes 64 hex digits and 31 colons, 95 characters in
    // all.
    X509_digest(cert, EVP_sha256(), md, &n);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), int(n)).toHex(':'))
        .toUpper();
}

bool isDnsName(const QString &name)
{
    // 253 characters is the longest a domain name can be in text. What passes is plain ASCII, so
    // toLatin1() in makeCertificate() loses nothing and the result fits an IA5 string.
    if (name.isEmpty() || name.size() > 253) return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
              u == '-' || u == '.'))
            return false;
    }
    return true;
}

bool addName(GENERAL_NAMES *names, int type, const QByteArray &bytes)
{
    GENERAL_NAME *g = GENERAL_NAME_new();
    ASN1_STRING *s =
        ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    // Until the value is set, both objects belong to this function; the free functions accept
    // null, so it does not matter which step failed.
    if (!g || !s || !ASN1_STRING_set(s, bytes.constData(), int(bytes.size()))) {
        GENERAL_NAME_free(g);
        ASN1_STRING_free(s);
        return false;
    }
    // g takes s over without a copy, and the list takes g over once it is pushed. Freeing either
    // here would free it twice when names goes.
    GENERAL_NAME_set0_value(g, type, s);
    return sk_GENERAL_NAME_push(names, g) > 0;
}

bool addExtension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject, since it signs itself. The subject is
    // also where the "hash" key identifier finds the public key.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext() stores a copy, so ext is freed whether or not it was added.
    X509_EXTENSION_free(ext);
    return ok;
}

// A new self-signed certificate for names, valid from a day before now (a clock a little
// behind the browser's) for kCertificateDays.
bool makeCertificate(const SubjectNames &subject, const QDateTime &now, QByteArray *certPem,
                     QByteArray *keyPem, QString *error)
{
    // Each call makes a new key, so a renewed certificate also has a new fingerprint, and a
    // browser that trusted the old one will ask again.
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    Names names(GENERAL_NAMES_new());
    if (!key || !cert || !names) {
        *error = QStringLiteral("cannot make a key for the web panel's certificate");
        return false;
    }
    // The version field counts from 0, so 2 means version 3, the one that may carry extensions.
    // From here ok gathers the results: after a failure the later steps that depend on it are
    // skipped, and one check near the end reports it.
    bool ok = X509_set_version(cert.get(), 2) == 1;
    // Certificates made for the same host share an issuer name, so the random serial is what tells
    // a renewed one from the last.
    unsigned char serial[16];
    ok = ok && RAND_bytes(serial, sizeof serial) == 1;
    serial[0] &= 0x7f; // a positive number
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Writes straight into the certificate's own serial field; bn is only a carrier and is freed
    // on either outcome.
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    time_t t = time_t(now.toSecsSinceEpoch());
    // The offsets are whole days counted from t, so the validity follows the now argument and not
    // the system clock.
    ok = ok && X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, &t) &&
         X509_time_adj_ex(X509_getm_notAfter(cert.get()), kCertificateDays, 0, &t);
    // Must come before the extensions, because the subject key identifier is a hash of this key.
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;

    const QString host =
        subject.dnsNames.isEmpty() ? QStringLiteral("localhost") : subject.dnsNames.constFirst();
    // This is the certificate's own name object, not a copy: entries added to it land in the
    // certificate, and it must not be freed. The issuer is copied from it last, when both entries
    // are in.
    X509_NAME *name = X509_get_subject_name(cert.get());
    // A common name may have at most 64 characters and OpenSSL refuses longer ones. The prefix
    // takes 14, which leaves 50 for the host; the full name still goes into the alternative names
    // below.
    const QByteArray cn = ("quessa-bridge " + host).left(64).toUtf8();
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>("Quessa"), -1, -1, 0) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1,
                                    0) &&
         X509_set_issuer_name(cert.get(), name) == 1;

    QStringList seen;
    for (const QString &dns : subject.dnsNames) {
        // A name that does not fit is left out without failing the whole certificate: a host
        // called "my_box" still gets one, for its other names. Case is ignored because DNS ignores
        // it.
        if (!isDnsName(dns) || seen.contains(dns, Qt::CaseInsensitive)) continue;
        seen.append(dns);
        ok = ok && addName(names.get(), GEN_DNS, dns.toLatin1());
    }
    for (const QString &address : subject.addresses) {
        // 16 bytes are room for an IPv6 address; an IPv4 one fills the first 4.
        unsigned char raw[16];
        const QByteArray text = address.toLatin1();
        QByteArray bytes;
        if (::inet_pton(AF_INET, text.constData(), raw) == 1)
            bytes = QByteArray(reinterpret_cast<const char *>(raw), 4);
        else if (::inet_pton(AF_INET6, text.constData(), raw) == 1)
            bytes = QByteArray(reinterpret_cast<const char *>(raw), 16);
        // Duplicates are found by the bytes and not the text, so two spellings of one IPv6 address
        // count once; the IPv4 loopback is remembered as "7f000001". Text that parses as neither
        // kind leaves bytes empty and is skipped.
        if (bytes.isEmpty() || seen.contains(QString::fromLatin1(bytes.toHex()))) continue;
        seen.append(QString::fromLatin1(bytes.toHex()));
        ok = ok && addName(names.get(), GEN_IPADD, bytes);
    }
    // The certificate may serve TLS but not sign others. digitalSignature is enough, as an ECDSA
    // key only signs the handshake. The alternative names go in as the list built above, not as a
    // config string, so no name is parsed as syntax.
    ok = ok && addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
         X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) ==
             1;
    // The signature covers everything set so far, so this must stay the last change to the
    // certificate. The call returns the signature's length, hence the test for more than 0.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;

    Bio certOut(BIO_new(BIO_s_mem()));
    Bio keyOut(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written without a passphrase and a restart can read it
    // unattended; its file mode is what guards it.
    ok = ok && PEM_write_bio_X509(certOut.get(), cert.get()) == 1 &&
         PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
             1;
    // certPem and keyPem are assigned only after this check, so a failure leaves the caller's
    // values as they were.
    if (!ok) {
        *error = QStringLiteral("cannot make the web panel's certificate");
        return false;
    }
    *certPem = bioText(certOut.get());
    *keyPem = bioText(keyOut.get());
    return true;
}

// Certificate and key from their files, checked to belong together; the key's file must be
// private.
std::optional<TlsIdentity> loadPair(const QString &certPath, const QString &keyPath, QString *error)
{
    TlsIdentity id;
    id.certificatePath = certPath;
    id.keyPath = keyPath;
    // Comes before any reading, so a key with too open a mode is not loaded at all. A refusal has
    // already filled error; a missing file has not, so that case writes its own line.
    switch (checkPrivateFile(keyPath, error)) {
    case PrivateFile::Missing:
        *error = QStringLiteral("cannot read %1: no such file").arg(keyPath);
        return std::nullopt;
    case PrivateFile::Refused:
        return std::nullopt;
    case PrivateFile::Ok:
        break;
    }
    if (!readWholeFile(certPath, &id.certificatePem, error) ||
        !readWholeFile(keyPath, &id.privateKeyPem, error))
        return std::nullopt;
    // Only the first certificate in the file is parsed, matched with the key and fingerprinted.
    // The rest of a chain stays in certificatePem untouched.
    const Cert cert = certFromPem(id.certificatePem);
    if (!cert) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(certPath);
        return std::nullopt;
    }
    const Key key = keyFromPem(id.privateKeyPem);
    if (!key) {
        *error =
            QStringLiteral("%1 holds no PEM private key (or one with a passphrase)").arg(keyPath);
        return std::nullopt;
    }
    // Compares the certificate's public key with the one belonging to the private key; anything
    // but 1 counts as a mismatch.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        *error = QStringLiteral("the key %1 does not belong to the certificate %2")
                     .arg(keyPath, certPath);
        return std::nullopt;
    }
    id.fingerprint = fingerprintOf(cert.get());
    return id;
}

} // namespace

QString defaultStateDirectory()
{
    // "/a:/b" gives "/a"; an unset variable gives an empty string and so the default.
    const QString fromSystemd = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    return fromSystemd.isEmpty() ? QString::fromLatin1(kDefaultStateDirectory) : fromSystemd;
}

SubjectNames localSubjectNames()
{
    SubjectNames names;
    // The zeroed array and the size less one keep a final NUL even when the host name is cut to
    // fit, which gethostname() does not promise.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        const QString h = QString::fromLatin1(host);
        names.dnsNames.append(h);
        // "panel" gives "panel" and "panel.local", while "panel.lan" already has a domain and
        // stays alone. The host name goes first because makeCertificate() takes the first entry
        // for the common name.
        if (!h.contains(u'.')) names.dnsNames.append(h + QStringLiteral(".local"));
    }
    names.dnsNames.append(QStringLiteral("localhost"));
    // Entered up front, so the certificate covers loopback even when the interfaces cannot be
    // listed.
    names.addresses = {QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs *i = list; i; i = i->ifa_next) {
            // An interface without an address has a null ifa_addr, which must be tested before its
            // family is read.
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const int family = i->ifa_addr->sa_family;
            if (family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr,
                            text, sizeof text);
            } else if (family == AF_INET6) {
                const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
                if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue; // no browser uses these
                ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
            } else {
                // Other families, such as the link-layer entries on Linux, hold no IP address.
                continue;
            }
            const QString address = QString::fromLatin1(text);
            // The loopback interface reports addresses that are in the list already, and two
            // interfaces may share one.
            if (!names.addresses.contains(address)) names.addresses.append(address);
        }
        ::freeifaddrs(list);
    }
    return names;
}

std::optional<TlsIdentity> ensureSelfSigned(const QString &stateDir, const SubjectNames &names,
                                            QString *error, const QDateTime &now)
{
    const QString certPath = QDir(stateDir).filePath(QLatin1String(kCertificateFile));
    const QString keyPath = QDir(stateDir).filePath(QLatin1String(kKeyFile));
    const bool haveCert = QFile::exists(certPath);
    const bool haveKey = QFile::exists(keyPath);
    QString renewedBecause;
    if (haveCert && haveKey) {
        // loadPair() checks this too, but its failures lead to a renewal below. A key that others
        // may read must stop the start with an error instead of being quietly replaced, so it is
        // tested here first.
        if (checkPrivateFile(keyPath, error) != PrivateFile::Ok) return std::nullopt;
        QString why;
        // The reason goes into why and not error: an unreadable or mismatched pair is cause to
        // make a new one, not a failure of this call.
        if (auto id = loadPair(certPath, keyPath, &why)) {
            // Not null, since loadPair() has just parsed the same bytes.
            const Cert cert = certFromPem(id->certificatePem);
            time_t renewAt = time_t(now.addDays(kRenewDaysBefore).toSecsSinceEpoch());
            // The result is positive only when the end lies after renewAt: 40 days left keeps the
            // pair, 20 days left renews it. An end date that cannot be read gives 0 and renews it
            // too.
            if (X509_cmp_time(X509_get0_notAfter(cert.get()), &renewAt) > 0) return id;
            why = QStringLiteral("the certificate %1 ends within %2 days")
                      .arg(certPath)
                      .arg(kRenewDaysBefore);
        }
        renewedBecause = why;
    } else if (haveCert || haveKey) {
        // Names the file that was found first, then the absent one. When neither exists
        // renewedBecause stays empty, which marks a first start and not a renewal.
        renewedBecause = QStringLiteral("%1 was there without %2")
                             .arg(haveCert ? certPath : keyPath, haveCert ? keyPath : certPath);
    }
    // Also succeeds when the folder exists already.
    if (!QDir().mkpath(stateDir)) {
        *error = QStringLiteral("cannot make the folder %1").arg(stateDir);
        return std::nullopt;
    }
    TlsIdentity id;
    id.certificatePath = certPath;
    id.keyPath = keyPath;
    id.generated = true;
    id.renewedBecause = renewedBecause;
    if (!makeCertificate(names, now, &id.certificatePem, &id.privateKeyPem, error))
        return std::nullopt;
    // Two files cannot change at once; a start after a write cut short finds no pair and makes
    // a new one.
    if (!writeFileAtomically(keyPath, id.privateKeyPem, 0600, error) ||
        !writeFileAtomically(certPath, id.certificatePem, 0644, error))
        return std::nullopt;
    // Taken from the same PEM text that was written, so the next start's loadPair() arrives at the
    // same fingerprint.
    id.fingerprint = fingerprintOf(certFromPem(id.certificatePem).get());
    return id;
}

std::optional<TlsIdentity> loadOwnIdentity(const QString &certificatePath, const QString &keyPath,
                                           QString *error)
{
    // generated stays false and renewedBecause empty, because the user's own files are only read.
    return loadPair(certificatePath, keyPath, error);
}

} // namespace auth
