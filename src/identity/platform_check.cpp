#include <chrono>

#include "http/client.h"
#include "identity/signer.h"

namespace brevant_vops::identity {

boost::asio::awaitable<Result<void>> IdentitySigner::check_platform_separation(
    std::string base_url) const {
  auto client = http::Client::create({.timeout = std::chrono::seconds(5), .user_agent = ""});
  if (!client) co_return std::unexpected(ApiError::internal());
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  // A named request, moved in: g++ 12 destroys a braced temporary argument of a coroutine
  // twice when it sits inside the co_await expression.
  http::Request request;
  request.method = "GET";
  request.url = base_url + "/.well-known/jwks.json";
  auto reply = co_await (*client)->send(std::move(request));
  const ApiError not_json(503, "IDENTITY_JWKS_INVALID", "The platform JWKS must be a JSON document.");
  if (!reply) {
    // A body too large to take whole is a body that cannot be read, not an unreachable peer.
    if (reply.error().kind == http::FailureKind::too_large) co_return std::unexpected(not_json);
    co_return std::unexpected(
        ApiError(503, "IDENTITY_JWKS_UNAVAILABLE",
                 "Cannot fetch the platform JWKS; check AUTH_VALIDATE_URL and auth availability."));
  }
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(ApiError(503, "IDENTITY_JWKS_UNAVAILABLE",
                                       "The platform JWKS request failed; redirects are not accepted."));
  auto document = json::parse_lenient(reply->body);
  if (!document) co_return std::unexpected(not_json);
  co_return validate_platform_separation(*document);
}

}  // namespace brevant_vops::identity
