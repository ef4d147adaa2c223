#include "web/public_routes.h"

#include "identity/signer.h"
#include "json/strict.h"

namespace brevant_vops::web {

boost::asio::awaitable<Result<Response>> health(const AppState& state) {
  (void)state;
  // TODO(pool): "SELECT 1" on the Store's pool within one second. Without a database handle
  // the check cannot pass, so it does not claim to.
  co_return std::unexpected(
      ApiError(503, "DATABASE_UNAVAILABLE", "The database health check failed."));
}

Result<Response> published_keys(const AppState& state, std::string_view method,
                                std::string_view host) {
  if (host != state.control_host) return std::unexpected(ApiError::missing());
  if (method != "GET" && method != "HEAD") {
    Response refused;
    refused.status = 405;
    refused.set_header("allow", "GET, HEAD");
    return refused;
  }
  auto response = Response::json(200, json::write(state.identity->jwks()));
  response.extensions.insert(PublicIdentityKeys{});
  return response;
}

}  // namespace brevant_vops::web
