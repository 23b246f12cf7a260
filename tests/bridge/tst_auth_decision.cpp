// Who a request is, by its cookie or its token; the login's answers and its throttle; sessions
// of removed users; and that no credential reaches the log. (What a request may do is the web
// panel's decision, tested in tst_web_decision.)
#include "Authorize.h"
#include "Secrets.h"

#include "AuditLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

using namespace auth;
using namespace std::chrono_literals;

namespace
{

const QByteArray kAlicePassword = "correct horse battery";
const QByteArray kBobPassword = "Tr0ub4dor&3-x";
const QByteArray kCarolPassword = "carol's own password";
const QByteArray kHost = "panel.lan:8443";
const QByteArray kOrigin = "https://panel.lan:8443";

// Header names are compared without regard to case and the first match counts. A missing header
// and an empty one both give an empty array.
QByteArray headerOf(const Answer &a, const QByteArray &name)
{
    for (const Header &h : a.headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    }
    return {};
}

// Built with QJsonDocument so that quotes and other special characters in a name or password are
// escaped properly.
QByteArray loginBody(const QString &user, const QByteArray &password)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("user"), user},
                                     {QStringLiteral("password"), QString::fromUtf8(password)}})
        .toJson(QJsonDocument::Compact);
}

// The session token from a login answer's Set-Cookie.
QByteArray cookieToken(const Answer &a)
{
    // The session cookie must open the header value, and the token runs up to the first semicolon,
    // where the attributes start. An answer without the cookie, such as a refused login, gives an
    // empty token.
    const QByteArray cookie = headerOf(a, "Set-Cookie");
    const QByteArray prefix = QByteArray(kSessionCookie) + '=';
    if (!cookie.startsWith(prefix)) return {};
    return cookie.mid(prefix.size(), cookie.indexOf(';') - prefix.size());
}

} // namespace

// The tests call the Gate directly, without a server or a network. Its clock is m_now and its log
// goes to m_log, so waiting times are stepped by hand and log lines compared exactly. Changes of
// accounts go through the real users file.
class tst_auth_decision : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void parseCookie_data();
    void parseCookie();
    void parseAuthorization_data();
    void parseAuthorization();
    void loginAnswers();
    void loginAttemptsThatFail_data();
    void loginAttemptsThatFail();
    void throttledLogins();
    void removedOrChangedUser();
    void noCredentialInTheLog();
    void refusalsInTheAudit();
    void concurrentUse();

  private:
    // Both fields are empty when the login was refused.
    struct Session {
        QByteArray token;
        QByteArray csrf;
    };
    Session logIn(const QString &user, const QByteArray &password);
    RequestFacts request(const QByteArray &method, const QByteArray &path) const;
    // Whom the request's credential names, the users file looked at again first.
    std::optional<Identity> who(const RequestFacts &f);
    void writeUsers(const UsersFile &file);

    QTemporaryDir m_dir;
    QString m_path;
    // The full set of accounts. Tests change a copy, never this one, so init can write the same
    // starting file every time.
    UsersFile m_file;
    QByteArray m_deployToken; // operator
    QByteArray m_watchToken;  // viewer
    // The Gate reads this through a function, so adding to it is all it takes to let time pass. It
    // is not set back between tests and only grows.
    Millis m_now = 1000h;
    QStringList m_log;
    // Declared last and so destroyed first: its functions use m_now and m_log, which have to
    // outlive it.
    std::unique_ptr<Gate> m_gate;
};

// Done once for the whole run, as password hashes are slow to make on purpose. For the two tokens
// only the digest goes into the file; the plain texts stay in the members for requests to send.
void tst_auth_decision::initTestCase()
{
    m_path = m_dir.filePath(QStringLiteral("users"));
    m_deployToken = randomToken();
    m_watchToken = randomToken();
    m_file.put(
        Account{QStringLiteral("alice"), Role::Operator, false, hashPassword(kAlicePassword)});
    m_file.put(Account{QStringLiteral("bob"), Role::Viewer, false, hashPassword(kBobPassword)});
    m_file.put(
        Account{QStringLiteral("carol"), Role::Operator, false, hashPassword(kCarolPassword)});
    m_file.put(Account{QStringLiteral("deploy"), Role::Operator, true, tokenDigest(m_deployToken)});
    m_file.put(Account{QStringLiteral("watch"), Role::Viewer, true, tokenDigest(m_watchToken)});
}

void tst_auth_decision::init()
{
    // The file has to be in place before the new Gate loads it. A new Gate also drops sessions and
    // failed logins, without which the rows of loginAttemptsThatFail would soon run into the
    // throttle, all of them coming from one address.
    writeUsers(m_file);
    m_log.clear();
    m_gate = std::make_unique<Gate>(
        m_path, [this] { return m_now; }, [this](const QString &l) { m_log.append(l); });
    QString error;
    QVERIFY2(m_gate->loadUsers(&error), qPrintable(error));
}

// Mode 0600 because the store refuses a file that others may read. QVERIFY2 returns only from this
// helper: a failed write marks the test as failed, but the caller goes on.
void tst_auth_decision::writeUsers(const UsersFile &file)
{
    QString error;
    QVERIFY2(writeFileAtomically(m_path, file.toText(), 0600, &error), qPrintable(error));
}

// A request without any credential, from a fixed address that the log and audit checks expect.
// Tests fill in a cookie or an authorization, or change the address, as they need.
RequestFacts tst_auth_decision::request(const QByteArray &method, const QByteArray &path) const
{
    RequestFacts f;
    f.method = method;
    f.path = path;
    f.host = kHost;
    f.tls = true;
    f.clientAddress = QStringLiteral("192.168.1.20");
    return f;
}

std::optional<Identity> tst_auth_decision::who(const RequestFacts &f)
{
    // Comes first so that an edit of the file counts for this very request. The tests move m_now
    // on by a second after writing, so that the file is looked at again.
    m_gate->refreshUsers();
    return identify(m_gate->users(), m_gate->sessions(), f, m_now);
}

tst_auth_decision::Session tst_auth_decision::logIn(const QString &user, const QByteArray &password)
{
    const Answer a = m_gate->login(request("POST", kLoginPath), loginBody(user, password));
    const QJsonObject o = QJsonDocument::fromJson(a.body).object();
    // The session token comes from the cookie and the CSRF token from the body, the two places
    // where the login hands them out.
    return {cookieToken(a), o[u"csrf"].toString().toLatin1()};
}

// t and u are texts of the right length for a token, so rows differ from a good header in one
// point only. The state is kept as an int, which a data column takes without registering the enum.
void tst_auth_decision::parseCookie_data()
{
    const QByteArray t = QByteArray(kTokenTextLength, 'a');
    const QByteArray u = QByteArray(kTokenTextLength, 'b');
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("token");
    QTest::newRow("none") << QByteArray() << int(Credential::Absent) << QByteArray();
    QTest::newRow("others only") << QByteArray("lang=zh; theme=dark") << int(Credential::Absent)
                                 << QByteArray();
    QTest::newRow("alone") << "quessa_session=" + t << int(Credential::Found) << t;
    QTest::newRow("among others") << "lang=zh;  quessa_session=" + t + " ; x=y"
                                  << int(Credential::Found) << t;
    // With two session cookies it is open which one is meant, so neither is taken, not even the
    // first.
    QTest::newRow("twice") << "quessa_session=" + t + "; quessa_session=" + u
                           << int(Credential::Malformed) << QByteArray();
    QTest::newRow("empty value") << QByteArray("quessa_session=") << int(Credential::Malformed)
                                 << QByteArray();
    QTest::newRow("short") << "quessa_session=" + t.chopped(1) << int(Credential::Malformed)
                           << QByteArray();
    QTest::newRow("quoted") << "quessa_session=\"" + t + '"' << int(Credential::Malformed)
                            << QByteArray();
    // Cookie names are compared whole. This is some other cookie, so the session is absent rather
    // than malformed.
    QTest::newRow("a longer name")
        << "xquessa_session=" + t << int(Credential::Absent) << QByteArray();
}

void tst_auth_decision::parseCookie()
{
    QFETCH(QByteArray, header);
    QFETCH(int, state);
    QFETCH(QByteArray, token);
    const auto [s, value] = parseSessionCookie(header);
    QCOMPARE(int(s), state);
    QCOMPARE(value, token);
}

void tst_auth_decision::parseAuthorization_data()
{
    // The last character is an underscore, so a parser that takes only letters and digits fails
    // the good rows; the padding row shows that an equals sign is not accepted.
    const QByteArray t = QByteArray(kTokenTextLength - 1, 'a') + '_';
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("token"); // empty: malformed
    QTest::newRow("bearer") << "Bearer " + t << t;
    QTest::newRow("scheme in any case, blanks") << " bEARER  " + t + ' ' << t;
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("scheme alone") << QByteArray("Bearer") << QByteArray();
    QTest::newRow("scheme and blank") << QByteArray("Bearer ") << QByteArray();
    QTest::newRow("no blank") << "Bearer" + t << QByteArray();
    QTest::newRow("basic") << QByteArray("Basic YWxpY2U6c2VjcmV0") << QByteArray();
    QTest::newRow("token alone") << t << QByteArray();
    QTest::newRow("partial token") << "Bearer " + t.left(20) << QByteArray();
    QTest::newRow("two tokens") << "Bearer " + t + ' ' + t << QByteArray();
    QTest::newRow("padding") << "Bearer " + t + '=' << QByteArray();
}

void tst_auth_decision::parseAuthorization()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, token);
    // A header without a usable token gives no value, which value_or turns into the empty array
    // that the rows use for malformed.
    QCOMPARE(parseBearer(header).value_or(QByteArray()), token);
}

void tst_auth_decision::loginAnswers()
{
    const Answer a =
        m_gate->login(request("POST", kLoginPath), loginBody(QStringLiteral("bob"), kBobPassword));
    QCOMPARE(a.status, 200);
    const QJsonObject o = QJsonDocument::fromJson(a.body).object();
    QCOMPARE(o[u"user"].toString(), QStringLiteral("bob"));
    QCOMPARE(o[u"role"].toString(), QStringLiteral("viewer"));
    QVERIFY(isTokenText(o[u"csrf"].toString().toLatin1()));
    const QByteArray token = cookieToken(a);
    QVERIFY(isTokenText(token));
    // Compared whole, so a lost attribute shows at once. Max-Age is seven days: 7 * 24 * 3600 =
    // 604800 seconds.
    QCOMPARE(headerOf(a, "Set-Cookie"),
             QByteArray(kSessionCookie) + '=' + token +
                 "; HttpOnly; SameSite=Strict; Secure; Path=/; Max-Age=604800");
    QCOMPARE(headerOf(a, "Cache-Control"), QByteArray("no-store"));
    // HttpOnly keeps the cookie from scripts in the page; a copy of the token in the body would
    // undo that.
    QVERIFY(!a.body.contains(token));

    // A body that is no login at all.
    for (const QByteArray &body :
         {QByteArray(), QByteArray("user=bob&password=x"), QByteArray("[\"bob\",\"x\"]"),
          QByteArray("{\"user\":\"bob\"}"), QByteArray("{\"user\":\"bob\",\"password\":7}"),
          "{\"user\":\"bob\",\"password\":\"" + QByteArray(kMaxLoginBody, 'x') + "\"}"})
        QCOMPARE(m_gate->login(request("POST", kLoginPath), body).status, 400);
}

void tst_auth_decision::loginAttemptsThatFail_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("password");
    const QByteArray a = kAlicePassword;
    QTest::newRow("wrong") << "alice" << QByteArray("hunter22");
    QTest::newRow("empty") << "alice" << QByteArray();
    QTest::newRow("one character more") << "alice" << a + "!";
    QTest::newRow("one character less") << "alice" << a.chopped(1);
    QTest::newRow("a prefix") << "alice" << a.left(1);
    QTest::newRow("another user's password") << "alice" << kBobPassword;
    QTest::newRow("unknown user") << "mallory" << a;
    // The password is the right one for carol, but the test takes her account out of the file
    // first.
    QTest::newRow("removed user") << "carol" << kCarolPassword;
    QTest::newRow("empty user and password") << "" << QByteArray();
}

void tst_auth_decision::loginAttemptsThatFail()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, password);
    UsersFile withoutCarol = m_file;
    withoutCarol.remove(u"carol", false);
    writeUsers(withoutCarol);
    m_now += 1s; // the next call looks at the file again

    const Answer a = m_gate->login(request("POST", kLoginPath), loginBody(user, password));
    QCOMPARE(a.status, 401);
    // Every row must get the same body, so the answer does not tell a wrong password from an
    // unknown name.
    QCOMPARE(a.body, loginFailedBody());
    QVERIFY(a.headers.isEmpty()); // no cookie, no hint
    // The line gives the address but not the name that was tried, since people sometimes type a
    // password into the name field.
    QCOMPARE(m_log.last(), QStringLiteral("web login failed from 192.168.1.20"));
}

void tst_auth_decision::throttledLogins()
{
    const RequestFacts f = request("POST", kLoginPath);
    const QByteArray wrong = loginBody(QStringLiteral("alice"), "not it");
    const QByteArray right = loginBody(QStringLiteral("alice"), kAlicePassword);
    // Five failures are still answered with 401; the fifth one starts a wait of 1 s.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(m_gate->login(f, wrong).status, 401);
    Answer a = m_gate->login(f, right);
    QCOMPARE(a.status, 429); // even the right password waits: nothing is checked meanwhile
    QCOMPARE(headerOf(a, "Retry-After"), QByteArray("1"));
    // The body repeats the number of the header for the page's own use.
    QCOMPARE(QJsonDocument::fromJson(a.body).object()[u"retry_after"].toInt(), 1);
    RequestFacts other = f;
    other.clientAddress = QStringLiteral("192.168.1.21");
    QCOMPARE(m_gate->login(other, right).status, 200); // another address is not held back

    m_now += 1s;
    // The refused try with the right password did not lengthen the wait, so after 1 s a password
    // is checked again. This sixth failure doubles the wait to 2 s: after 1.5 s a try is refused,
    // and 0.5 s later one is let through.
    QCOMPARE(m_gate->login(f, wrong).status, 401);
    m_now += 1500ms;
    a = m_gate->login(f, wrong);
    QCOMPARE(a.status, 429);
    QCOMPARE(headerOf(a, "Retry-After"), QByteArray("1")); // 0.5 s left, rounded up
    m_now += 500ms;
    QCOMPARE(m_gate->login(f, right).status, 200);
    QCOMPARE(m_gate->login(f, wrong).status, 401); // a success starts the count afresh
}

void tst_auth_decision::removedOrChangedUser()
{
    const Session carol = logIn(QStringLiteral("carol"), kCarolPassword);
    const Session bob = logIn(QStringLiteral("bob"), kBobPassword);
    const Session alice = logIn(QStringLiteral("alice"), kAlicePassword);
    QCOMPARE(m_gate->sessions().size(), 3);
    RequestFacts f = request("GET", "/api/devices");
    // Tells whether the session still names someone. It goes through who, so it also makes the
    // Gate look at the users file, which the steps below depend on.
    auto as = [&](const Session &s) {
        f.cookie = QByteArray(kSessionCookie) + '=' + s.token;
        return who(f).has_value();
    };
    QVERIFY(as(carol));

    // Carol removed, Bob given a new password, Alice untouched.
    UsersFile changed = m_file;
    changed.remove(u"carol", false);
    // The same name and role with another password hash: a new password has to end the sessions
    // made with the old one.
    changed.put(Account{QStringLiteral("bob"), Role::Viewer, false, hashPassword("bob's new one")});
    writeUsers(changed);
    m_now += 1s;
    QVERIFY(!as(carol));
    QVERIFY(!as(bob));
    QVERIFY(as(alice));
    QCOMPARE(m_gate->sessions().size(), 1); // ended, not merely refused
    // Alice and bob, deploy and watch: the count is that of the file just written.
    QVERIFY(m_log.last().contains(QStringLiteral("loaded again, 2 users and 2 tokens")));

    // Whoever loads the file, a session made before a change of role no longer counts.
    const Session bob2 = logIn(QStringLiteral("bob"), "bob's new one");
    QVERIFY(as(bob2));
    // The hash is taken over unchanged, so the role alone differs and the password cannot be what
    // ends the session.
    changed.put(Account{QStringLiteral("bob"), Role::Operator, false, changed.find(u"bob")->hash});
    writeUsers(changed);
    // The store is reloaded directly and the names it reports as ended are not passed on to the
    // sessions. Bob's session must therefore be refused when the request is identified, not
    // because someone ended it.
    QVERIFY(m_gate->users().reloadIfChanged().changed);
    QVERIFY(!as(bob2));

    // A removed user's session ends with the reload, unused or not: putting the same line back
    // brings the account back, not the session.
    const Session carol2 = logIn(QStringLiteral("carol"), kCarolPassword); // fails: removed
    QVERIFY(carol2.token.isEmpty());
    // The very line from the start, with the same hash, so carol's old password works again.
    changed.put(*m_file.find(u"carol"));
    writeUsers(changed);
    m_now += 1s;
    const Session carol3 = logIn(QStringLiteral("carol"), kCarolPassword);
    QVERIFY(as(carol3));
    // Removal and return must be read as two changes. Without the step of the clock and the
    // request between the two writes, the Gate would find the same account as before and could not
    // know that it had been gone.
    changed.remove(u"carol", false);
    writeUsers(changed);
    m_now += 1s;
    QVERIFY(as(alice)); // the file is read again here
    changed.put(*m_file.find(u"carol"));
    writeUsers(changed);
    m_now += 1s;
    QVERIFY(as(alice));
    QVERIFY(!as(carol3));

    // A token of a removed name.
    changed.remove(u"deploy", true);
    writeUsers(changed);
    m_now += 1s;
    // Without the cookie, the bearer token is the only thing left that could identify the request.
    f.cookie.clear();
    f.authorization = "Bearer " + m_deployToken;
    QVERIFY(!who(f));
}

void tst_auth_decision::noCredentialInTheLog()
{
    const Session s = logIn(QStringLiteral("alice"), kAlicePassword);
    // A password typed into the name field, with another account's password beside it: neither may
    // reach the log, even though the login fails.
    m_gate->login(request("POST", kLoginPath), loginBody(kAlicePassword, kBobPassword));
    RequestFacts f = request("GET", "/api/devices");
    f.authorization = "Bearer " + m_deployToken;
    QVERIFY(who(f));
    const QString log = m_log.join(u'\n');
    // Shows that the log was written at all, without which the search for secrets in it would
    // prove nothing.
    QVERIFY(log.contains(QStringLiteral("web login: alice (operator) from 192.168.1.20")));
    for (const QByteArray &secret : {kAlicePassword, kBobPassword, s.token, s.csrf, m_deployToken})
        QVERIFY2(!log.contains(QString::fromLatin1(secret)), qPrintable(log));
}

// Failed logins reach the audit, marked refused; the name only when it is an account's, never
// a password.
void tst_auth_decision::refusalsInTheAudit()
{
    // The empty sink leaves the entries in memory only, where the test reads them through its own
    // share of the log.
    auto audit = std::make_shared<AuditLog>(AuditLog::Sink{});
    m_gate->setAudit(audit);
    logIn(QStringLiteral("alice"), kAlicePassword);
    QCOMPARE(m_gate->login(request("POST", kLoginPath), loginBody(QStringLiteral("alice"), "guess"))
                 .status,
             401);
    QCOMPARE(m_gate
                 ->login(request("POST", kLoginPath),
                         loginBody(QString::fromLatin1(kBobPassword), kAlicePassword))
                 .status,
             401);

    const QList<AuditEntry> entries = audit->entries();
    // Three logins but two entries: the successful one by alice leaves none in the audit.
    QCOMPARE(entries.size(), 2);
    // The second name tried was bob's password. No account has that name, so a fixed text stands
    // in the entry instead of what was typed.
    const QStringList users = {QStringLiteral("alice"), QStringLiteral("(no such account)")};
    for (int i = 0; i < 2; ++i) {
        QVERIFY(entries[i].refused);
        QCOMPARE(entries[i].user, users[i]);
        QCOMPARE(entries[i].client, QStringLiteral("192.168.1.20"));
        QCOMPARE(entries[i].what, QStringLiteral("login"));
        QCOMPARE(entries[i].result, QStringLiteral("401 wrong user or password"));
    }
    const QByteArray json = audit->toJson();
    QVERIFY(json.contains(R"("refused":true)"));
    for (const QByteArray &secret : {kAlicePassword, kBobPassword, QByteArray("guess")})
        QVERIFY2(!json.contains(secret), json.constData());
}

void tst_auth_decision::concurrentUse()
{
    // The web thread identifies, makes sessions and writes audit lines while the Qt thread
    // reloads a changing users file and ends the sessions of whoever went: nothing is lost, the
    // user who stays is never refused, and the one removed at the end is out.
    const Session alice = logIn(QStringLiteral("alice"), kAlicePassword);
    Session carol = logIn(QStringLiteral("carol"), kCarolPassword);
    UsersFile withoutCarol = m_file;
    withoutCarol.remove(u"carol", false);
    // Taken before the threads start. The web thread goes on making sessions with this stamp while
    // carol is out of the file, like a login that was checked just before the account was removed.
    const quint64 carolStamp = m_gate->users().current(u"carol")->stamp;
    AuditLog audit({});
    constexpr int kRounds = 2000;
    std::atomic<int> aliceGranted{0};
    std::atomic<bool> done{false};
    // m_now stays unchanged as long as this thread runs, so both threads may read it without a
    // lock.
    std::unique_ptr<QThread> web(QThread::create([&] {
        RequestFacts f = request("GET", "/api/devices");
        for (int i = 0; i < kRounds; ++i) {
            f.cookie = QByteArray(kSessionCookie) + '=' + alice.token;
            if (who(f)) ++aliceGranted;
            f.cookie = QByteArray(kSessionCookie) + '=' + carol.token;
            who(f);
            m_gate->sessions().create(QStringLiteral("carol"), carolStamp, m_now);
            audit.record({{}, QStringLiteral("alice"), QStringLiteral("web"), {}, {}, {}});
        }
        done = true;
    }));
    web->start();
    // Runs until the web thread is done, so the file keeps changing under its requests. Odd rounds
    // write the full file and even ones the file without carol; alice is in both, which is why
    // each of her requests must be granted.
    for (int i = 0; !done; ++i) {
        writeUsers(i % 2 ? m_file : withoutCarol);
        const UserStore::Reload r = m_gate->users().reloadIfChanged();
        // The caller has to end the sessions itself: the store only reports whose accounts went or
        // changed.
        for (const QString &name : r.ended)
            m_gate->sessions().endUser(name);
        audit.record({{}, QStringLiteral("qt"), {}, {}, {}, {}});
    }
    QVERIFY(web->wait(QDeadlineTimer(120000)));
    QCOMPARE(aliceGranted.load(), kRounds);
    // The web thread alone writes 2000 entries, so the ring must be exactly full whatever the
    // number of rounds here.
    QCOMPARE(audit.entries().size(), 500);

    // The loop may have stopped after either version of the file, so carol is taken out once more
    // to get a known end.
    writeUsers(withoutCarol);
    for (const QString &name : m_gate->users().reloadIfChanged().ended)
        m_gate->sessions().endUser(name);
    RequestFacts f = request("GET", "/api/devices");
    f.cookie = QByteArray(kSessionCookie) + '=' + carol.token;
    QVERIFY(!who(f));
    // Sessions made with the old stamp after carol's were last ended may still be stored, though
    // they identify no one. The limit per user bounds them, and one more is alice's.
    QVERIFY(m_gate->sessions().size() <= 1 + m_gate->sessions().limits().perUser);
}

// Starts a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_auth_decision)
#include "tst_auth_decision.moc"
