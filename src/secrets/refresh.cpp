#include "secrets/refresh.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/store_rows.h"
#include "log/log.h"
#include "log/targets.h"
#include "model/version.h"
#include "model/vop.h"
#include "secrets/secret_store.h"
#include "secrets/transaction.h"

namespace brevant_vops::secrets {

namespace {


// The three reads of the readiness check and the refresh mark in one statement: one round
// trip, and one that a visit sends beside its other reads.
constexpr db::Kept READINESS{
    "SELECT EXISTS(SELECT 1 FROM vop_remixes WHERE org_id=$1 AND vop_id=$2 AND NOT "
    "initialized) AS remix_pending, (SELECT name FROM vop_secrets WHERE org_id=$1 AND "
    "vop_id=$2 AND encrypted_value IS NULL ORDER BY name LIMIT 1) AS first_unset, "
    "COALESCE((SELECT pending FROM vop_secret_refresh WHERE org_id=$1 AND vop_id=$2),false) AS "
    "marked"};
// The event id is the digest of the message and the version, so one message under one version
// always has one id: with the NOT EXISTS guard and ON CONFLICT the line is written once per
// version and message, however many visits meet it. The random run id only fills a column that
// may not be NULL.
constexpr std::string_view LOG_UNSET =
    "INSERT INTO vop_logs(org_id,vop_id,event_id,run_id,version_id,stream,message,created_at) "
    "SELECT $1,$2,md5($4||k.current_version_id::text)::uuid,$3,k.current_version_id,'system',$4,"
    "now() FROM vops k WHERE k.org_id=$1 AND k.id=$2 AND k.current_version_id IS NOT NULL AND "
    "NOT EXISTS(SELECT 1 FROM vop_logs l WHERE l.org_id=$1 AND l.vop_id=$2 AND "
    "l.version_id=k.current_version_id AND l.message=$4) ON CONFLICT DO NOTHING";
constexpr std::string_view PENDING_LOCKED =
    "SELECT pending FROM vop_secret_refresh WHERE org_id=$1 AND vop_id=$2";
constexpr std::string_view BRANCH_HEADS =
    "SELECT v.* FROM versions v JOIN vop_branches b ON b.org_id=v.org_id AND b.vop_id=v.vop_id "
    "AND b.current_version_id=v.id WHERE v.org_id=$1 AND v.vop_id=$2";
constexpr std::string_view CLEAR_MARK =
    "UPDATE vop_secret_refresh SET pending=false WHERE org_id=$1 AND vop_id=$2";

ApiError remix_pending(const model::Uuid& vop_id) {
  return ApiError(503, "REMIX_INITIALIZATION_PENDING",
                  "This remix has not finished copying its store. Retry initialization from "
                  "Versions before running it.")
      .details(nlohmann::json{{"vop_id", vop_id.str()}});
}

ApiError secret_unset(const std::string& name) {
  return ApiError(503, "SECRET_UNSET", fmt::format("Set secret {} before this vop can run.", name))
      .details(nlohmann::json{
          {"action",
           "Set a value with the vop secrets API; copied triggers keep their configuration."},
          {"current", "unset"},
          {"required", "set"},
          {"secret", name}});
}

// Stop once for the vop, then deploy each branch head; the first error ends the unit.
boost::asio::awaitable<Result<void>> stop_and_deploy(const runtime::Runtime& runtime,
                                                     const model::Vop& vop,
                                                     const std::vector<model::Version>& heads) {
  BV_CO_TRY_VOID(co_await runtime.stop(vop.org_id, vop.id));
  for (const model::Version& version : heads) {
    BV_CO_TRY(runtime::Ready ready, co_await runtime.deploy(vop, version));
    if (ready.version_id != version.id) co_return std::unexpected(ApiError::internal());
  }
  co_return ok();
}

}  // namespace

ApiError refresh_error() {
  return ApiError(503, "SECRET_REFRESH_PENDING",
                  "The secret change is saved. Runtime refresh failed; the next request retries "
                  "before running.")
      .details(nlohmann::json{{"change_committed", true}});
}

db::Statement readiness_statement(model::Uuid org_id, model::Uuid vop_id) {
  db::Params params{db::Param(org_id), db::Param(vop_id)};
  return db::Sql(READINESS).statement(std::move(params));
}

Result<Readiness> readiness(const db::Rows& rows) {
  if (rows.size() != 1) return std::unexpected(ApiError::internal());
  const db::Row row = rows[0];
  Readiness out;
  BV_TRY(out.remix_pending, row.try_get<bool>("remix_pending"));
  BV_TRY(out.first_unset, row.try_get<std::optional<std::string>>("first_unset"));
  BV_TRY(out.marked, row.try_get<bool>("marked"));
  return out;
}

namespace {

boost::asio::awaitable<Result<void>> check_ready(db::Pool pool, model::Uuid org_id,
                                                 model::Uuid vop_id, const Readiness& read) {
  if (read.remix_pending) co_return std::unexpected(remix_pending(vop_id));
  if (!read.first_unset) co_return ok();
  const std::string& name = *read.first_unset;
  const std::string message = fmt::format("SECRET_UNSET: set {} before this vop can run", name);
  BV_CO_TRY_VOID(co_await pool.execute(LOG_UNSET, org_id, vop_id, model::Uuid::v4(), message));
  co_return std::unexpected(secret_unset(name));
}

boost::asio::awaitable<Result<Readiness>> read_readiness(db::Pool pool, model::Uuid org_id,
                                                        model::Uuid vop_id) {
  BV_CO_TRY(db::Rows rows, co_await pool.run(readiness_statement(org_id, vop_id)));
  co_return readiness(rows);
}

}  // namespace

boost::asio::awaitable<Result<void>> ensure_ready(db::Pool pool, model::Uuid org_id,
                                                  model::Uuid vop_id) {
  BV_CO_TRY(Readiness read, co_await read_readiness(pool, org_id, vop_id));
  co_return co_await check_ready(pool, org_id, vop_id, read);
}

boost::asio::awaitable<Result<void>> refresh(db::Pool pool, const db::Store& store,
                                             model::Uuid org_id, model::Uuid vop_id) {
  BV_CO_TRY(Readiness read, co_await read_readiness(pool, org_id, vop_id));
  co_return co_await refresh(pool, store, org_id, vop_id, read);
}

boost::asio::awaitable<Result<void>> refresh(db::Pool pool, const db::Store& store,
                                             model::Uuid org_id, model::Uuid vop_id,
                                             Readiness read) {
  BV_CO_TRY_VOID(co_await check_ready(pool, org_id, vop_id, read));
  if (!read.marked) co_return ok();

  // Through the Store's gate: the deploys below read the vop's environment on other pooled
  // connections while this transaction holds its own.
  BV_CO_TRY(db::OrgTx tx, co_await store.tx(org_id));
  BV_CO_TRY(model::Vop vop, co_await lock_vop(*tx, org_id, vop_id));

  BV_CO_TRY(db::Row locked, co_await tx->query_one(PENDING_LOCKED, org_id, vop_id));
  BV_CO_TRY(bool still_marked, locked.try_get<bool>(0));
  if (still_marked) {
    BV_CO_TRY(db::Rows rows, co_await tx->query(BRANCH_HEADS, org_id, vop_id));
    BV_CO_TRY(std::vector<model::Version> heads, db::records<model::Version>(rows));

    auto done = co_await stop_and_deploy(*store.runtime(), vop, heads);
    if (!done) {
      log::warn(log::target::secrets, "Secret refresh pending; next request retries before serving",
                {{"org", org_id.str()}, {"vop", vop_id.str()}, {"code", done.error().body.code}});
      // The mark stays set for the next caller; the runtime is not rolled back with it.
      (void)co_await tx.rollback();
      co_return std::unexpected(refresh_error());
    }
    BV_CO_TRY_VOID(co_await tx->execute(CLEAR_MARK, org_id, vop_id));
  }
  // Else a refresh that held the lock before us has just deployed: nothing to do but commit.
  BV_CO_TRY_VOID(co_await tx.commit());
  co_await store.runtime()->committed(org_id);
  co_return ok();
}

}  // namespace brevant_vops::secrets

namespace brevant_vops::secrets {

boost::asio::awaitable<Result<void>> SecretStore::refresh(const db::Store& store,
                                                          model::Uuid org_id,
                                                          model::Uuid vop_id) const {
  co_return co_await secrets::refresh(pool, store, org_id, vop_id);
}

}  // namespace brevant_vops::secrets
