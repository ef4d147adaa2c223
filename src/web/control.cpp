#include "web/control.h"

#include "web/public_routes.h"

namespace brevant_vops::web {

// The control router grows here: /v1 routes, the standard module, the workspace. Until then
// the public routes answer and every other path is unknown.
boost::asio::awaitable<Result<Response>> control(const AppState& state, Request request,
                                                 std::string host,
                                                 std::optional<std::string> org_label) {
  (void)org_label;
  const std::string_view path = request.head.path();
  const std::string& method = request.head.method;
  const bool read = method == "GET" || method == "HEAD";
  if (path == "/health" && read) co_return co_await health(state);
  if (path == "/.well-known/jwks.json") co_return published_keys(state, method, host);
  co_return std::unexpected(ApiError::missing());
}

}  // namespace brevant_vops::web
