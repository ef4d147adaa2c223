#include "web/control/control_call.h"

#include "db/store.h"

namespace brevant_vops::web {

namespace {
constexpr const char* INSERT_ORG = "INSERT INTO orgs(id,slug) VALUES($1,$2) ON CONFLICT(id) DO NOTHING";
}

Result<model::Author> OrgCall::require_author() const {
  if (!author) return std::unexpected(ApiError::unauthenticated());
  return *author;
}

boost::asio::awaitable<Result<void>> require_live_vop(const OrgCall& call) {
  BV_CO_TRY_VOID(co_await call.state.store->get(call.org_id, *call.vop_id));
  co_return ok();
}

boost::asio::awaitable<Result<void>> record_org_for_groups(const OrgCall& call) {
  const auth::Member* member = call.member();
  if (call.request.head.method != "POST" || call.rest.size() != 1 || !member) co_return ok();
  db::Pool pool = call.state.store->pool();
  BV_CO_TRY_VOID(co_await pool.execute(INSERT_ORG, call.org_id, member->org_slug));
  co_return ok();
}

}  // namespace brevant_vops::web
