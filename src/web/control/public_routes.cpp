#include "web/control/public_routes.h"

#include "colleague/query.h"
#include "db/deadline.h"
#include "db/store.h"
#include "embedded/embedded.h"
#include "identity/signer.h"
#include "json/strict.h"
#include "web/extract.h"

namespace brevant_vops::web {

boost::asio::awaitable<Result<Response>> health(const AppState& state) {
  const ApiError unavailable(503, "DATABASE_UNAVAILABLE", "The database health check failed.");
  // Without a Store there is no database to ask, so the check cannot pass.
  if (!state.store) co_return std::unexpected(unavailable);
  // The database's own failure is not shown or logged: a probe only needs yes or no.
  db::Pool pool = state.store->pool();
  auto rows = co_await db::with_deadline(pool.query("SELECT 1", db::Params()), std::chrono::seconds(1));
  if (!rows || rows->size() != 1) co_return std::unexpected(unavailable);
  auto one = (*rows)[0].try_get<std::int32_t>(std::size_t{0});
  if (!one || *one != 1) co_return std::unexpected(unavailable);

  BV_CO_TRY(nlohmann::json runtime, co_await state.store->runtime()->healthy());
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
  auto response = Response::json(200, state.identity->jwks_text());
  response.extensions.insert(PublicIdentityKeys{});
  return response;
}

Result<Response> standard_module() {
  // Embedded at build time: a missing module is a broken build, not a request's fault.
  auto text = embedded::find("web/control/std/v1/mod.ts");
  if (!text) return std::unexpected(ApiError::internal());
  Response response;
  response.set_header("content-type", "application/typescript; charset=utf-8");
  response.body = std::string(*text);
  return response;
}

boost::asio::awaitable<Result<Response>> source(const Handoffs& to, const AppState& state,
                                                const Head& head, const std::string& host,
                                                const std::optional<std::string>& host_org,
                                                std::string_view org_segment,
                                                std::string_view vop_segment) {
  BV_CO_TRY(model::Uuid org_id, uuid(org_segment));
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));

  // Anonymous first; a credential is asked for only when the source is private, and then its
  // own refusal wins over the readability refusal. The vop is read once more either way, as
  // that viewer (or none), so the answer rests on one reading made after the credential.
  std::optional<model::Uuid> viewer;
  auto anonymous = co_await to.source_readable(state, org_id, vop_id, std::nullopt);
  if (!anonymous) {
    if (anonymous.error().body.code != "SOURCE_NOT_READABLE")
      co_return std::unexpected(std::move(anonymous).error());
    const auth::Request who{head.headers, host};
    BV_CO_TRY(auth::Principal principal, co_await state.auth->principal(who, host_org, false));
    viewer = std::visit([](const auto& p) -> model::Uuid { return p.org_id; }, principal);
  }
  BV_CO_TRY(model::Vop vop, co_await to.source_readable(state, org_id, vop_id, viewer));

  BV_CO_TRY(model::Version version, co_await to.main_version(state, org_id, vop_id));
  BV_CO_TRY(std::vector<std::string> secret_names, co_await to.secret_names(state, org_id, vop_id));
  BV_CO_TRY(std::vector<model::Trigger> triggers, co_await state.store->triggers(org_id, vop_id));

  nlohmann::json body = {{"name", vop.name},
                         {"org_id", org_id},
                         {"secret_names", secret_names},
                         {"triggers", triggers},
                         {"version", version},
                         {"vop_id", vop_id}};
  co_return Response::json(200, json::write(body));
}

boost::asio::awaitable<Result<Response>> colleague_log(const Handoffs& to, const AppState& state,
                                                       const Head& head,
                                                       const std::optional<std::string>& host_org,
                                                       const auth::Colleague& colleague,
                                                       std::string_view vop_segment) {
  // A credential that may apply one approved proposal is not a reader's credential.
  if ((head.method != "GET" && head.method != "HEAD") || colleague.approved_handle)
    co_return std::unexpected(ApiError::forbidden());
  if (host_org) {
    BV_CO_TRY(std::optional<std::string> slug, co_await state.store->org_slug(colleague.org_id));
    if (org_host_mismatch(host_org, slug)) co_return std::unexpected(ApiError::forbidden());
  }
  BV_CO_TRY(auto query, colleague::query(head.query().value_or(std::string_view()), {"after"}));
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  std::string cursor = query.contains("after") ? query["after"] : std::string();
  BV_CO_TRY(std::string batch, co_await to.log_page(state, colleague.org_id, vop_id, std::move(cursor)));
  co_return Response::json(200, std::move(batch));
}

}  // namespace brevant_vops::web
