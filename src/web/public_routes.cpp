#include "web/public_routes.h"

#include "db/deadline.h"
#include "identity/signer.h"
#include "json/strict.h"

namespace brevant_vops::web {

boost::asio::awaitable<Result<Response>> health(const AppState& state) {
  const ApiError unavailable(503, "DATABASE_UNAVAILABLE", "The database health check failed.");
  // The database's own failure is not shown or logged: a probe only needs yes or no.
  db::Pool pool = state.pool;
  auto rows = co_await db::with_deadline(pool.query("SELECT 1", db::Params()), std::chrono::seconds(1));
  if (!rows || rows->size() != 1) co_return std::unexpected(unavailable);
  auto one = (*rows)[0].try_get<std::int32_t>(std::size_t{0});
  if (!one || *one != 1) co_return std::unexpected(unavailable);

  // TODO(runtime): the Store's Runtime::healthy, its error returned as it is. Until a runtime
  // exists start-up has chosen none, which reports itself as unconfigured.
  json::Value runtime = {{"status", "unconfigured"}};
  co_return Response::json(200, json::write(json::Value{{"runtime", runtime}, {"status", "ok"}}));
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
