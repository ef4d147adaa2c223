#pragma once
// The credential routes of a vop under /v1/orgs/{org}/vops/{vop}: bypass tokens (list, mint,
// revoke) and endpoint secrets (the endpoint view, mint, revoke). A credential's text appears
// only in the reply that mints it.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "json/strict.h"
#include "model/author.h"
#include "model/uuid.h"
#include "web/request.h"
#include "web/response.h"

namespace brevant_vops::db {
class Store;
}
namespace brevant_vops::triggers {
struct Config;
}

namespace brevant_vops::web::token_routes {

// GET, HEAD bypass-tokens: 200 {"tokens": [...]}, revoked ones included, oldest first.
boost::asio::awaitable<Result<Response>> list_bypass(const db::Store& store, model::Uuid org_id,
                                                     std::string vop_segment);

// POST bypass-tokens: body first, then the path; 201 {"bypass_token": TokenOnce}.
boost::asio::awaitable<Result<Response>> mint_bypass(const db::Store& store, model::Uuid org_id,
                                                     std::string vop_segment,
                                                     std::optional<model::Author> author,
                                                     Request request);

// DELETE bypass-tokens/{id}: the body must be empty; 200 {"bypass_token": TokenInfo}.
boost::asio::awaitable<Result<Response>> revoke_bypass(const db::Store& store,
                                                       model::Uuid org_id,
                                                       std::string vop_segment,
                                                       std::string id_segment,
                                                       std::optional<model::Author> author,
                                                       Request request);

// GET, HEAD endpoint-secrets: 200, the endpoint view.
boost::asio::awaitable<Result<Response>> list_endpoint(const db::Store& store,
                                                       std::string app_domain,
                                                       model::Uuid org_id,
                                                       std::string vop_segment,
                                                       const triggers::Config& config);

// POST endpoint-secrets: the path first, then the body; 201, the endpoint view with
// "endpoint_secret" and "shown_once" (the only member that carries the secret's text).
boost::asio::awaitable<Result<Response>> mint_endpoint(const db::Store& store,
                                                       std::string app_domain,
                                                       model::Uuid org_id,
                                                       std::string vop_segment,
                                                       const triggers::Config& config,
                                                       std::optional<model::Author> author,
                                                       Request request);

// DELETE endpoint-secrets/{id}: the body must be empty; 200 {"endpoint_secret": TokenInfo}.
boost::asio::awaitable<Result<Response>> revoke_endpoint(const db::Store& store,
                                                         model::Uuid org_id,
                                                         std::string vop_segment,
                                                         std::string id_segment,
                                                         std::optional<model::Author> author,
                                                         Request request);

// "https://{vop}.{slug}.{app_domain}/__vops/e/" for a live vop; 404 when the vop is not live
// or the organisation has no recorded slug.
boost::asio::awaitable<Result<std::string>> endpoint_base(const db::Store& store,
                                                          std::string app_domain,
                                                          model::Uuid org_id, model::Uuid vop_id);

// {"configured", "endpoint_secrets", "note", "requests_per_minute", "scheme"}.
boost::asio::awaitable<Result<json::Value>> endpoint_view(const db::Store& store,
                                                          std::string app_domain,
                                                          model::Uuid org_id, model::Uuid vop_id,
                                                          const triggers::Config& config);

}  // namespace brevant_vops::web::token_routes
