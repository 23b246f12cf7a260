// Fuzz target: the web panel's login decision and the parsers under it (Cookie, Authorization,
// paths, login bodies). The input is lines: method, path, Cookie, Authorization, X-CSRF-Token,
// Origin ("-" for a header that is absent), flags ('t' TLS, 'w' WebSocket upgrade), then a login
// body. $A and $B stand for the sessions of an operator and a viewer, $C and $D for their CSRF
// tokens, $T and $W for an operator's and a viewer's API token, so inputs can reach the granted
// paths. Whatever passes must pass for the right reason.
#include "Authorize.h"
#include "FuzzCheck.h"
#include "Secrets.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

using namespace auth;

namespace
{

constexpr Millis kNow = std::chrono::hours(1000);

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<UserStore> users;
    SessionStore sessions;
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
        users = std::make_unique<UserStore>(path);
        FUZZ_CHECK(users->load(&error));
        alice = sessions.create(QStringLiteral("alice"), users->current(u"alice")->stamp, kNow);
        bob = sessions.create(QStringLiteral("bob"), users->current(u"bob")->stamp, kNow);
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

    RequestFacts f;
    f.method = fields[0];
    f.path = fields[1];
    f.cookie = fx.expand(fields[2]);
    f.authorization = header(fx.expand(fields[3]));
    f.csrfToken = header(fx.expand(fields[4]));
    f.origin = header(fields[5]);
    f.tls = fields[6].contains('t');
    f.webSocketUpgrade = fields[6].contains('w');
    f.host = "panel.lan";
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
    if (isPublicPath(f.path)) {
        FUZZ_CHECK(f.path.startsWith('/') && !f.path.contains('%') && !f.path.contains("/../"));
        const QByteArray lower = f.path.toLower();
        FUZZ_CHECK(lower != "/api" && !lower.startsWith("/api/"));
    }
    if (const auto login = parseLoginBody(body)) FUZZ_CHECK(body.size() <= kMaxLoginBody);

    // The decision.
    const Decision d = authorize(*fx.users, fx.sessions, f, kNow);
    switch (d.access) {
    case Access::Public:
        FUZZ_CHECK(isPublicPath(f.path) || f.path == kLoginPath);
        FUZZ_CHECK(!d.principal);
        break;
    case Access::Refused:
        FUZZ_CHECK(!d.principal);
        FUZZ_CHECK(d.refusal.status == 401 || d.refusal.status == 403);
        if (d.refusal.status == 401) FUZZ_CHECK(d.refusal.body == unauthorizedBody());
        break;
    case Access::Granted: {
        FUZZ_CHECK(d.principal);
        FUZZ_CHECK(!isPublicPath(f.path));
        const Principal &p = *d.principal;
        const bool command = isCommand(f.method);
        if (p.isToken) {
            // Only the exact token, in an Authorization header.
            FUZZ_CHECK(bearer);
            FUZZ_CHECK(*bearer == (p.name == u"deploy" ? fx.deployToken : fx.watchToken));
        } else {
            // Only the exact session, in the one cookie, with no Authorization beside it.
            FUZZ_CHECK(!f.authorization && state == Credential::Found);
            const NewSession &s = p.name == u"alice" ? fx.alice : fx.bob;
            FUZZ_CHECK(cookieToken == s.token);
            if (command) FUZZ_CHECK(f.csrfToken && *f.csrfToken == s.csrf);
        }
        if (command || f.webSocketUpgrade) FUZZ_CHECK(originAllowed(f));
        if ((command && f.path != kLogoutPath) || f.path == kAuditPath)
            FUZZ_CHECK(p.role == Role::Operator);
        break;
    }
    }
    return 0;
}
