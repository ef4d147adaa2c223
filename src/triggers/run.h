#pragma once
// A run receipt: one row of `trigger_runs`. Written before anything runs, `leased` while the
// run is in flight, closed once with its outcome; a run that could not start is written closed
// as `missed` with its reason. Every statement that moves a receipt out of `leased` requires
// `status='leased'` in its condition, so whichever closer commits first decides.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/api_error.h"
#include "model/row.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::triggers {

struct Run {
  model::Uuid id;
  model::Uuid org_id;
  model::Uuid vop_id;
  std::optional<model::Uuid> trigger_id;
  std::optional<std::string> file_path;
  // "schedule", "inbox" or "request".
  std::string kind;
  // "schedule", "run_now", "inbox" or "request".
  std::string source;
  model::Time due_at;
  model::Time created_at;
  std::optional<model::Time> started_at;
  std::optional<model::Time> finished_at;
  std::optional<model::Uuid> version_id;
  std::optional<model::Time> previous_run_at;
  std::optional<model::Uuid> message_id;
  // "leased", "succeeded", "failed" or "missed".
  std::string status;
  // The ErrorBody of what ended the run: {"code","details","message"}.
  std::optional<nlohmann::json> reason;
  model::Time lease_until;
  model::Time expires_at;
  std::optional<model::Time> acknowledged_at;

  static constexpr auto columns() {
    using model::column;
    return model::columns(
        column("id", &Run::id), column("org_id", &Run::org_id), column("vop_id", &Run::vop_id),
        column("trigger_id", &Run::trigger_id), column("file_path", &Run::file_path),
        column("kind", &Run::kind), column("source", &Run::source),
        column("due_at", &Run::due_at), column("created_at", &Run::created_at),
        column("started_at", &Run::started_at), column("finished_at", &Run::finished_at),
        column("version_id", &Run::version_id), column("previous_run_at", &Run::previous_run_at),
        column("message_id", &Run::message_id), column("status", &Run::status),
        column("reason", &Run::reason), column("lease_until", &Run::lease_until),
        column("expires_at", &Run::expires_at),
        column("acknowledged_at", &Run::acknowledged_at));
  }

  template <model::RowLike R>
  static model::Decoded<Run> from_row(const R& row) {
    return model::read_row<Run>(row);
  }

  bool operator==(const Run&) const = default;
};

// All 19 keys in ascending order; an absent value is null.
void to_json(nlohmann::json& j, const Run& run);
// The receipts in list order.
nlohmann::json json_array(const std::vector<Run>& runs);

// How the error that ended a run closes its receipt.
struct Classified {
  // The error to store: the input, with the message replaced when the outcome is uncertain.
  ApiError error;
  // "failed" or "missed".
  std::string status;
  // Whether the vop's handler ran.
  bool handler_ran = false;
};

Classified classify(ApiError error);

// The message stored when the runtime cannot say whether the run happened.
inline constexpr std::string_view uncertain_outcome =
    "The runtime outcome is uncertain. This run was not automatically retried; inspect its logs "
    "before running again.";

}  // namespace brevant_vops::triggers
