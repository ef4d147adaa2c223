/*
 * Holds the SQL and the coroutines that every secret write is built from, each run on a
 * transaction the caller owns. `org_tx` opens the Store's organisation transaction first and then
 * takes the transaction-scoped advisory lock inside it, so the lock ends when that transaction
 * ends. The other steps each run one statement inside the transaction and return either success or
 * the database's error.
 */
#include "secrets/transaction.h"

#include <string>

#include "db/locks.h"
#include "db/store_rows.h"

namespace brevant_vops::secrets {

namespace {

// FOR UPDATE makes other writers and refreshes of this vop wait until this transaction ends;
// `SELECT *` hands the whole row to `db::record<model::Vop>`.
constexpr std::string_view LOCK_VOP =
    "SELECT * FROM vops WHERE org_id=$1 AND id=$2 AND deleted_at IS NULL FOR UPDATE";
// $7 is a count of whole days: with recovery_days 30, a value archived now gets a recover_until
// thirty days ahead. Each row gets its own random id, so archiving one name twice keeps both
// earlier values.
constexpr std::string_view ARCHIVE =
    "INSERT INTO secret_recovery(id,org_id,scope_id,scope_kind,name,encrypted_value,recover_"
    "until) VALUES($1,$2,$3,$4,$5,$6,now()+make_interval(days=>$7))";
// The upsert on (org_id, vop_id) turns a second mark into an update of the same row instead of a
// unique-key failure.
constexpr std::string_view PENDING =
    "INSERT INTO vop_secret_refresh(org_id,vop_id,pending) VALUES($1,$2,true) ON "
    "CONFLICT(org_id,vop_id) DO UPDATE SET pending=true";
constexpr std::string_view GROUP_EVENT =
    "INSERT INTO org_secret_history(org_id,group_id,kind,author_kind,author_id,client,details) "
    "VALUES($1,$2,$3,$4,$5,$6,$7)";

}  // namespace

boost::asio::awaitable<Result<db::OrgTx>> org_tx(const db::Store& store, model::Uuid org_id) {
  BV_CO_TRY(db::OrgTx tx, co_await store.tx(org_id));
  BV_CO_TRY_VOID(co_await db::advisory_xact_lock(*tx, db::org_lock_key(org_id),
                                                 db::LockSeed::secret_writes));
  co_return std::move(tx);
}

boost::asio::awaitable<Result<model::Vop>> lock_vop(db::Transaction& tx, model::Uuid org_id,
                                                    model::Uuid vop_id) {
  BV_CO_TRY(auto row, co_await tx.query_opt(LOCK_VOP, org_id, vop_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return db::record<model::Vop>(*row);
}

boost::asio::awaitable<Result<void>> archive(db::Transaction& tx, std::string_view scope,
                                             std::string_view name, model::Uuid org_id,
                                             model::Uuid scope_id,
                                             const std::optional<db::Bytes>& previous,
                                             std::int32_t recovery_days) {
  // Absent when the name had no row or its row held NULL, so an unset name leaves no recovery
  // copy.
  if (!previous) co_return ok();
  BV_CO_TRY_VOID(co_await tx.execute(ARCHIVE, model::Uuid::v4(), org_id, scope_id,
                                     std::string(scope), std::string(name), *previous,
                                     recovery_days));
  co_return ok();
}

boost::asio::awaitable<Result<void>> pending(db::Transaction& tx, model::Uuid org_id,
                                             model::Uuid vop_id) {
  BV_CO_TRY_VOID(co_await tx.execute(PENDING, org_id, vop_id));
  co_return ok();
}

boost::asio::awaitable<Result<void>> group_event(db::Transaction& tx, model::Uuid org_id,
                                                 model::Uuid group_id, std::string_view kind,
                                                 const model::Author& author,
                                                 nlohmann::json details) {
  BV_CO_TRY_VOID(co_await tx.execute(GROUP_EVENT, org_id, group_id, std::string(kind),
                                     std::string(model::to_string(author.kind)), author.id,
                                     author.client, std::move(details)));
  co_return ok();
}

}  // namespace brevant_vops::secrets
