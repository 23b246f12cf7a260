// Fuzz target: the web panel's request decision and the parsers under it (Cookie,
// Authorization, login bodies). The input is lines: method, path, Cookie, Authorization,
// X-CSRF-Token, Origin ("-" for a header that is absent), flags ('t' TLS, 'w' WebSocket upgrade,
// 'l' a loopback listener, 'e' a users file without accounts, 'r' a refused one), then a body.
// $A and $B stand for the sessions of an operator and a viewer, $C and $D for their CSRF
// tokens, $T and $W for an operator's and a viewer's API token, so inputs can reach the granted
// paths. Whatever passes must pass for the right reason.
#include "Decision.h"
#include "FuzzCheck.h"
#include "auth/Authorize.h"
#include "auth/Secrets.h"
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

using namespace auth;

namespace
{

constexpr Millis kNow = std::chrono::hours(1000);

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<Gate> gate;
    NewSession alice, bob;
    QByteArray deployToken = randomToken();
    QByteArray watchToken = randomToken();

    Fixture()
    {
        UsersFile f;
        f.put(Account{QStringLiteral("alice"), Role::Operator, false, hashPassword("alice pw 1")});
        f.put(Account{QStringLiteral("bob"), Role::Viewer, false, hashPassword("bob pw 22")});
        f.put(Account{QStringLiteral("deploy"), Role::Operator, true, tokenDigest(deployToken)});
        f.put(Account{QStringLiteral("watch"), Role::Viewer, true, tokenDigest(watchToken)});
        const QString path = dir.filePath(QStringLiteral("users"));
        QString error;
        FUZZ_CHECK(writeFileAtomically(path, f.toText(), 0600, &error));
        gate = std::make_unique<Gate>(path, [] { return kNow; });
        FUZZ_CHECK(gate->loadUsers(&error));
        renewSessions();
    }

    // After a logout, which may have ended one.
    void renewSessions()
    {
        const UserStore &users = gate->users();
        gate->sessions().endUser(QStringLiteral("alice"));
        gate->sessions().endUser(QStringLiteral("bob"));
        alice =
            gate->sessions().create(QStringLiteral("alice"), users.current(u"alice")->stamp, kNow);
        bob = gate->sessions().create(QStringLiteral("bob"), users.current(u"bob")->stamp, kNow);
    }

    QByteArray expand(QByteArray text) const
    {
        return text.replace("$A", alice.token)
            .replace("$B", bob.token)
            .replace("$C", alice.csrf)
            .replace("$D", bob.csrf)
            .replace("$T", deployToken)
            .replace("$W", watchToken);
    }
};

std::optional<QByteArray> header(const QByteArray &field)
{
    if (field == "-") return std::nullopt;
    return field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Fixture fx;
    QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QByteArray fields[7];
    for (QByteArray &field : fields) {
        const qsizetype nl = input.indexOf('\n');
        if (nl < 0) {
            field = input;
            input.clear();
            break;
        }
        field = input.left(nl);
        input.remove(0, nl + 1);
    }
    const QByteArray &body = input;

    const QByteArray &flags = fields[6];
    RequestFacts f;
    f.method = fields[0];
    f.path = fields[1];
    f.cookie = fx.expand(fields[2]);
    f.authorization = header(fx.expand(fields[3]));
    f.csrfToken = header(fx.expand(fields[4]));
    f.origin = header(fields[5]);
    f.tls = flags.contains('t');
    f.webSocketUpgrade = flags.contains('w');
    web::Situation situation;
    situation.loopback = flags.contains('l');
    situation.users = flags.contains('r')   ? web::UsersFile::Refused
                      : flags.contains('e') ? web::UsersFile::Empty
                                            : web::UsersFile::Accounts;
    situation.now = kNow;
    f.host = situation.loopback ? "127.0.0.1:8080" : "panel.lan";
    f.contentType = "application/json";
    f.clientAddress = QStringLiteral("192.168.1.20");

    // The parsers alone.
    const auto [state, cookieToken] = parseSessionCookie(f.cookie);
    if (state == Credential::Found) {
        FUZZ_CHECK(isTokenText(cookieToken));
        FUZZ_CHECK(f.cookie.contains(kSessionCookie) && f.cookie.contains(cookieToken));
    } else {
        FUZZ_CHECK(cookieToken.isEmpty());
    }
    const auto bearer = f.authorization ? parseBearer(*f.authorization) : std::nullopt;
    if (bearer) FUZZ_CHECK(isTokenText(*bearer) && f.authorization->contains(*bearer));
    if (const auto login = parseLoginBody(body)) FUZZ_CHECK(body.size() <= kMaxLoginBody);

    // The decision.
    const bool open = situation.loopback && situation.users == web::UsersFile::Empty;
    const web::Outcome d = web::decide(f, body, situation, *fx.gate);
    if (d.route.kind == web::RouteKind::Logout) fx.renewSessions();
    const web::RouteRule &rule = web::ruleFor(d.route.kind);
    if (d.kind == web::Outcome::Kind::Answer) {
        if (d.answer.status == 401)
            FUZZ_CHECK(d.answer.body == unauthorizedBody().toStdString() && !open);
        if (d.answer.status >= 400) FUZZ_CHECK(!d.principal);
        return 0;
    }
    FUZZ_CHECK(d.route.kind != web::RouteKind::NotFound);
    if (!situation.loopback || situation.users != web::UsersFile::Empty)
        FUZZ_CHECK(!d.principal || d.principal->proof != web::Proof::Open);
    if (f.origin && (isCommand(f.method) || f.webSocketUpgrade))
        FUZZ_CHECK(*f.origin == (f.tls ? "https://" : "http://") + f.host);
    if (rule.need != web::Need::Anyone) FUZZ_CHECK(d.principal);
    if (rule.need == web::Need::Operator) FUZZ_CHECK(d.principal->role == web::Role::Operator);
    if (!d.principal || open) return 0;
    FUZZ_CHECK(situation.users == web::UsersFile::Accounts);
    const web::Principal &p = *d.principal;
    if (p.proof == web::Proof::Token) {
        // Only the exact token, in an Authorization header.
        FUZZ_CHECK(bearer);
        FUZZ_CHECK(*bearer == (p.user == "deploy" ? fx.deployToken : fx.watchToken));
    } else {
        // Only the exact session, in the one cookie, with no Authorization beside it.
        FUZZ_CHECK(p.proof == web::Proof::Session);
        FUZZ_CHECK(!f.authorization && state == Credential::Found);
        const NewSession &s = p.user == "alice" ? fx.alice : fx.bob;
        FUZZ_CHECK(cookieToken == s.token);
        if (isCommand(f.method)) FUZZ_CHECK(f.csrfToken && *f.csrfToken == s.csrf);
    }
    return 0;
}
