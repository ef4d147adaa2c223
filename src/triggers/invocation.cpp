/*
 * Builds the two forms of an invocation and serialises them. The schedule form leaves message
 * empty and the inbox form sets it. to_json_value picks kind from that alone, writing lastRunAt
 * for schedule and message for inbox.
 */
#include "triggers/invocation.h"

namespace brevant_vops::triggers {

Invocation Invocation::schedule(model::Uuid run_id, std::string file_path,
                                std::optional<model::Time> last_run_at) {
  Invocation invocation;
  invocation.run_id = run_id;
  invocation.file_path = std::move(file_path);
  invocation.last_run_at = last_run_at;
  return invocation;
}

Invocation Invocation::inbox(model::Uuid run_id, std::string file_path, nlohmann::json message) {
  Invocation invocation;
  invocation.run_id = run_id;
  invocation.file_path = std::move(file_path);
  invocation.message = std::move(message);
  return invocation;
}

nlohmann::json to_json_value(const Invocation& invocation) {
  nlohmann::json out = nlohmann::json::object();
  out["file_path"] = invocation.file_path;
  out["run_id"] = invocation.run_id.str();
  // A schedule invocation carrying a message would be serialised as inbox.
  if (invocation.message) {
    out["kind"] = "inbox";
    out["message"] = *invocation.message;
  } else {
    out["kind"] = "schedule";
    out["lastRunAt"] = model::time_json(invocation.last_run_at);
  }
  return out;
}

}  // namespace brevant_vops::triggers
