// Reads of the store: single statements on pooled connections, outside any transaction and
// without locks, each naming the organisation in its own conditions.
#include "db/store.h"
#include "db/store_rows.h"
#include "limits/runtime_limits.h"

namespace brevant_vops::db {

namespace {

// The deleted_at IS NULL condition makes a soft-deleted vop read as missing, both here in get()
// and in every read that calls get() first to check the vop.
constexpr std::string_view SELECT_LIVE_VOP =
    "SELECT * FROM vops WHERE org_id=$1 AND id=$2 AND deleted_at IS NULL";
// $2 is compared with (deleted_at IS NOT NULL), so false lists live vops and true lists deleted
// ones. The most recently updated come first, and id breaks ties so the order stays stable.
constexpr std::string_view SELECT_VOPS =
    "SELECT * FROM vops WHERE org_id=$1 AND (deleted_at IS NOT NULL)=$2 ORDER BY updated_at "
    "DESC,id";
constexpr std::string_view SELECT_VERSION =
    "SELECT * FROM versions WHERE org_id=$1 AND vop_id=$2 AND id=$3";
constexpr std::string_view SELECT_VERSIONS =
    "SELECT * FROM versions WHERE org_id=$1 AND vop_id=$2 ORDER BY sequence DESC";
constexpr std::string_view SELECT_TRIGGERS =
    "SELECT * FROM triggers WHERE org_id=$1 AND vop_id=$2 ORDER BY created_at,id";
constexpr std::string_view VOP_EXISTS =
    "SELECT EXISTS(SELECT 1 FROM vops WHERE org_id=$1 AND id=$2)";
constexpr std::string_view SELECT_HISTORY =
    "SELECT * FROM history_events WHERE org_id=$1 AND vop_id=$2 ORDER BY sequence";
// Rows come newest first, capped at 500, over the last $3 days by the database clock. to_jsonb
// turns each row into one JSON object in column 0, which first_column_json reads.
constexpr std::string_view SELECT_LOGS =
    "SELECT to_jsonb(l) FROM (SELECT event_id,run_id,version_id,stream,message,created_at FROM "
    "vop_logs WHERE org_id=$1 AND vop_id=$2 AND created_at>=now()-make_interval(days=>$3) "
    "ORDER BY created_at DESC,event_id DESC LIMIT 500) l";
// The window is by UTC date: with $2 = 7 and today the 10th, the condition day > 3 keeps days 4 to
// 10, which is seven days. The join has no deleted_at condition, so usage of deleted vops is still
// listed with their names.
constexpr std::string_view SELECT_USAGE =
    "SELECT to_jsonb(u) FROM (SELECT d.day, d.vop_id, k.name AS vop_name, d.runs, d.runtime_ms "
    "FROM org_usage_daily d JOIN vops k ON k.org_id=d.org_id AND k.id=d.vop_id WHERE "
    "d.org_id=$1 AND d.day > (now() AT TIME ZONE 'UTC')::date - $2 ORDER BY d.day DESC, d.runs "
    "DESC, k.name) u";
constexpr std::string_view SELECT_RUNTIME_STATUS =
    "SELECT runtime_state,runtime_step,runtime_reason,runtime_updated_at FROM orgs WHERE id=$1";

// Without runtime limits, logs are kept (and shown) for this many days.
constexpr std::int32_t default_log_days = 3;

// Decodes column 0 of every row as JSON. The first row that fails stops the loop and returns its
// error as an API error, and an empty result gives an empty vector.
Result<std::vector<nlohmann::json>> first_column_json(const Rows& rows) {
  std::vector<nlohmann::json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto value = row.try_get<nlohmann::json>(0);
    if (!value) return std::unexpected(value.error().api());
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<model::Vop>> Store::get(model::Uuid org_id,
                                                      model::Uuid vop_id) const {
  BV_CO_TRY(auto row, co_await pool_.query_opt(SELECT_LIVE_VOP, org_id, vop_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return record<model::Vop>(*row);
}

boost::asio::awaitable<Result<std::vector<model::Vop>>> Store::list(model::Uuid org_id,
                                                                    bool deleted) const {
  BV_CO_TRY(auto rows, co_await pool_.query(SELECT_VOPS, org_id, deleted));
  co_return records<model::Vop>(rows);
}

boost::asio::awaitable<Result<std::optional<std::string>>> Store::org_slug(
    model::Uuid org_id) const {
  BV_CO_TRY(auto row, co_await pool_.query_opt(SELECT_ORG_SLUG, org_id));
  if (!row) co_return std::optional<std::string>{};
  BV_CO_TRY(auto slug, row->try_get<std::string>("slug"));
  co_return std::optional<std::string>(std::move(slug));
}

boost::asio::awaitable<Result<model::Version>> Store::version(model::Uuid org_id,
                                                              model::Uuid vop_id,
                                                              model::Uuid version_id) const {
  // The vop is checked through get() first, so a version of a deleted vop reads as missing even
  // though its row still exists.
  BV_CO_TRY_VOID(co_await get(org_id, vop_id));
  BV_CO_TRY(auto row, co_await pool_.query_opt(SELECT_VERSION, org_id, vop_id, version_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return record<model::Version>(*row);
}

boost::asio::awaitable<Result<std::vector<model::Version>>> Store::versions(
    model::Uuid org_id, model::Uuid vop_id) const {
  BV_CO_TRY_VOID(co_await get(org_id, vop_id));
  BV_CO_TRY(auto rows, co_await pool_.query(SELECT_VERSIONS, org_id, vop_id));
  co_return records<model::Version>(rows);
}

boost::asio::awaitable<Result<std::vector<model::Trigger>>> Store::triggers(
    model::Uuid org_id, model::Uuid vop_id) const {
  BV_CO_TRY_VOID(co_await get(org_id, vop_id));
  BV_CO_TRY(auto rows, co_await pool_.query(SELECT_TRIGGERS, org_id, vop_id));
  co_return records<model::Trigger>(rows);
}

boost::asio::awaitable<Result<std::vector<model::HistoryEvent>>> Store::history(
    model::Uuid org_id, model::Uuid vop_id) const {
  // A deleted vop still exists here: its history stays readable.
  BV_CO_TRY(auto exists_row, co_await pool_.query_one(VOP_EXISTS, org_id, vop_id));
  // EXISTS always returns exactly one row, so query_one fits here, and a false answer becomes
  // missing.
  BV_CO_TRY(auto exists, exists_row.try_get<bool>(0));
  if (!exists) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(auto rows, co_await pool_.query(SELECT_HISTORY, org_id, vop_id));
  co_return records<model::HistoryEvent>(rows);
}

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> Store::logs(model::Uuid org_id,
                                                                        model::Uuid vop_id) const {
  BV_CO_TRY_VOID(co_await get(org_id, vop_id));
  // Uses the 3-day default unless the runtime has limits. In that case the organisation's
  // effective log retention replaces it, and a failure to read it fails the whole call.
  std::int32_t days = default_log_days;
  if (const auto* service = runtime_->limits()) {
    BV_CO_TRY(auto effective, co_await limits::RuntimeLimits::effective(*service, pool_, org_id));
    days = effective.log_retention_days;
  }
  BV_CO_TRY(auto rows, co_await pool_.query(SELECT_LOGS, org_id, vop_id, days));
  co_return first_column_json(rows);
}

// Takes days as given and checks no vop, so an organisation with no usage gets an empty list
// rather than an error.
boost::asio::awaitable<Result<std::vector<nlohmann::json>>> Store::usage(model::Uuid org_id,
                                                                         std::int32_t days) const {
  BV_CO_TRY(auto rows, co_await pool_.query(SELECT_USAGE, org_id, days));
  co_return first_column_json(rows);
}

boost::asio::awaitable<Result<runtime::BoundaryStatus>> Store::runtime_status(
    model::Uuid org_id) const {
  BV_CO_TRY(auto row, co_await pool_.query_opt(SELECT_RUNTIME_STATUS, org_id));
  // An organisation that never created a vop has no row yet.
  if (!row) co_return runtime::BoundaryStatus{};
  co_return record<runtime::BoundaryStatus>(*row);
}

}  // namespace brevant_vops::db
