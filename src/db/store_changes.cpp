// Switching a vop off and on, and changing its request trigger. Both are database changes
// only: the runtime keeps the vop's current version deployed either way.
#include "db/history.h"
#include "db/store.h"
#include "db/store_rows.h"
#include "model/validate.h"

namespace brevant_vops::db {

namespace {

// Every column follows `$3`: a null reason clears the switch-off time, reason and author kind, id
// and label together, and a reason sets them all at once, with `now()` as the time. The `::text`
// cast gives a null parameter a type for the `IS NULL` tests.
constexpr std::string_view SET_DISABLED =
    "UPDATE vops SET disabled_at=CASE WHEN $3::text IS NULL THEN NULL ELSE now() END,"
    "disabled_reason=$3,disabled_by_kind=CASE WHEN $3::text IS NULL THEN NULL ELSE $4 END,"
    "disabled_by_id=CASE WHEN $3::text IS NULL THEN NULL ELSE $5 END,disabled_by_label=CASE "
    "WHEN $3::text IS NULL THEN NULL ELSE $6 END,updated_at=now() WHERE org_id=$1 AND id=$2 "
    "RETURNING *";
// The `kind='request'` condition makes a trigger of another kind match no row, just as an unknown
// id or another vop's trigger would. The author's client is stored here, not their label.
constexpr std::string_view CHANGE_REQUEST_TRIGGER =
    "UPDATE triggers SET file_path=$4,enabled=$5,author_kind=$6,author_id=$7,client=$8,"
    "updated_at=now() WHERE org_id=$1 AND vop_id=$2 AND id=$3 AND kind='request' RETURNING *";

}  // namespace

boost::asio::awaitable<Result<model::Vop>> Store::set_disabled(model::Uuid org_id,
                                                               model::Uuid vop_id,
                                                               std::optional<std::string> reason,
                                                               model::Author author) const {
  BV_CO_TRY_VOID(author.validate());
  // Checked before the vop is looked at, so an unacceptable reason is refused even for a vop
  // that is already off.
  if (reason) {
    // The validated value replaces the raw text, so it is what gets written and shown in the
    // event.
    BV_CO_TRY(auto trimmed, model::validate_disable_reason(*reason));
    reason = std::move(trimmed);
  }
  BV_CO_TRY(auto tx, co_await this->tx(org_id));
  // Taking the row lock before reading the state means two concurrent switches cannot both act on
  // the old state. A deleted vop answers 404.
  BV_CO_TRY(auto locked, co_await lock_vop(tx, org_id, vop_id, false));
  const bool off = locked.disabled().has_value();
  // Example: a vop that is off with a reason given gives true == true, so nothing changes; a vop
  // that is on with no reason gives false == false, the same.
  if (off == reason.has_value()) {
    // Already in the asked-for state: the first switch-off's reason, time and author stay.
    BV_CO_TRY_VOID(co_await tx.commit());
    // Committing ends the transaction, so the row lock and the transaction permit are given back.
    co_return locked;
  }
  BV_CO_TRY(auto row, co_await tx->query_one(SET_DISABLED, org_id, vop_id, reason,
                                             std::string(model::to_string(author.kind)), author.id,
                                             author.label));
  BV_CO_TRY(auto updated, record<model::Vop>(row));
  // The returned row, not the request, decides which event is written.
  if (auto now_off = updated.disabled()) {
    nlohmann::json details = {{"disabled_at", model::time_json(now_off->at)},
                              {"reason", now_off->reason}};
    BV_CO_TRY_VOID(co_await event(tx, updated, author, "vop.disabled", std::move(details)));
  } else {
    // The update has already cleared these columns, so the previous time and reason come from the
    // row read under the lock.
    nlohmann::json details = {
        {"was_disabled_at", model::time_json(locked.disabled_at)},
        {"was_disabled_reason", locked.disabled_reason ? nlohmann::json(*locked.disabled_reason)
                                                       : nlohmann::json(nullptr)}};
    BV_CO_TRY_VOID(co_await event(tx, updated, author, "vop.enabled", std::move(details)));
  }
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return updated;
}

boost::asio::awaitable<Result<model::Trigger>> Store::change_trigger(model::Uuid org_id,
                                                                     model::Uuid vop_id,
                                                                     model::Uuid trigger_id,
                                                                     model::ChangeTrigger body,
                                                                     model::Author author) const {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY(auto tx, co_await this->tx(org_id));
  BV_CO_TRY(auto vop, co_await lock_vop(tx, org_id, vop_id, false));
  // The vop is locked first, so an unknown or deleted vop answers 404 before either of these
  // refusals.
  if (body.kind != "request")
    co_return std::unexpected(ApiError::not_in_item2("schedule or inbox triggers"));
  if (body.file_path != vop.main_file)
    co_return std::unexpected(
        ApiError(501, "SUBPATH_TRIGGER_UNSETTLED",
                 "Non-main request triggers await the D5 handler-decline contract."));
  BV_CO_TRY(auto row, co_await tx->query_opt(CHANGE_REQUEST_TRIGGER, org_id, vop_id, trigger_id,
                                             body.file_path, body.enabled,
                                             std::string(model::to_string(author.kind)), author.id,
                                             author.client));
  // No row means the id is unknown, belongs to another vop, or is not a request trigger.
  if (!row) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(auto trigger, record<model::Trigger>(*row));
  nlohmann::json details = {
      {"enabled", body.enabled}, {"file_path", body.file_path}, {"trigger_id", trigger.id.str()}};
  // The event is written against the row locked earlier, because this change does not update the
  // vop row.
  BV_CO_TRY_VOID(co_await event(tx, vop, author, "trigger.changed", std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return trigger;
}

}  // namespace brevant_vops::db
