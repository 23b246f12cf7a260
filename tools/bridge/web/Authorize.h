// The one step every request passes before its route: who sends it. Its answer is a principal
// (a user and a role), the page's public files and the login, or the exact answer to send
// instead. The decision itself is the auth Gate's (users, sessions, tokens, CSRF, Origin); this
// is where the web server's request becomes its facts.
#pragma once

#include "Routes.h"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth
{
class Gate;
struct RequestFacts;
} // namespace auth

namespace web
{

struct Principal {
    std::string user;
    Role role = Role::Viewer;
    std::string csrf; // a browser session's CSRF token; empty for a token or without logins
};

std::string_view roleName(Role role);

// GET /api/session: {"logins":false} while the panel is open without logins, else
// {"logins":true,"user","role"} and, for a browser session, its "csrf" token, so that a page
// opened with the cookie alone (a new tab, a browser started again) may switch. Another site
// cannot read it: no CORS header is ever sent, and the cookie is SameSite=Strict.
std::string sessionJson(bool loginsOn, const Principal &principal);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Authorization {
    enum class Access { Public, Granted, Refused };
    Access access = Access::Refused;
    std::optional<Principal> principal; // Granted
    unsigned status = 0;                // Refused: the answer's code (401, 403, 429)
    std::string body;                   // and its JSON
    Headers headers;                    // WWW-Authenticate, ...
};

using RequestHeader = boost::beast::http::request_header<>;

// What the Gate needs to know of a request.
auth::RequestFacts requestFacts(const RequestHeader &request, std::string_view client, bool tls);

class Authorizer
{
  public:
    // gate: the users file's accounts, sessions and tokens. While the file was read (or is
    // missing) and holds no account and the panel listens on loopback only, whoever reaches the
    // panel is this machine's own user: an operator. A file that is refused opens nothing. Off
    // loopback nobody is let in without an account.
    Authorizer(std::shared_ptr<auth::Gate> gate, bool tls);

    void setLoopback(bool loopback) { m_loopback = loopback; }
    bool tls() const { return m_tls; }
    auth::Gate *gate() const { return m_gate.get(); }
    // True while logins are on (the users file has an account or is refused, or the panel is
    // off loopback).
    bool loginsOn() const;

    Authorization authorize(const auth::RequestFacts &facts) const;

  private:
    std::shared_ptr<auth::Gate> m_gate;
    bool m_tls = false;
    bool m_loopback = true;
};

} // namespace web
