#include "triggers/run.h"

#include <array>

#include "model/columns_json.h"

namespace brevant_vops::triggers {

void to_json(nlohmann::json& j, const Run& run) { j = model::detail::columns_json(run); }

nlohmann::json json_array(const std::vector<Run>& runs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& run : runs) out.push_back(run);
  return out;
}

Classified classify(ApiError error) {
  // The supervisor passes these on when the vop's own handler failed or overran.
  static constexpr std::array<std::string_view, 4> handler_failures = {
      "HANDLER_FAILED", "RUN_WALL_CLOCK_LIMIT", "RUNTIME_TRIGGER_FAILED",
      "RUNTIME_REQUEST_FAILED"};
  // After these nobody knows whether the vop ran.
  static constexpr std::array<std::string_view, 3> uncertain = {
      "SUPERVISOR_UNAVAILABLE", "TRIGGER_ALREADY_INVOKED", "SUPERVISOR_PROTOCOL_ERROR"};
  const std::string& code = error.body.code;
  for (auto c : handler_failures)
    if (code == c) return Classified{std::move(error), "failed", true};
  for (auto c : uncertain)
    if (code == c) {
      error.body.message = std::string(uncertain_outcome);
      return Classified{std::move(error), "missed", false};
    }
  return Classified{std::move(error), "missed", false};
}

}  // namespace brevant_vops::triggers
