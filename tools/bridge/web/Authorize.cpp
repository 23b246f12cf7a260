// Who sends a request.
#include "Authorize.h"

namespace web
{

std::string_view roleName(Role role)
{
    return role == Role::Operator ? "operator" : "viewer";
}

Authorization Authorizer::authorize(const RequestHeader &, std::string_view) const
{
    return {Principal{"local", Role::Operator}, 0, {}};
}

} // namespace web
