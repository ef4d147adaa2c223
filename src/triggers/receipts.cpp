// Writing and reading run receipts.
#include "db/store_rows.h"
#include "triggers/engine.h"

namespace brevant_vops::triggers {

namespace {

// RETURNING * hands back the stored row, which db::record turns into a Run.
constexpr std::string_view INSERT_RUN =
    "INSERT INTO trigger_runs(id,org_id,vop_id,trigger_id,file_path,kind,source,due_at,"
    "created_at,previous_run_at,message_id,status,reason,lease_until,expires_at,finished_at) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16) RETURNING *";
constexpr std::string_view SELECT_RUN =
    "SELECT * FROM trigger_runs WHERE org_id=$1 AND vop_id=$2 AND id=$3";
// Keyset paging, newest first. Rows strictly before the cursor pair ($3,$4) in (created_at,id)
// order are returned, and a null $3 gives the first page. LIMIT 101 fetches one row past page_size
// to detect more.
constexpr std::string_view SELECT_PAGE =
    "SELECT * FROM trigger_runs WHERE org_id=$1 AND vop_id=$2 AND ($3::timestamptz IS NULL OR "
    "(created_at,id)<($3,$4)) ORDER BY created_at DESC,id DESC LIMIT 101";

// Must stay one below the LIMIT in SELECT_PAGE.
constexpr std::size_t page_size = 100;

}  // namespace

nlohmann::json RunPage::to_json() const {
  return nlohmann::json{{"has_more", has_more},
                        {"next_cursor", next_cursor ? nlohmann::json(next_cursor->str())
                                                    : nlohmann::json(nullptr)},
                        {"runs", json_array(runs)}};
}

boost::asio::awaitable<Result<Run>> Engine::insert_run(
    db::Transaction& tx, model::Uuid org_id, model::Uuid vop_id,
    const std::optional<model::Trigger>& trigger, std::string source, model::Time due_at,
    model::Time now, std::optional<model::Uuid> message_id, std::optional<ApiError> reason) const {
  // A reason means missed, and no reason means leased. Only missed receipts get finished_at.
  const std::string status = reason ? "missed" : "leased";
  std::optional<nlohmann::json> reason_json;
  if (reason) reason_json = reason->body.to_json();
  // Example: source "manual" gives kind "schedule".
  const std::string kind = source == "inbox" ? "inbox" : "schedule";
  // Lease and expiry are computed for missed receipts too.
  const auto lease_until = now + std::chrono::seconds(config_->lease_seconds);
  const auto expires_at = config_->expires(now);
  std::optional<model::Time> finished_at;
  if (reason) finished_at = now;
  std::optional<model::Uuid> trigger_id;
  std::optional<std::string> file_path;
  std::optional<model::Time> previous_run_at;
  // Without a trigger, the trigger id, file path and previous run time are all stored as NULL.
  if (trigger) {
    trigger_id = trigger->id;
    file_path = trigger->file_path;
    previous_run_at = trigger->last_run_at;
  }
  db::Params params;
  params.emplace_back(model::Uuid::v4());
  params.emplace_back(org_id);
  params.emplace_back(vop_id);
  params.emplace_back(trigger_id);
  params.emplace_back(file_path);
  params.emplace_back(kind);
  params.emplace_back(source);
  params.emplace_back(due_at);
  params.emplace_back(now);
  params.emplace_back(previous_run_at);
  params.emplace_back(message_id);
  params.emplace_back(status);
  params.emplace_back(reason_json);
  params.emplace_back(lease_until);
  params.emplace_back(expires_at);
  params.emplace_back(finished_at);
  BV_CO_TRY(auto row, co_await tx.query_one(INSERT_RUN, std::move(params)));
  co_return db::record<Run>(row);
}

boost::asio::awaitable<Result<Run>> Engine::run(model::Uuid org_id, model::Uuid vop_id,
                                                model::Uuid run_id) const {
  auto pool = store_.pool();
  BV_CO_TRY(auto row, co_await pool.query_opt(SELECT_RUN, org_id, vop_id, run_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return db::record<Run>(*row);
}

boost::asio::awaitable<Result<RunPage>> Engine::page(model::Uuid org_id, model::Uuid vop_id,
                                                     std::optional<model::Uuid> before) const {
  std::optional<model::Time> cursor_at;
  std::optional<model::Uuid> cursor_id;
  // The cursor must name a run of this vop. Otherwise the missing error from run propagates.
  if (before) {
    BV_CO_TRY(auto cursor, co_await run(org_id, vop_id, *before));
    cursor_at = cursor.created_at;
    cursor_id = cursor.id;
  }
  auto pool = store_.pool();
  BV_CO_TRY(auto rows, co_await pool.query(SELECT_PAGE, org_id, vop_id, cursor_at, cursor_id));
  BV_CO_TRY(auto runs, db::records<Run>(rows));
  RunPage page;
  // Example: 101 rows give has_more true, the list is trimmed to 100, and the 100th id becomes the
  // cursor. The next call looks up that run's created_at.
  page.has_more = runs.size() > page_size;
  if (page.has_more) {
    runs.resize(page_size);
    page.next_cursor = runs.back().id;
  }
  page.runs = std::move(runs);
  co_return page;
}

}  // namespace brevant_vops::triggers
