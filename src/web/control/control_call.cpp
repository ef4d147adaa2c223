/*
 * Checks that handlers run before their work; each returns ok or an ApiError that BV_CO_TRY stops
 * on.
 */
#include "web/control/control_call.h"

#include "db/store.h"

namespace brevant_vops::web {

Result<model::Author> OrgCall::require_author() const {
  if (!author) return std::unexpected(ApiError::unauthenticated());
  return *author;
}

boost::asio::awaitable<Result<void>> require_live_vop(const OrgCall& call) {
  // Reads vop_id without a check, so only rows whose pattern names {vop} may call this.
  BV_CO_TRY_VOID(co_await call.state.store->get(call.org_id, *call.vop_id));
  co_return ok();
}

boost::asio::awaitable<Result<void>> record_org_for_groups(const OrgCall& call) {
  const auth::Member* member = call.member();
  // Only a member's POST to exactly "secret-groups" (rest of size one) records the organisation;
  // every other call passes untouched.
  if (call.request.head.method != "POST" || call.rest.size() != 1 || !member) co_return ok();
  co_return co_await call.state.store->record_org(member->org_slug, call.org_id);
}

}  // namespace brevant_vops::web
