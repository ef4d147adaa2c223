// Member operations on one trigger: pause, resume and remove, and run now. Each holds, inside
// the organisation's transaction, first the vop's row lock and then the trigger's, in that
// order; the engine's sweep passes over a trigger locked here (SKIP LOCKED).
#include "db/history.h"
#include "db/store_rows.h"
#include "triggers/engine.h"
#include "triggers/schedule/next.h"

namespace brevant_vops::triggers {

namespace {

// Only schedule and inbox rows can be changed; a trigger of any other kind, or one in another vop,
// reads as not found. FOR UPDATE holds the row until commit.
constexpr std::string_view LOCK_CHANGEABLE_TRIGGER =
    "SELECT * FROM triggers WHERE org_id=$1 AND vop_id=$2 AND id=$3 AND kind IN "
    "('schedule','inbox') FOR UPDATE";
// Scoped by id alone, since the row was already found within this org and vop and is now locked.
constexpr std::string_view DELETE_TRIGGER = "DELETE FROM triggers WHERE id=$1";
constexpr std::string_view SET_ENABLED =
    "UPDATE triggers SET enabled=$2,next_run_at=$3,author_kind=$4,author_id=$5,client=$6,"
    "updated_at=now() WHERE id=$1";
constexpr std::string_view LOCK_SCHEDULE_TRIGGER =
    "SELECT * FROM triggers WHERE org_id=$1 AND vop_id=$2 AND id=$3 AND kind='schedule' FOR "
    "UPDATE";
// Writing the run's id and lease end onto the trigger marks it busy, so a later run_now sees
// lease_id and answers TRIGGER_BUSY.
constexpr std::string_view LEASE_TRIGGER =
    "UPDATE triggers SET lease_id=$2,lease_until=$3 WHERE id=$1";

// Gives JSON null when there is no lease, so active_run is present in the event details either
// way.
nlohmann::json optional_id(const std::optional<model::Uuid>& id) {
  if (!id) return nullptr;
  return id->str();
}

}  // namespace

// The trigger is locked and read before the operation is checked. An unknown operation on a
// missing trigger therefore answers 404, not 400, and a refused operation returns before any
// write.
boost::asio::awaitable<Result<nlohmann::ordered_json>> Engine::change(
    model::Uuid org_id, model::Uuid vop_id, model::Uuid trigger_id, std::string operation,
    model::Author author) const {
  BV_CO_TRY(auto tx, co_await store_.tx(org_id));
  BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY(auto row, co_await tx->query_opt(LOCK_CHANGEABLE_TRIGGER, org_id, vop_id, trigger_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(auto trigger, db::record<model::Trigger>(*row));
  const model::Time now = model::now();
  std::optional<model::Time> next_run_at = trigger.next_run_at;
  // Only resuming a paused schedule picks a new next run from now, so occurrences that fell due
  // while it was paused are not replayed. Resuming an enabled schedule, pausing, and inbox
  // triggers all keep next_run_at as it was.
  if (trigger.kind == "schedule" && operation == "resume" && !trigger.enabled) {
    BV_CO_TRY(auto next, schedule::next(trigger, now));
    next_run_at = next;
  }
  if (operation == "remove") {
    BV_CO_TRY_VOID(co_await tx->execute(DELETE_TRIGGER, trigger.id));
  } else if (operation == "pause" || operation == "resume") {
    const bool enabled = operation == "resume";
    BV_CO_TRY_VOID(co_await tx->execute(SET_ENABLED, trigger.id, enabled, next_run_at,
                                        std::string(model::to_string(author.kind)), author.id,
                                        author.client));
  } else {
    co_return std::unexpected(ApiError::invalid("Choose pause, resume or remove."));
  }
  // unclaimed_work_cancelled is true for pause and remove; previous_next_run_at comes from the row
  // as read before any change.
  nlohmann::json details = {{"active_run", optional_id(trigger.lease_id)},
                            {"previous_next_run_at", model::time_json(trigger.next_run_at)},
                            {"trigger_id", trigger.id.str()},
                            {"unclaimed_work_cancelled", operation != "resume"}};
  // Yields trigger.pause, trigger.resume or trigger.remove; no other operation gets this far.
  const std::string kind = "trigger." + operation;
  BV_CO_TRY_VOID(
      co_await secrets::vop_event(tx, org_id, vop_id, author, kind, std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  nlohmann::ordered_json reply;
  reply["operation"] = operation;
  reply["trigger_id"] = trigger.id.str();
  co_return reply;
}

// The receipt is written and the trigger leased in one transaction, committed at the end of the
// inner block. Only then does the run execute, outside any lock, and the closed receipt is read
// back.
boost::asio::awaitable<Result<Run>> Engine::run_now(model::Uuid org_id, model::Uuid vop_id,
                                                    model::Uuid trigger_id,
                                                    model::Author author) const {
  Run leased;
  {
    BV_CO_TRY(auto tx, co_await store_.tx(org_id));
    BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, false));
    BV_CO_TRY(auto row,
              co_await tx->query_opt(LOCK_SCHEDULE_TRIGGER, org_id, vop_id, trigger_id));
    if (!row) co_return std::unexpected(ApiError::missing());
    BV_CO_TRY(auto trigger, db::record<model::Trigger>(*row));
    // Any lease, even one past its time that maintenance has not cleared yet, means a run may
    // still be going.
    if (trigger.lease_id)
      co_return std::unexpected(ApiError(
          409, "TRIGGER_BUSY",
          "This schedule already has an active run; its receipt is available in Triggers."));
    const model::Time now = model::now();
    // A paused schedule may still run now; both due_at and now are set to the current time.
    std::optional<model::Trigger> source_trigger = trigger;
    BV_CO_TRY(leased, co_await insert_run(tx, org_id, vop_id, source_trigger, "run_now", now, now,
                                          std::nullopt, std::nullopt));
    BV_CO_TRY_VOID(co_await tx->execute(LEASE_TRIGGER, trigger.id, leased.id, leased.lease_until));
    // while_paused records whether the trigger was disabled at the moment it was run.
    nlohmann::json details = {{"run_id", leased.id.str()},
                              {"trigger_id", trigger.id.str()},
                              {"while_paused", !trigger.enabled}};
    BV_CO_TRY_VOID(co_await secrets::vop_event(tx, org_id, vop_id, author, "trigger.run_now",
                                               std::move(details)));
    BV_CO_TRY_VOID(co_await tx.commit());
  }
  // Whatever the run's outcome, the receipt is read back afterwards unless execute reports that it
  // left the receipt open.
  BV_CO_TRY_VOID(co_await execute(leased, std::nullopt));
  co_return co_await run(org_id, vop_id, leased.id);
}

}  // namespace brevant_vops::triggers
