// The one step every request passes before its route: who sends it. Its answer is a principal
// (a user and a role) or the error answer to send instead. Each route says the least role it
// needs (Routes.h); the server compares.
#pragma once

#include "Routes.h"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace web
{

struct Principal {
    std::string user;
    Role role = Role::Viewer;
};

std::string_view roleName(Role role);

struct Authorization {
    std::optional<Principal> principal;
    unsigned status = 0; // without a principal: the answer's code (401, 403, 429)
    std::string error;   // and its sentence
};

using RequestHeader = boost::beast::http::request_header<>;

class Authorizer
{
  public:
    // Without logins the panel listens on loopback only (the configuration refuses anything
    // else), so whoever reaches it is this machine's own user: an operator. Logins, sessions
    // and tokens decide here once they exist (the Cookie and Authorization headers).
    Authorization authorize(const RequestHeader &request, std::string_view client) const;
};

} // namespace web
