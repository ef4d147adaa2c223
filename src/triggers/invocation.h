#pragma once
// What one trigger run hands to the runtime: the run, the file of the version to run, and either
// the trigger's previous run time (schedule and manual runs) or the inbound message (inbox runs).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::triggers {

struct Invocation {
  model::Uuid run_id;
  std::string file_path;
  // Schedule form: the receipt's previous run time, absent when the trigger never ran.
  std::optional<model::Time> last_run_at;
  // Inbox form: the parsed inbound message in its JSON form. Its presence decides the form, so
  // a manual run of a schedule trigger gets the schedule form.
  std::optional<nlohmann::json> message;

  static Invocation schedule(model::Uuid run_id, std::string file_path,
                             std::optional<model::Time> last_run_at);
  static Invocation inbox(model::Uuid run_id, std::string file_path, nlohmann::json message);

  bool is_inbox() const { return message.has_value(); }
};

// Keys in ascending byte order: file_path, kind, lastRunAt (always present, null when absent) or
// message, run_id. The supervisor's invoke call sends this as its body.
nlohmann::json to_json_value(const Invocation& invocation);

}  // namespace brevant_vops::triggers
