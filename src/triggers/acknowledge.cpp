// Acknowledging a run that failed or was missed. The retention deletes an expired receipt only
// once it succeeded or was acknowledged, so this is what lets a failure go.
#include "db/history.h"
#include "db/store_rows.h"
#include "triggers/engine.h"

namespace brevant_vops::triggers {

namespace {

// Idempotent: a second acknowledgement keeps the first one's time.
constexpr std::string_view ACKNOWLEDGE_RUN =
    "UPDATE trigger_runs SET acknowledged_at=COALESCE(acknowledged_at,now()) WHERE org_id=$1 AND "
    "vop_id=$2 AND id=$3 AND status IN ('failed','missed') RETURNING *";

}  // namespace

boost::asio::awaitable<Result<Run>> Engine::acknowledge(model::Author author, model::Uuid org_id,
                                                        model::Uuid vop_id,
                                                        model::Uuid run_id) const {
  BV_CO_TRY(auto tx, co_await store_.tx(org_id));
  BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, true));
  BV_CO_TRY(auto row, co_await tx->query_opt(ACKNOWLEDGE_RUN, org_id, vop_id, run_id));
  // Unknown, another vop's, still leased or succeeded: all alike.
  if (!row) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(Run acknowledged, db::record<Run>(*row));
  nlohmann::json details = {{"run_id", run_id.str()}};
  BV_CO_TRY_VOID(co_await secrets::vop_event(tx, org_id, vop_id, author,
                                             "trigger.run_acknowledged", std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return acknowledged;
}

}  // namespace brevant_vops::triggers
