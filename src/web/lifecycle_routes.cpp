/*
 * Serves the deletion lifecycle routes. delete_vop and recover_vop both go through change, which
 * requires an author and an empty body and then passes the recover flag to branches::lifecycle.
 * recovery_list asks the store for the organisation's listing, with its second argument set to
 * true.
 */
#include "web/lifecycle_routes.h"

#include "branches/lifecycle.h"
#include "db/store.h"
#include "json/strict.h"
#include "web/extract.h"

namespace brevant_vops::web {

namespace {

// With recover false the vop is deleted, with true it is recovered; an author is required first
// and the body must be empty before anything changes.
boost::asio::awaitable<Result<Response>> change(OrgCall call, bool recover) {
  BV_CO_TRY(auto author, call.require_author());
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  BV_CO_TRY(auto vop, co_await branches::lifecycle(call.org_id, *call.vop_id, *call.state.store,
                                                   std::move(author), recover));
  nlohmann::json reply = {{"vop", vop}};
  co_return Response::json(200, json::write(reply));
}

}  // namespace

boost::asio::awaitable<Result<Response>> delete_vop(OrgCall call) {
  co_return co_await change(std::move(call), false);
}

boost::asio::awaitable<Result<Response>> recover_vop(OrgCall call) {
  co_return co_await change(std::move(call), true);
}

boost::asio::awaitable<Result<Response>> recovery_list(OrgCall call) {
  BV_CO_TRY(auto vops, co_await call.state.store->list(call.org_id, true));
  nlohmann::json reply = {{"vops", vops}};
  co_return Response::json(200, json::write(reply));
}

}  // namespace brevant_vops::web
