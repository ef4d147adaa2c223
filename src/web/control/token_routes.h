#pragma once
// The credential routes of a vop under /v1/orgs/{org}/vops/{vop}: bypass tokens (list, mint,
// revoke) and endpoint secrets (the endpoint view, mint, revoke). Each route family reads and
// changes credentials of its own kind only, and a credential's text appears only in the reply
// that mints it.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "json/strict.h"
#include "model/uuid.h"
#include "web/app_state.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::triggers {
struct Config;
}

namespace brevant_vops::web::token_routes {

// GET, HEAD bypass-tokens: 200 {"tokens": [...]}, revoked ones included, oldest first.
boost::asio::awaitable<Result<Response>> list_bypass(OrgCall call);

// POST bypass-tokens: the body first, then the path; 201 {"bypass_token": TokenOnce}.
boost::asio::awaitable<Result<Response>> mint_bypass(OrgCall call);

// DELETE bypass-tokens/{id}: the body must be empty (checked first); 200 {"bypass_token":
// TokenInfo}.
boost::asio::awaitable<Result<Response>> revoke_bypass(OrgCall call);

// GET, HEAD endpoint-secrets: 200, the endpoint view.
boost::asio::awaitable<Result<Response>> list_endpoint(OrgCall call);

// POST endpoint-secrets: the path first, then the body; 201, the endpoint view with
// "endpoint_secret" and "shown_once" (the one member that carries the secret's text).
boost::asio::awaitable<Result<Response>> mint_endpoint(OrgCall call);

// DELETE endpoint-secrets/{id}: the body must be empty (checked first); 200 {"endpoint_secret":
// TokenInfo}.
boost::asio::awaitable<Result<Response>> revoke_endpoint(OrgCall call);

// "https://{vop}.{slug}.{app domain}/__vops/e/" of a live vop; 404 when the vop is not live or
// the organisation has no recorded slug.
boost::asio::awaitable<Result<std::string>> endpoint_base(const AppState& state,
                                                          model::Uuid org_id, model::Uuid vop_id);

// {"configured", "endpoint_secrets", "note", "requests_per_minute", "scheme"}.
boost::asio::awaitable<Result<json::Value>> endpoint_view(const AppState& state,
                                                          model::Uuid org_id, model::Uuid vop_id,
                                                          const triggers::Config& config);

}  // namespace brevant_vops::web::token_routes
