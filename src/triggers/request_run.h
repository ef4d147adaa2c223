#pragma once
// Visits to a vop's address recorded as request runs: receipts in `trigger_runs` of kind and
// source "request". The front door begins a recording once it knows which version and which
// request trigger answer the visit, and finishes it with the visit's outcome; finishing only
// classifies and spawns, and the receipt is written by a task of its own after the response
// has gone, so recording never delays or fails a visit.
//
//   auto recording = request::Recording::begin(org, vop, trigger, file, version, arrival);
//   … outcome = co_await runtime.serve(…) …
//   request::Recording::finish(std::move(recording), pool, settings, outcome, executor);
//   co_return outcome;
//
// Two bounds keep a busy or failing vop from flooding its history: at most
// `request_runs_per_day` successes per vop and UTC day, and at most
// `request_failure_runs_per_minute` failures and misses per vop and clock minute are listed.
// The counters behind them (`request_run_quota`) and the usage row count every visit.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/error.h"
#include "db/pool.h"
#include "error/result.h"
#include "model/time.h"
#include "model/uuid.h"
#include "triggers/config.h"
#include "net/response.h"

namespace brevant_vops::triggers::request {

// "succeeded", "failed" or "missed", and the error body of anything but a success.
struct Classified {
  std::string status;
  std::optional<nlohmann::json> reason;

  bool operator==(const Classified&) const = default;
};

// A 5xx response fails with REQUEST_SERVER_ERROR (details: the status, then the handler cause's
// members); any other response succeeds; an error is classified as a run's error is.
Classified classify(const Result<net::Response>& outcome);

// What the background writer records for one visit.
struct Recorded {
  model::Uuid id;
  model::Uuid org_id;
  model::Uuid vop_id;
  std::optional<model::Uuid> trigger_id;
  std::string file_path;
  model::Uuid version_id;
  model::Time received_at;
  model::Time started_at;
  model::Time finished_at;
  Classified outcome;
};

class Batcher;

class Recording {
 public:
  // Notes the start time; writes nothing.
  static Recording begin(model::Uuid org_id, model::Uuid vop_id,
                         std::optional<model::Uuid> trigger_id, std::string file_path,
                         model::Uuid version_id, model::Time received_at);

  // Classifies `outcome` and spawns the receipt's write on `executor`; returns at once and
  // never fails. The caller returns `outcome` unchanged.
  static void finish(Recording recording, db::Pool pool, std::shared_ptr<const Config> settings,
                     const Result<net::Response>& outcome, boost::asio::any_io_executor executor);

  // The same, with the receipt queued on the process's batch writer instead of a task of its
  // own.
  static void finish(Recording recording, Batcher& batcher, const Config& settings,
                     const Result<net::Response>& outcome);

  // The receipt as `finish` would hand it to the writer, `finished_at` now.
  Recorded recorded(Classified outcome) &&;

 private:
  Recording() = default;

  model::Uuid org_id_;
  model::Uuid vop_id_;
  std::optional<model::Uuid> trigger_id_;
  std::string file_path_;
  model::Uuid version_id_;
  model::Time received_at_;
  model::Time started_at_;
};

// The writer: the usage row, then the counter and the receipt in one statement. True when the
// receipt was listed, false when its bound had been reached. Failures are logged here.
boost::asio::awaitable<db::DbResult<bool>> write(db::Pool pool, const Config& settings,
                                                 Recorded recorded);

// The writer's parts, shared with the batch writer (request_batch.h).
// The whole milliseconds from start to finish, never below 0.
std::int64_t duration_ms(const Recorded& recorded);
// The counter and the receipt in one statement, with its logging.
boost::asio::awaitable<db::DbResult<bool>> write_receipt(db::Pool pool, const Recorded& recorded,
                                                         model::Time expires_at,
                                                         std::int64_t runs_per_day,
                                                         std::int64_t failure_runs_per_minute);
// The writer's log events; they carry no identifier and no row data.
void note_usage_failed(const db::Error& error);
void note_not_recorded(const db::Error& error);
void note_bounded(const std::string& status);

}  // namespace brevant_vops::triggers::request
