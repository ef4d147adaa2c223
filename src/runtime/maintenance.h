#pragma once
// The supervisor-backed runtime's maintenance loop: once a second, for every organisation whose
// runtime is ready, reconcile its supervisor with the database and move the log records the
// supervisor collected into `vop_logs`. A pass never answers anyone: each failure becomes one
// log event and the loop goes on. The loop holds only a weak reference to the runtime and ends
// at the first tick after the runtime is gone.
//
// Records travel in two phases: stored and committed first, acknowledged to the supervisor
// second. A record stored but not acknowledged is pulled again later, inserted again as a no-op
// and acknowledged then.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/result.h"
#include "limits/runtime_limits.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::runtime {

class ProcessPerVopRuntime;

// One log record a supervisor offers.
struct LogLine {
  model::Uuid event_id;
  model::Uuid vop_id;
  model::Uuid version_id;
  model::Uuid run_id;
  std::string stream;
  std::string message;
  model::Time created_at;
};

// The `logs` member of a pull reply: an array of records, each an object with the seven members
// (others ignored) or an array of the seven values in order. Anything else is 502
// SUPERVISOR_PROTOCOL_ERROR. The stream and the message length are judged later, per record.
Result<std::vector<LogLine>> read_log_lines(const nlohmann::json& reply);

// The bounds a collection pass binds into SQL. The retention is capped at 36500 days: past the
// interval type's range every pass would fail for the organisation and its logs would never be
// collected. A ring size beyond the largest signed 64-bit value keeps every line.
struct LogBounds {
  std::int32_t retention_days;
  std::int64_t ring_lines;

  static LogBounds of(const limits::RuntimeLimits& limits);
};

// Collecting the logs of one organisation: retention, pull, the ingestion transaction under the
// organisation's log lock, and the acknowledgement after the commit.
boost::asio::awaitable<Result<void>> collect_logs(const ProcessPerVopRuntime& runtime,
                                                  model::Uuid org_id);

// One pass over the ready organisations: reconcile, then collect logs, one organisation after
// the other. Never fails; every failure is logged.
boost::asio::awaitable<void> maintenance_pass(const ProcessPerVopRuntime& runtime);

}  // namespace brevant_vops::runtime
