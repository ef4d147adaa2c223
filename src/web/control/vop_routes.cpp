/*
 * Handles vop records under an organisation. Each handler takes the author, path id and body in
 * its own order, calls the db::Store through call.state.store and wraps the result with `reply`.
 * create alone builds an address, from the new vop's name, the member's slug and the service's app
 * domain, and returns the token made with the vop. read assembles one vop from three store reads:
 * the vop, its current version and its triggers.
 */
#include "web/control/vop_routes.h"

#include <utility>

#include "db/store.h"
#include "model/bodies.h"
#include "web/control/route_reply.h"

namespace brevant_vops::web::vop_routes {

std::string address(std::string_view name, std::string_view slug, std::string_view app_domain) {
  std::string out = "https://";
  out.append(name).append(".").append(slug).append(".").append(app_domain);
  return out;
}

boost::asio::awaitable<Result<Response>> list(OrgCall call) {
  // The store's second argument is passed as false; the header's "live vops" is what the store
  // returns for it.
  BV_CO_TRY(auto vops, co_await call.state.store->list(call.org_id, false));
  co_return reply(200, {{"vops", json::Value(vops)}});
}

boost::asio::awaitable<Result<Response>> create(OrgCall call) {
  // The author is checked first, then the member. A call with an author but no member is still
  // refused as unauthenticated.
  BV_CO_TRY(model::Author author, call.require_author());
  const auth::Member* member = call.member();
  if (!member) co_return std::unexpected(ApiError::unauthenticated());
  db::Owner owner = db::Owner::from(*member);
  // The body is parsed only after both checks, so an unauthenticated call is refused before its
  // body is read.
  BV_CO_TRY(auto input, co_await body<model::CreateVop>(std::move(call.request)));
  BV_CO_TRY(db::Created created,
            co_await call.state.store->create(owner, std::move(author), std::move(input)));
  // The member's slug: creation has just recorded the organisation under it, or refused with
  // ORG_ROUTE_CHANGED.
  std::string at = address(created.vop.name, owner.slug, call.state.app_domain);
  co_return reply(201, {{"address", std::move(at)},
                        {"bypass_token", json::Value(created.token)},
                        {"version", json::Value(created.version)},
                        {"vop", json::Value(created.vop)}});
}

boost::asio::awaitable<Result<Response>> read(OrgCall call) {
  const db::Store& store = *call.state.store;
  // Parses the vop id from path segment 1, the {vop} after "vops".
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(model::Vop vop, co_await store.get(call.org_id, vop_id));
  // Creation commits a vop together with its first version, so a live vop without one is a
  // fault of ours, not the caller's.
  if (!vop.current_version_id) co_return std::unexpected(ApiError::internal());
  // Only the current version is read, so the files shown are those of the published version.
  BV_CO_TRY(model::Version version,
            co_await store.version(call.org_id, vop_id, *vop.current_version_id));
  BV_CO_TRY(auto triggers, co_await store.triggers(call.org_id, vop_id));
  co_return reply(200, {{"files", model::file_set_json(version.files)},
                        {"triggers", json::Value(triggers)},
                        {"version", json::Value(version)},
                        {"vop", json::Value(vop)}});
}

boost::asio::awaitable<Result<Response>> disable(OrgCall call) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto input, co_await body<model::DisableVop>(std::move(call.request)));
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  // disable and enable share set_disabled; disable passes the body's reason and the author.
  BV_CO_TRY(model::Vop vop, co_await call.state.store->set_disabled(
                                call.org_id, vop_id, std::move(input.reason), std::move(author)));
  co_return reply(200, {{"vop", json::Value(vop)}});
}

boost::asio::awaitable<Result<Response>> enable(OrgCall call) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  // Enabling passes no reason to the same store call; the rest is identical to disable.
  BV_CO_TRY(model::Vop vop, co_await call.state.store->set_disabled(
                                call.org_id, vop_id, std::nullopt, std::move(author)));
  co_return reply(200, {{"vop", json::Value(vop)}});
}

boost::asio::awaitable<Result<Response>> save(OrgCall call) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(auto input, co_await body<model::SaveFiles>(std::move(call.request)));
  // The store returns the new version, which is the only field in the reply.
  BV_CO_TRY(model::Version version, co_await call.state.store->save(
                                        call.org_id, vop_id, std::move(author), std::move(input)));
  co_return reply(200, {{"version", json::Value(version)}});
}

}  // namespace brevant_vops::web::vop_routes
