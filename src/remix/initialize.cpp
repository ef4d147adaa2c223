/*
 * Makes a remix ready to run. Under an advisory transaction lock keyed by the remix, it reads the
 * lineage row, and if the remix is not initialised, checks that the source is still readable. It
 * copies the source schema (with rows if asked) unless already copied, then marks the row
 * initialised. A failed copy commits its error code before returning. After the commit and the
 * lock are released, the secrets refresh runs for every call.
 */
#include "remix/initialize.h"

#include "db/locks.h"
#include "db/store.h"
#include "remix/visibility.h"
#include "store/vop_store.h"

namespace brevant_vops::remix {

namespace {

constexpr std::string_view kSelectInitState =
    "SELECT source_org_id,source_vop_id,include_rows,schema_copied,initialized FROM vop_remixes "
    "WHERE org_id=$1 AND vop_id=$2";
// Kept in the lineage row so that a later call can retry and the member can see why initialisation
// stopped.
constexpr std::string_view kRecordInitFailure =
    "UPDATE vop_remixes SET failure_code=$3 WHERE org_id=$1 AND vop_id=$2";
// Clears any failure code left by an earlier attempt.
constexpr std::string_view kMarkInitialized =
    "UPDATE vop_remixes SET initialized=true,failure_code=NULL WHERE org_id=$1 AND vop_id=$2";

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> initialize(Services services,
                                                          model::Uuid caller_org,
                                                          model::Vop remix) {
  const db::Store& store = services.store;
  const model::Uuid org_id = remix.org_id;
  const model::Uuid vop_id = remix.id;
  {
    BV_CO_TRY(auto tx, co_await store.tx(org_id));
    // Two calls on one remix queue here until the first transaction ends.
    BV_CO_TRY_VOID(co_await db::advisory_xact_lock(tx, db::remix_lock_key(org_id, vop_id),
                                                   db::LockSeed::remix_initialisation));
    // The call stops here when the remix vop itself cannot be read.
    BV_CO_TRY_VOID(co_await store.get(org_id, vop_id));
    BV_CO_TRY(auto row, co_await tx->query_opt(kSelectInitState, org_id, vop_id));
    // A vop without a lineage row is not a remix and is answered as missing.
    if (!row) co_return std::unexpected(ApiError::missing());
    BV_CO_TRY(auto initialized, row->try_get<bool>("initialized"));
    if (!initialized) {
      BV_CO_TRY(auto source_org, row->try_get<model::Uuid>("source_org_id"));
      BV_CO_TRY(auto source_vop, row->try_get<model::Uuid>("source_vop_id"));
      BV_CO_TRY(auto include_rows, row->try_get<bool>("include_rows"));
      BV_CO_TRY(auto schema_copied, row->try_get<bool>("schema_copied"));
      // A source that became unreadable blocks initialisation; the lock is released when the
      // transaction is dropped.
      BV_CO_TRY_VOID(co_await readable(store, source_org, source_vop, caller_org));
      if (!schema_copied) {
        // The copy runs inside the locked transaction, so no concurrent call starts a second copy.
        auto copied = co_await services.vops.copy_schema(source_org, source_vop, org_id, vop_id,
                                                         include_rows);
        if (!copied) {
          // The failure is kept for the member to see and for the retry; if it cannot be kept,
          // the database's own refusal is what the caller hears.
          BV_CO_TRY_VOID(co_await tx->execute(kRecordInitFailure, org_id, vop_id,
                                              copied.error().body.code));
          BV_CO_TRY_VOID(co_await tx.commit());
          co_return std::unexpected(std::move(copied).error());
        }
      }
      BV_CO_TRY_VOID(co_await tx->execute(kMarkInitialized, org_id, vop_id));
    }
    // A remix that was already initialised commits without changes and goes straight to the
    // refresh.
    BV_CO_TRY_VOID(co_await tx.commit());
  }
  // After the lock is released: this may stop and redeploy the remix.
  BV_CO_TRY_VOID(co_await services.vops.secrets().refresh(store, org_id, vop_id));
  // Reached only when the refresh also succeeded; a refresh error is answered while initialized
  // stays true.
  co_return nlohmann::json{{"ready", true}};
}

}  // namespace brevant_vops::remix
