/*
 * Supplies the default Auth behaviour. principal first looks for a colleague bearer and refuses
 * any request that carries one, then hands every other request to the member lookup that a
 * subclass supplies. service never reports a capability.
 */
#include "auth/auth.h"

#include "auth/colleague_bearer.h"
#include "auth/refusals.h"

namespace brevant_vops::auth {

boost::asio::awaitable<Result<Principal>> Auth::principal(const Request& request,
                                                          std::optional<std::string> org_hint,
                                                          bool write) const {
  // There are three outcomes: an error (an unacceptable header set, passed on unchanged), an empty
  // value (no colleague bearer, so the member path runs), or the token text.
  auto bearer = colleague_bearer(request);
  if (!bearer) co_return std::unexpected(std::move(bearer).error());
  // Without the messaging-service key a colleague token is never tried as a platform session.
  if (*bearer) co_return std::unexpected(colleague_auth_not_configured());
  auto found = co_await member(request, std::move(org_hint), write);
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return Principal(std::move(*found));
}

boost::asio::awaitable<Result<std::optional<ServiceCap>>> Auth::service(const Request&) const {
  co_return std::optional<ServiceCap>();
}

}  // namespace brevant_vops::auth
