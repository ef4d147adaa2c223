/*
 * Serves a vop's bypass-token and endpoint-secret routes. Bypass routes go straight to the store's
 * token calls. Endpoint routes also build an endpoint view: endpoint_base turns the vop name,
 * organisation slug and app domain into an address, and endpoint_view adds the guide scheme, the
 * effective per-minute limit, the listed secrets and a note chosen by whether an endpoint key is
 * configured. Each write asks for an author first, and each revoke then requires an empty body
 * before it reads its path ids.
 */
#include "web/control/token_routes.h"

#include <optional>
#include <string_view>
#include <utility>

#include "db/store.h"
#include "endpoints/guide.h"
#include "endpoints/key.h"
#include "limits/runtime_limits.h"
#include "model/bodies.h"
#include "model/token.h"
#include "triggers/config.h"
#include "web/control/route_reply.h"
#include "web/control/vop_routes.h"

namespace brevant_vops::web::token_routes {

namespace {

// Chosen when the config holds an endpoint key; unconfigured_note is used otherwise.
constexpr std::string_view configured_note =
    "A secret works two ways: put it in the address for a sender that cannot sign anything, or "
    "sign the request with it. Either way this vop stays closed to everyone else.";
constexpr std::string_view unconfigured_note =
    "This Brevant service has not been given an endpoint signing key, so no secret can be minted "
    "for this vop yet. Ask Brevant to configure it.";
constexpr std::string_view shown_once_warning =
    "This is the only time this secret is shown; this service stores only its hash and cannot "
    "show it again. Treat it as a credential: it lets its holder run this vop.";

// The settings of the call, or the built-in defaults (no endpoint key) when it carries none.
const triggers::Config& settings(const OrgCall& call) {
  // A function-local static, built once and shared, so the returned reference stays valid after
  // the call ends.
  static const triggers::Config defaults;
  return call.config ? *call.config : defaults;
}

// Keeps id, name, creation and revocation times but drops the token text, so the minted secret can
// be shown in the same form as the listed ones.
model::TokenInfo listing_form(const model::TokenOnce& token) {
  return model::TokenInfo{token.id, token.name, token.created_at, token.revoked_at};
}

}  // namespace

boost::asio::awaitable<Result<std::string>> endpoint_base(const AppState& state,
                                                          model::Uuid org_id,
                                                          model::Uuid vop_id) {
  BV_CO_TRY(model::Vop vop, co_await state.store->get(org_id, vop_id));
  BV_CO_TRY(auto slug, co_await state.store->org_slug(org_id));
  // An organisation without a recorded slug has no address, so the view is refused as missing.
  if (!slug) co_return std::unexpected(ApiError::missing());
  // The vop's address followed by the fixed path; a secret's text is appended to this to form the
  // address a sender calls.
  co_return vop_routes::address(vop.name, *slug, state.app_domain) + "/__vops/e/";
}

boost::asio::awaitable<Result<json::Value>> endpoint_view(const AppState& state,
                                                          model::Uuid org_id, model::Uuid vop_id,
                                                          const triggers::Config& config) {
  const db::Store& store = *state.store;
  BV_CO_TRY(std::string base, co_await endpoint_base(state, org_id, vop_id));
  json::Value scheme = endpoints::guide(base);
  // Stays JSON null when the runtime has no limits configured.
  json::Value per_minute = nullptr;
  if (const limits::RuntimeLimits* service = store.runtime()->limits()) {
    BV_CO_TRY(limits::RuntimeLimits limits,
              co_await limits::RuntimeLimits::effective(*service, store.pool(), org_id));
    per_minute = limits.endpoint_requests_per_minute;
  }
  BV_CO_TRY(auto secrets, co_await store.endpoint_secrets(org_id, vop_id));
  // This reflects only whether a signing key exists, not whether any secrets have been minted.
  const bool configured = config.endpoint_key.has_value();
  co_return json::Value{{"configured", configured},
                        {"endpoint_secrets", json::Value(secrets)},
                        {"note", std::string(configured ? configured_note : unconfigured_note)},
                        {"requests_per_minute", std::move(per_minute)},
                        {"scheme", std::move(scheme)}};
}

boost::asio::awaitable<Result<Response>> list_bypass(OrgCall call) {
  // Index 1 of the path after {org} is the vop id; the revoke routes read the credential id at
  // index 3.
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(auto tokens, co_await call.state.store->tokens(call.org_id, vop_id));
  co_return reply(200, {{"tokens", json::Value(tokens)}});
}

boost::asio::awaitable<Result<Response>> mint_bypass(OrgCall call) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto input, co_await body<model::MintToken>(std::move(call.request)));
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(model::TokenOnce token, co_await call.state.store->mint(
                                        call.org_id, vop_id, std::move(input.name),
                                        std::move(author)));
  co_return reply(201, {{"bypass_token", json::Value(token)}});
}

boost::asio::awaitable<Result<Response>> revoke_bypass(OrgCall call) {
  BV_CO_TRY(model::Author author, call.require_author());
  // Checked before either path id is parsed, so a request with a body is refused even when its ids
  // are malformed.
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(model::Uuid token_id, path_id(call, 3));
  BV_CO_TRY(model::TokenInfo token, co_await call.state.store->revoke(
                                        call.org_id, vop_id, token_id, std::move(author)));
  co_return reply(200, {{"bypass_token", json::Value(token)}});
}

boost::asio::awaitable<Result<Response>> list_endpoint(OrgCall call) {
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(json::Value view,
            co_await endpoint_view(call.state, call.org_id, vop_id, settings(call)));
  co_return reply(200, view);
}

boost::asio::awaitable<Result<Response>> mint_endpoint(OrgCall call) {
  // Taken once so that minting and the view both use the same key, and "configured" agrees with
  // the key used for the secret.
  const triggers::Config& config = settings(call);
  BV_CO_TRY(model::Author author, call.require_author());
  // Here the path is parsed before the body, so a malformed vop id is refused before the body is
  // read.
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(auto input, co_await body<model::MintToken>(std::move(call.request)));
  BV_CO_TRY(model::TokenOnce secret,
            co_await call.state.store->mint_endpoint_secret(
                call.org_id, vop_id, std::move(input.name),
                endpoints::EndpointKey::from(config.endpoint_key), std::move(author)));
  // Committed from here on: a failure below answers the request with its error, the secret
  // stays listed, and its text is not shown again.
  BV_CO_TRY(json::Value view, co_await endpoint_view(call.state, call.org_id, vop_id, config));
  // Looked up again to build the address for the new secret; if it fails, the secret is already
  // stored.
  BV_CO_TRY(std::string base, co_await endpoint_base(call.state, call.org_id, vop_id));
  // The only member that carries the secret's text; for example, a base ending in "/__vops/e/"
  // plus the token gives the full sender address.
  view["shown_once"] = json::Value{{"address", base + secret.token},
                                   {"name", secret.name},
                                   {"secret", secret.token},
                                   {"warning", std::string(shown_once_warning)}};
  // Set alongside the listed secrets so the caller can match the new one by id.
  view["endpoint_secret"] = json::Value(listing_form(secret));
  co_return reply(201, view);
}

boost::asio::awaitable<Result<Response>> revoke_endpoint(OrgCall call) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(model::Uuid secret_id, path_id(call, 3));
  BV_CO_TRY(model::TokenInfo secret, co_await call.state.store->revoke_endpoint_secret(
                                         call.org_id, vop_id, secret_id, std::move(author)));
  co_return reply(200, {{"endpoint_secret", json::Value(secret)}});
}

}  // namespace brevant_vops::web::token_routes
