// Attaching a schedule or inbox trigger. The body is judged whole before any transaction opens,
// so an invalid schedule on an unsaved file is a 400, never a 409; only the file check and the
// schedule count need the vop's row lock.
#include <limits>

#include "db/history.h"
#include "db/store_rows.h"
#include "model/validate.h"
#include "triggers/cron/calendar.h"
#include "triggers/engine.h"
#include "triggers/limit.h"
#include "triggers/schedule/attach.h"
#include "triggers/schedule/next.h"

namespace brevant_vops::triggers {

namespace {

// One row with a single boolean column, read below as column 0; because the query is scoped by org
// and vop, a file with the same path in another vop does not count.
constexpr std::string_view FILE_EXISTS =
    "SELECT EXISTS(SELECT 1 FROM files WHERE org_id=$1 AND vop_id=$2 AND path=$3)";
// Counts every schedule row of the vop, enabled or paused, so a paused schedule still takes one of
// the schedules_per_vop places.
constexpr std::string_view COUNT_SCHEDULES =
    "SELECT count(*) FROM triggers WHERE org_id=$1 AND vop_id=$2 AND kind='schedule'";
// The eleven placeholders match, in order, the eleven params pushed in Engine::attach; RETURNING *
// hands back the stored row, defaults included, for decoding into a Trigger.
constexpr std::string_view INSERT_TRIGGER =
    "INSERT INTO triggers(id,org_id,vop_id,file_path,kind,author_kind,author_id,client,"
    "interval_seconds,cron,next_run_at) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) RETURNING *";

// The largest interval whose milliseconds still fit a signed 64-bit count.
constexpr std::int64_t max_interval_seconds = std::numeric_limits<std::int64_t>::max() / 1000;

ApiError not_a_kind() {
  return ApiError::invalid("Attach a schedule or inbox trigger; inbox has no cadence fields.");
}

ApiError no_cadence() {
  return ApiError::invalid("Choose interval_seconds or a five-field UTC cron expression.");
}

// What the body asks for, once it has passed every check that needs no database.
struct Plan {
  std::optional<std::int64_t> interval_seconds;
  std::optional<std::string> cron;
  std::optional<model::Time> next_run_at;
  // The shortest gap between two runs; schedules only.
  std::optional<std::int64_t> cadence;
};

// An inbox body yields an empty Plan. A schedule body needs exactly one of a positive
// interval_seconds or a cron text; both fields together, or an interval of 0 or below with no
// cron, fall through to no_cadence.
Result<Plan> plan(const schedule::Attach& body, model::Time now) {
  const bool has_interval = body.interval_seconds.has_value();
  const bool has_cron = body.cron.has_value();
  if (body.kind == "inbox") {
    if (has_interval || has_cron) return std::unexpected(not_a_kind());
    return Plan{};
  }
  if (body.kind != "schedule") return std::unexpected(not_a_kind());

  if (has_interval && !has_cron && *body.interval_seconds > 0) {
    const std::int64_t seconds = *body.interval_seconds;
    // The limit is 9223372036854775807 / 1000 = 9223372036854775, so 9223372036854776 is the first
    // interval refused here.
    if (seconds > max_interval_seconds)
      return std::unexpected(ApiError::invalid("The interval is too large."));
    // A throwaway trigger that carries only the interval lets schedule::next compute the first
    // run; change.cpp makes the same call when a paused schedule resumes.
    model::Trigger probe;
    probe.interval_seconds = seconds;
    // Refuses, with the same words, an interval that takes the next run past the range of
    // times the service stores.
    BV_TRY(model::Time next, schedule::next(probe, now));
    // For an interval schedule the cadence is the interval itself: 3600 seconds gives a cadence of
    // 3600.
    return Plan{seconds, std::nullopt, next, seconds};
  }
  if (has_cron && !has_interval) {
    // Parsing, the minimum gap and the first occurrence can each refuse with INVALID_CRON, so a
    // cron that never reaches a date is refused here, before any transaction opens.
    BV_TRY(auto calendar, cron::Calendar::parse(*body.cron));
    BV_TRY(std::int64_t cadence, calendar.minimum_seconds());
    BV_TRY(model::Time next, calendar.next(now));
    return Plan{std::nullopt, body.cron, next, cadence};
  }
  return std::unexpected(no_cadence());
}

ApiError below_minimum(std::int64_t cadence, std::int64_t minimum) {
  ApiError refusal = limit("schedule minimum interval", cadence, minimum,
                           "Choose a slower cadence or a plan with a shorter minimum interval.");
  nlohmann::json details = refusal.body.details;
  details.erase("maximum");
  details["minimum"] = minimum;
  return std::move(refusal).details(std::move(details));
}

}  // namespace

boost::asio::awaitable<Result<model::Trigger>> Engine::attach(model::Author author,
                                                              model::Uuid org_id,
                                                              model::Uuid vop_id,
                                                              schedule::Attach body) const {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY_VOID(model::validate_path(body.file_path));
  const model::Time now = model::now();
  BV_CO_TRY(Plan planned, plan(body, now));
  // Only schedules have a cadence; an inbox Plan leaves it empty and skips the floor.
  if (planned.cadence && *planned.cadence < config_->schedule_min_seconds)
    co_return std::unexpected(below_minimum(*planned.cadence, config_->schedule_min_seconds));

  // From here on, every step runs in the org's transaction; an early co_return drops tx without a
  // commit, so nothing written before a refusal is kept.
  BV_CO_TRY(auto tx, co_await store_.tx(org_id));
  // The row lock is taken before the count, so two attaches on one vop queue up and the second one
  // counts the first one's committed row.
  BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY(auto exists_row, co_await tx->query_one(FILE_EXISTS, org_id, vop_id, body.file_path));
  BV_CO_TRY(bool exists, exists_row.try_get<bool>(std::size_t{0}));
  if (!exists)
    co_return std::unexpected(ApiError(409, "TRIGGER_FILE_MISSING",
                                       "Save the file before attaching its trigger."));
  if (body.kind == "schedule") {
    BV_CO_TRY(auto count_row, co_await tx->query_one(COUNT_SCHEDULES, org_id, vop_id));
    BV_CO_TRY(std::int64_t count, count_row.try_get<std::int64_t>(std::size_t{0}));
    // The test is >= because the new row is not counted yet: with the default of 10 and 10
    // existing schedules, the eleventh is refused.
    if (count >= config_->schedules_per_vop)
      co_return std::unexpected(limit("schedules per vop", count, config_->schedules_per_vop,
                                      "Remove a schedule or choose a plan with more schedules "
                                      "per vop."));
  }

  // Params are pushed in the order of INSERT_TRIGGER's placeholders; an inbox trigger passes
  // interval, cron and next_run_at all as empty optionals.
  db::Params params;
  params.emplace_back(model::Uuid::v4());
  params.emplace_back(org_id);
  params.emplace_back(vop_id);
  params.emplace_back(body.file_path);
  params.emplace_back(body.kind);
  params.emplace_back(std::string(model::to_string(author.kind)));
  params.emplace_back(author.id);
  params.emplace_back(author.client);
  params.emplace_back(planned.interval_seconds);
  params.emplace_back(planned.cron);
  params.emplace_back(planned.next_run_at);
  BV_CO_TRY(auto row, co_await tx->query_one(INSERT_TRIGGER, std::move(params)));
  BV_CO_TRY(model::Trigger trigger, db::record<model::Trigger>(row));
  // The stored trigger, as JSON, becomes the history event's details; the event shares the
  // transaction, so the trigger and its created event commit together or not at all.
  nlohmann::json details = trigger;
  BV_CO_TRY_VOID(co_await secrets::vop_event(tx, org_id, vop_id, author, "trigger.created",
                                             std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return trigger;
}

}  // namespace brevant_vops::triggers
