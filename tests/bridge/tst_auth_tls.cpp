// The web panel's TLS identity: the generated certificate verifies against itself for every name
// and address it was made for (OpenSSL's API and the openssl program), is reused, renewed near
// its end, and the user's own pair is refused when the key is exposed or belongs elsewhere.
#include "Secrets.h"
#include "TlsIdentity.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

using namespace auth;

namespace
{

// Seven of these nine entries are usable: three DNS names and four addresses. "bad,name" and "not
// an address" are there to be dropped. generatedCertificate counts the seven, so a change here
// must be matched there.
const SubjectNames kNames{{QStringLiteral("relaypi"), QStringLiteral("relaypi.local"),
                           QStringLiteral("bad,name"), QStringLiteral("localhost")},
                          {QStringLiteral("127.0.0.1"), QStringLiteral("::1"),
                           QStringLiteral("192.168.1.20"), QStringLiteral("fd00::20"),
                           QStringLiteral("not an address")}};

// Gives null when the text holds no readable certificate; otherwise the caller owns the result and
// must X509_free it.
X509 *certOf(const QByteArray &pem)
{
    // The BIO reads the caller's bytes in place without copying them, so pem has to outlive it; it
    // does, as the BIO is freed before the return.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// X509_V_OK when cert, trusted as itself, verifies for the host name or IP address.
int verifyFor(const QByteArray &pem, const QString &name)
{
    X509 *cert = certOf(pem);
    X509_STORE *store = X509_STORE_new();
    // The store takes a reference of its own, which is why cert is still freed separately at the
    // end. Being in the store makes the self-signed certificate its own trust anchor.
    X509_STORE_add_cert(store, cert);
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray n = name.toLatin1();
    if (n.contains(':') || (n.front() >= '0' && n.front() <= '9'))
        X509_VERIFY_PARAM_set1_ip_asc(param, n.constData());
    else
        X509_VERIFY_PARAM_set1_host(param, n.constData(), size_t(n.size()));
    // Only 1 means verified. The reason for a failure lives in ctx, so it is read before ctx is
    // freed.
    const int ok = X509_verify_cert(ctx);
    const int result = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
    return result;
}

// Runs the program found on the PATH and returns its standard output followed by its standard
// error, so a failed comparison shows what the program complained about. The exit code is not part
// of the result; callers compare the text.
QByteArray openssl(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000)) return "openssl did not finish";
    return p.readAllStandardOutput() + p.readAllStandardError();
}

mode_t modeOf(const QString &path)
{
    struct stat st {
    };
    ::stat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
    // 0600.
    return st.st_mode & 07777;
}

// A fresh unencrypted key on the same curve as the generated certificate's, so a pair made with it
// is wrong by the key's value alone, not by its type.
QByteArray otherKeyPem()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    // data points into memory the BIO owns, so the bytes are copied into pem before the BIO is
    // freed.
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, n);
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// A failure here marks the running test as failed but returns only from this helper; the test
// itself goes on to its next line.
void put(const QString &path, const QByteArray &data, mode_t mode)
{
    QString error;
    QVERIFY2(writeFileAtomically(path, data, mode, &error), qPrintable(error));
}

} // namespace

class tst_auth_tls : public QObject
{
    Q_OBJECT

  private slots:
    void generatedVerifiesForItsNames_data();
    void generatedVerifiesForItsNames();
    void generatedCertificate();
    void reusedThenRenewed();
    void stateFolderProblems();
    void ownPair();
    void localNames();

  private:
    // Shared by all the tests and removed with this object. Each test works in subfolders of its
    // own, so a pair left by one is not found by another.
    QTemporaryDir m_dir;
};

// The "bad" row guards against "bad,name" being pasted into a comma-separated list of names, where
// it would turn into an entry for "bad".
void tst_auth_tls::generatedVerifiesForItsNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    QTest::newRow("host") << "relaypi" << true;
    QTest::newRow("host.local") << "relaypi.local" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << true;
    QTest::newRow("IPv6 loopback") << "::1" << true;
    QTest::newRow("LAN address") << "192.168.1.20" << true;
    QTest::newRow("LAN IPv6") << "fd00::20" << true;
    QTest::newRow("another host") << "otherpi.local" << false;
    QTest::newRow("another address") << "192.168.1.21" << false;
    QTest::newRow("a name split by the comma") << "bad" << false;
}

void tst_auth_tls::generatedVerifiesForItsNames()
{
    QFETCH(QString, name);
    QFETCH(bool, ok);
    QString error;
    // Every row uses the same folder and the same names, so the first row to run makes the pair
    // and the later ones can reuse it.
    const auto id = ensureSelfSigned(m_dir.filePath(QStringLiteral("names")), kNames, &error);
    QVERIFY2(id, qPrintable(error));
    const int result = verifyFor(id->certificatePem, name);
    QVERIFY2((result == X509_V_OK) == ok, X509_verify_cert_error_string(result));
}

void tst_auth_tls::generatedCertificate()
{
    // Neither level of this path exists yet, so the call also has to create the parent folder.
    const QString state = m_dir.filePath(QStringLiteral("state/quessa"));
    QString error;
    const auto id = ensureSelfSigned(state, kNames, &error);
    QVERIFY2(id, qPrintable(error));
    QVERIFY(id->generated);
    // Empty because there was no earlier pair to replace; a reason is expected only when one was
    // there.
    QVERIFY(id->renewedBecause.isEmpty());
    QCOMPARE(id->keyPath, state + QStringLiteral("/web-key.pem"));
    QCOMPARE(modeOf(id->keyPath), mode_t(0600));
    QCOMPARE(modeOf(id->certificatePath), mode_t(0644));

    // The openssl program agrees: it verifies, and the fingerprint is the one we print.
    const QString cert = id->certificatePath;
    QCOMPARE(openssl({"verify", "-CAfile", cert, "-purpose", "sslserver", "-verify_hostname",
                      "relaypi.local", cert})
                 .trimmed(),
             cert.toUtf8() + ": OK");
    QCOMPARE(openssl({"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}).trimmed(),
             "sha256 Fingerprint=" + id->fingerprint.toLatin1());
    // SHA-256 gives 32 bytes, each written as two hex digits with a colon between neighbours: 32 *
    // 3 - 1 = 95 characters.
    QCOMPARE(id->fingerprint.size(), 32 * 3 - 1);

    X509 *x = certOf(id->certificatePem);
    QVERIFY(x);
    // Borrowed from x: valid only while x lives, and not to be freed here.
    EVP_PKEY *key = X509_get0_pubkey(x);
    QCOMPARE(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char group[32] = {};
    size_t len = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &len);
    QCOMPARE(QByteArray(group), QByteArray("prime256v1"));
    QCOMPARE(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    QVERIFY(X509_get_extended_key_usage(x) & XKU_SSL_SERVER);
    QVERIFY(!X509_check_ca(x));
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x));
    // ASN1_TIME_diff splits the span into whole days and leftover seconds. Only the days are
    // compared, as an upper bound with one day of slack.
    QVERIFY2(days <= kCertificateDays + 1, qPrintable(QString::number(days)));
    // The comma'd name and the text that is no address were left out, not written as fields.
    GENERAL_NAMES *sans =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    QCOMPARE(sk_GENERAL_NAME_num(sans), 7);
    GENERAL_NAMES_free(sans);
    X509_free(x);
}

void tst_auth_tls::reusedThenRenewed()
{
    const QString state = m_dir.filePath(QStringLiteral("reuse"));
    QString error;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto first = ensureSelfSigned(state, kNames, &error, now);
    QVERIFY2(first, qPrintable(error));
    // The clock is passed in, so no waiting is needed. Day 700 must still lie before the 30-day
    // renewal window, so this step relies on kCertificateDays being above about 730.
    const auto again = ensureSelfSigned(state, kNames, &error, now.addDays(700));
    QVERIFY2(again, qPrintable(error));
    QVERIFY(!again->generated);
    QCOMPARE(again->fingerprint, first->fingerprint);
    QCOMPARE(again->privateKeyPem, first->privateKeyPem);

    // Within 30 days of its end: made anew, saying why.
    const auto renewed =
        ensureSelfSigned(state, kNames, &error, now.addDays(kCertificateDays - 29));
    QVERIFY2(renewed, qPrintable(error));
    QVERIFY(renewed->generated);
    QVERIFY(renewed->fingerprint != first->fingerprint);
    // At the time passed in about 29 days were left, just inside the limit.
    QVERIFY2(renewed->renewedBecause.contains(QStringLiteral("ends within 30 days")),
             qPrintable(renewed->renewedBecause));
}

// The steps share one folder and build on each other. An exposed key yields an error and no
// identity, while a mismatched or incomplete pair is replaced and the reason reported.
void tst_auth_tls::stateFolderProblems()
{
    const QString state = m_dir.filePath(QStringLiteral("problems"));
    QString error;
    const auto first = ensureSelfSigned(state, kNames, &error);
    QVERIFY2(first, qPrintable(error));

    // A key others may read is refused: it may be known.
    QVERIFY(::chmod(QFile::encodeName(first->keyPath).constData(), 0644) == 0);
    QVERIFY(!ensureSelfSigned(state, kNames, &error));
    QCOMPARE(error, first->keyPath +
                        QStringLiteral(" may be read or written by others (mode 0644): refused; "
                                       "chmod 600 ") +
                        first->keyPath);
    QVERIFY(::chmod(QFile::encodeName(first->keyPath).constData(), 0600) == 0);

    // A key that is not the certificate's (a write cut short between the two): a new pair.
    put(first->keyPath, otherKeyPem(), 0600);
    auto id = ensureSelfSigned(state, kNames, &error);
    QVERIFY2(id, qPrintable(error));
    QVERIFY(id->generated);
    QVERIFY2(id->renewedBecause.contains(QStringLiteral("does not belong")),
             qPrintable(id->renewedBecause));
    // The replacement must be a working certificate, not merely a different one.
    QVERIFY(verifyFor(id->certificatePem, QStringLiteral("localhost")) == X509_V_OK);

    // Half a pair: a new pair.
    QVERIFY(QFile::remove(id->certificatePath));
    id = ensureSelfSigned(state, kNames, &error);
    QVERIFY2(id && id->generated, qPrintable(error));
    QVERIFY(id->renewedBecause.contains(QStringLiteral("was there without")));
}

// Each step spoils one thing and puts the rest right, so each error has a single cause. Keep that
// order when adding a case.
void tst_auth_tls::ownPair()
{
    // The user's own pair, made here like any other.
    QString error;
    const auto made = ensureSelfSigned(m_dir.filePath(QStringLiteral("made")), kNames, &error);
    QVERIFY2(made, qPrintable(error));
    const QString cert = m_dir.filePath(QStringLiteral("own/panel.crt"));
    const QString key = m_dir.filePath(QStringLiteral("own/panel.key"));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("own"))));
    put(cert, made->certificatePem, 0644);
    put(key, made->privateKeyPem, 0600);

    auto id = loadOwnIdentity(cert, key, &error);
    QVERIFY2(id, qPrintable(error));
    QCOMPARE(id->fingerprint, made->fingerprint);
    // The flag tells how this identity was obtained: it was loaded from files, even though
    // ensureSelfSigned once made them.
    QVERIFY(!id->generated);

    put(key, otherKeyPem(), 0600);
    QVERIFY(!loadOwnIdentity(cert, key, &error));
    QCOMPARE(error,
             QStringLiteral("the key %1 does not belong to the certificate %2").arg(key, cert));

    // The key matches again, so only the mode can be at fault; read access for the group is
    // already enough for a refusal.
    put(key, made->privateKeyPem, 0640);
    QVERIFY(!loadOwnIdentity(cert, key, &error));
    QVERIFY2(error.contains(QStringLiteral("(mode 0640): refused")), qPrintable(error));

    put(key, made->privateKeyPem, 0600);
    put(cert, "not a certificate", 0644);
    QVERIFY(!loadOwnIdentity(cert, key, &error));
    QCOMPARE(error, cert + QStringLiteral(" holds no PEM certificate"));

    put(cert, made->certificatePem, 0644);
    QVERIFY(QFile::remove(key));
    QVERIFY(!loadOwnIdentity(cert, key, &error));
    QCOMPARE(error, QStringLiteral("cannot read %1: no such file").arg(key));
}

void tst_auth_tls::localNames()
{
    // Inside the test's own network namespace only loopback is up: it is always among them.
    const SubjectNames names = localSubjectNames();
    QVERIFY(names.dnsNames.contains(QStringLiteral("localhost")));
    QVERIFY(names.addresses.contains(QStringLiteral("127.0.0.1")));
    QVERIFY(names.addresses.contains(QStringLiteral("::1")));
    // Works on a copy because removeDuplicates edits the list in place; it returns how many
    // entries it removed, so 0 means there were no repeats.
    QStringList addresses = names.addresses;
    QCOMPARE(addresses.removeDuplicates(), 0);
    // systemd separates several state directories with colons; the first one is taken.
    qputenv("STATE_DIRECTORY", "/var/lib/quessa-test:/var/lib/other");
    QCOMPARE(defaultStateDirectory(), QStringLiteral("/var/lib/quessa-test"));
    // Without the variable the built-in default applies.
    qunsetenv("STATE_DIRECTORY");
    QCOMPARE(defaultStateDirectory(), QStringLiteral("/var/lib/quessa"));
}

QTEST_GUILESS_MAIN(tst_auth_tls)
#include "tst_auth_tls.moc"
