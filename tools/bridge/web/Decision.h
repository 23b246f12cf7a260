// The one decision every request passes, HTTP and WebSocket opening alike: from the request's
// facts (its route, method, Host, Origin, Content-Type, cookie, Authorization, CSRF token,
// client, TLS), the listener, the users file's state and the time, either the whole answer or
// "go on" with the route and whom it acts for. Every rule that decides an answer lives here:
// the Host, the Origin, the body's type, the open panel, the session or token, the CSRF token,
// and the role each route needs (one table). The transport (WebServer.cpp) reads, limits and
// writes. Qt Core and the auth stores only: no socket, no clock of its own.
#pragma once

#include "Routes.h"

#include <QByteArrayView>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth
{
class Gate;
struct Answer;
struct RequestFacts;
} // namespace auth

namespace web
{

// How a request's principal was proven.
enum class Proof {
    Open,    // nothing to prove: an open panel (loopback, a users file without an account)
    Session, // a browser's session cookie
    Token,   // an API token
};

struct Principal {
    std::string user;
    Role role = Role::Viewer;
    std::string csrf; // a browser session's CSRF token; empty for a token or an open panel
    Proof proof = Proof::Open;
};

std::string_view roleName(Role role);

// GET /api/session: {"logins":false} while the panel is open without logins, else
// {"logins":true,"user","role"} and, for a browser session, its "csrf" token, so that a page
// opened with the cookie alone (a new tab, a browser started again) may switch. Another site
// cannot read it: no CORS header is ever sent, and the cookie is SameSite=Strict.
std::string sessionJson(const Principal &principal);

using Headers = std::vector<std::pair<std::string, std::string>>;

// An HTTP answer: its code, JSON body and headers of its own (the server adds its security
// headers and the content type).
struct Answer {
    unsigned status = 200;
    std::string body;
    Headers headers;
};

// The login's answers as the web's.
Answer answerOf(const auth::Answer &answer);

// The least a route needs: nobody in particular (the page's files, the login), or a role.
enum class Need { Anyone, Viewer, Operator };
// GET and HEAD, or POST, or both: read with the row's role, changed (POST) by an operator.
enum class Methods { Read, Post, ReadPost };

// A row of the role table.
struct RouteRule {
    RouteKind kind;
    Need need;
    Methods methods;
};
// The row of a route kind. Every kind has one: a new route is a new row.
const RouteRule &ruleFor(RouteKind kind);

// The users file as its last load left it.
enum class UsersFile {
    Accounts, // read, and holds an account
    Empty,    // read (or missing), and holds none
    Refused,  // exposed, damaged, half-written, unreadable: nobody gets in
};

// What the request meets besides its own facts.
struct Situation {
    bool loopback = true; // the panel listens on a loopback address
    UsersFile users = UsersFile::Refused;
    std::chrono::milliseconds now{}; // for sessions and the login throttle
};

struct Outcome {
    enum class Kind {
        Answer,        // send `answer`, nothing more
        GoOn,          // serve `route` for `principal`
        CheckPassword, // a login: check its password (off the web thread), which answers
    };
    Kind kind = Kind::Answer;
    Answer answer; // Answer
    Route route;   // the request's, whatever the outcome
    // GoOn: whom the request acts for; empty on a route anyone may use without logging in.
    std::optional<Principal> principal;
    // A refusal the audit keeps: a change, a WebSocket or the audit refused with logins on.
    bool audited = false;
    std::string refusedWho; // then: "name (role)" when its credential named someone
};

// The decision. `body` is read for a login only. The gate's stores answer whom a session or
// token names (a session's use keeps it alive; a logout ends it) and how long a login waits.
Outcome decide(const auth::RequestFacts &request, QByteArrayView body, const Situation &situation,
               auth::Gate &gate);

// The decision as the web server asks it, once per request: the users file looked at again
// when it changed (at most once a second), the time read from the gate's clock, and the
// refusals the audit keeps written there.
class Decider
{
  public:
    // No gate: a panel without a users file, which lets nobody in.
    explicit Decider(std::shared_ptr<auth::Gate> gate);

    void setLoopback(bool loopback) { m_loopback = loopback; }
    auth::Gate &gate() const { return *m_gate; }
    Situation situation() const;

    Outcome decide(const auth::RequestFacts &request, QByteArrayView body = {}) const;

  private:
    std::shared_ptr<auth::Gate> m_gate;
    bool m_loopback = true;
};

} // namespace web
