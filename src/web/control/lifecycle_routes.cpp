/*
 * Turns delete and recover into one lifecycle call that differs only in its recover flag, and
 * lists deleted vops for recovery.
 */
#include "web/control/lifecycle_routes.h"

#include <utility>

#include "branches/lifecycle.h"
#include "db/store.h"
#include "web/control/route_reply.h"

namespace brevant_vops::web::lifecycle_routes {

namespace {

boost::asio::awaitable<Result<Response>> change(OrgCall call, bool recover) {
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  // The routes use vops/{any}, which leaves call.vop_id unset, so the id is parsed here from the
  // segment after "vops".
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(model::Vop vop, co_await branches::lifecycle(call.org_id, vop_id, *call.state.store,
                                                         std::move(author), recover));
  co_return reply(200, {{"vop", json::Value(vop)}});
}

}  // namespace

boost::asio::awaitable<Result<Response>> remove(OrgCall call) {
  co_return co_await change(std::move(call), false);
}

boost::asio::awaitable<Result<Response>> recover(OrgCall call) {
  co_return co_await change(std::move(call), true);
}

boost::asio::awaitable<Result<Response>> recovery(OrgCall call) {
  // The true flag asks for deleted vops instead of live ones.
  BV_CO_TRY(auto vops, co_await call.state.store->list(call.org_id, true));
  co_return reply(200, {{"vops", json::Value(vops)}});
}

}  // namespace brevant_vops::web::lifecycle_routes
