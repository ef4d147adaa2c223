#pragma once
// The trigger engine: run receipts, the ten-second loop (lease expiry, retention, the due
// schedule sweep), the execution of leased runs through the runtime, trigger changes and run
// now.
//
// Several service processes may share one database. They never coordinate in memory: due
// schedules are claimed with row locks that skip rows locked elsewhere, a leased run carries a
// lease that expires, and a unique index admits one receipt per schedule occurrence. Nothing is
// retried automatically; a run whose outcome is uncertain ends as a missed receipt.
//
// Start-up builds one shared Engine and starts its loop; the trigger front doors build
// short-lived Engines per request, which never run a loop.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/store.h"
#include "error/result.h"
#include "model/author.h"
#include "model/time.h"
#include "model/trigger.h"
#include "model/uuid.h"
#include "limits/runtime_limits.h"
#include "model/vop.h"
#include "triggers/config.h"
#include "triggers/inbox/message.h"
#include "triggers/run.h"

namespace brevant_vops::triggers {

namespace schedule {
struct Attach;
}

struct EngineOptions {
  // The loop's period; production keeps 10 seconds, tests shorten it.
  std::chrono::milliseconds tick{10'000};
  // Run tasks of the loop alive at once in this process. A sweep claims no more occurrences
  // than there are free places, so nothing is leased that cannot start at once; what is left
  // stays due for the next pass or for another process.
  std::size_t max_run_tasks = 100;

  // VOPS_TRIGGER_RUN_TASKS (1 to 10000, default 100); the message names the variable.
  static std::expected<EngineOptions, std::string> from_env();
};

// Lets the vop's secrets catch up before it runs (pushes pending secret changes into its
// running versions). Its refusal becomes the run's outcome.
using SecretRefresh = std::function<boost::asio::awaitable<Result<void>>(
    const db::Store& store, model::Uuid org_id, model::Uuid vop_id)>;

// Deletes one inbox attachment's object from the object store; a missing object counts as
// deleted. Without one, expired attachments stay and the maintenance pass reports
// FILE_STORE_NOT_CONFIGURED.
using ObjectDelete = std::function<boost::asio::awaitable<Result<void>>(
    model::Uuid org_id, model::Uuid vop_id, std::string key)>;

// Stores one inbox attachment's bytes under its key in the vop's area of the object store.
// Without one, uploads answer FILE_STORE_NOT_CONFIGURED.
using ObjectPut = std::function<boost::asio::awaitable<Result<void>>(
    model::Uuid org_id, model::Uuid vop_id, std::string key, std::string content_type,
    std::shared_ptr<const std::string> bytes)>;

// The backlog test after a sweep: whether enabled, unleased schedules are still due.
using BacklogProbe = std::function<boost::asio::awaitable<Result<bool>>(model::Time now)>;

// One page of a vop's receipts, newest first.
struct RunPage {
  std::vector<Run> runs;
  bool has_more = false;
  std::optional<model::Uuid> next_cursor;

  // {"has_more", "next_cursor", "runs"}.
  nlohmann::json to_json() const;
};

// Owns the started loop; dropping it leaves the loop running, `abort` stops it at its current
// wait (an open transaction is dropped and rolled back). Run tasks already started go on.
class LoopHandle {
 public:
  struct State;
  LoopHandle() = default;
  explicit LoopHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void abort();
  // Whether the loop task has ended.
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

class Engine {
 public:
  static constexpr std::size_t sweep_limit = 100;
  static constexpr std::size_t expired_blob_limit = 100;
  // An occurrence reached more than this long after it was due is recorded as missed.
  static constexpr std::chrono::seconds on_time{10};

  Engine(db::Store store, std::shared_ptr<const Config> config, EngineOptions options = {});

  // Both are set before `start` or any execution: runs read them without a lock.
  void set_secret_refresh(SecretRefresh refresh) { refresh_ = std::move(refresh); }
  void set_object_delete(ObjectDelete remove) { object_delete_ = std::move(remove); }
  void set_object_put(ObjectPut put) { object_put_ = std::move(put); }

  const db::Store& store() const { return store_; }
  const Config& config() const { return *config_; }
  const EngineOptions& options() const { return options_; }

  // ---- the loop (loop.cpp)

  // Spawns the loop on `executor` holding only a weak reference to `engine`; its first pass
  // starts at once.
  static LoopHandle start(const std::shared_ptr<Engine>& engine,
                          boost::asio::any_io_executor executor);
  // One pass: maintenance, the sweep, the run tasks, the backlog test.
  static boost::asio::awaitable<void> pass(std::shared_ptr<Engine> engine,
                                           boost::asio::any_io_executor runs);
  // The sweep part of a pass. Leased runs are started before the backlog test runs, so a
  // failing test can never strand a run that was leased. Run tasks are spawned on `runs`.
  static boost::asio::awaitable<void> sweep_and_start(std::shared_ptr<Engine> engine,
                                                      model::Time now, BacklogProbe probe,
                                                      boost::asio::any_io_executor runs);
  // Loop run tasks alive now.
  std::size_t runs_in_flight() const;

  // ---- maintenance and sweep (sweep.cpp)

  boost::asio::awaitable<Result<void>> maintain(model::Time now) const;
  // Claims due schedules (at most 100, fewer when run places are short) and returns the
  // leased receipts it wrote, in claiming order.
  boost::asio::awaitable<Result<std::vector<Run>>> claim_due(model::Time now) const;
  boost::asio::awaitable<Result<bool>> backlog(model::Time now) const;

  // ---- receipts (receipts.cpp)

  boost::asio::awaitable<Result<Run>> insert_run(db::Transaction& tx, model::Uuid org_id,
                                                 model::Uuid vop_id,
                                                 const std::optional<model::Trigger>& trigger,
                                                 std::string source, model::Time due_at,
                                                 model::Time now,
                                                 std::optional<model::Uuid> message_id,
                                                 std::optional<ApiError> reason) const;
  boost::asio::awaitable<Result<Run>> run(model::Uuid org_id, model::Uuid vop_id,
                                          model::Uuid run_id) const;
  // Receipts strictly before `before` (by created_at, then id, both descending), 100 a page.
  boost::asio::awaitable<Result<RunPage>> page(model::Uuid org_id, model::Uuid vop_id,
                                               std::optional<model::Uuid> before) const;

  // ---- execution (execute.cpp)

  // Returns an error only when this call did not close the receipt.
  boost::asio::awaitable<Result<void>> execute(Run run,
                                               std::optional<nlohmann::json> message) const;
  boost::asio::awaitable<Result<void>> finish(const Run& run, Result<void> outcome,
                                              model::Time started) const;

  // ---- inbound mail (inbox/*.cpp)

  // The vop a canonical recipient "{vop}@{org slug}.{mail domain}" names, deleted and
  // switched-off vops included: 400 INVALID_REQUEST for any other text, 404 NOT_FOUND.
  boost::asio::awaitable<Result<model::Vop>> recipient(std::string address) const;
  // Stores one attachment of a delivery once: the row first (not ready), then the object, then
  // the row marked ready; a repeat with the same bytes and content type answers the stored
  // row. {"content_type","key","size_bytes"}.
  boost::asio::awaitable<Result<nlohmann::json>> upload(model::Vop vop, model::Uuid delivery_id,
                                                        model::Uuid attachment_id,
                                                        std::string content_type,
                                                        std::shared_ptr<const std::string> bytes) const;
  // One delivery of the e-mail worker, stored once per delivery id under the vop's row lock
  // with one receipt per inbox trigger, then the leased receipts executed together before the
  // answer. {"delivery_id","duplicate","runs"} in that order. `payload` is absent when the body
  // was over the bound; `intake` is the route's verdict against the delivery, if any.
  boost::asio::awaitable<Result<nlohmann::ordered_json>> receive(
      model::Vop vop, model::Uuid delivery_id, std::string recipient,
      std::optional<std::string> payload, std::optional<ApiError> intake) const;
  // The message, or why it cannot run; never fails otherwise.
  boost::asio::awaitable<Result<inbox::Message>> validate_message(db::Transaction& tx,
                                                                  const model::Vop& vop,
                                                                  model::Uuid delivery_id,
                                                                  std::string_view recipient,
                                                                  std::string_view payload) const;
  // The answer to a delivery over the hourly bound: writes at most one such receipt per vop in
  // any 60 minutes and commits `tx`.
  boost::asio::awaitable<ApiError> refuse_inbox_rate(db::OrgTx tx, const model::Vop& vop,
                                                     const limits::RuntimeLimits& limits,
                                                     model::Time received) const;

  // ---- member operations (change.cpp)

  // pause, resume or remove one schedule or inbox trigger; {"operation","trigger_id"}.
  boost::asio::awaitable<Result<nlohmann::ordered_json>> change(model::Uuid org_id,
                                                                model::Uuid vop_id,
                                                                model::Uuid trigger_id,
                                                                std::string operation,
                                                                model::Author author) const;
  // Runs one schedule trigger at once and answers its closed receipt.
  boost::asio::awaitable<Result<Run>> run_now(model::Uuid org_id, model::Uuid vop_id,
                                              model::Uuid trigger_id,
                                              model::Author author) const;

  // ---- attach (attach.cpp) and acknowledgement (acknowledge.cpp)

  // A new schedule or inbox trigger on a saved file of the live vop. Every check of the body
  // comes before the transaction; the vop's row lock then serialises attaches, so the schedule
  // count holds under concurrency.
  boost::asio::awaitable<Result<model::Trigger>> attach(model::Author author, model::Uuid org_id,
                                                        model::Uuid vop_id,
                                                        schedule::Attach body) const;
  // Marks a failed or missed receipt as seen; the first acknowledgement's time stays, and each
  // acknowledgement is recorded in the history.
  boost::asio::awaitable<Result<Run>> acknowledge(model::Author author, model::Uuid org_id,
                                                  model::Uuid vop_id, model::Uuid run_id) const;

 private:
  boost::asio::awaitable<Result<void>> attempt(const Run& run,
                                               const std::optional<nlohmann::json>& message) const;
  boost::asio::awaitable<Result<void>> expire_blobs(model::Time now) const;

  struct Slots {
    std::atomic<std::size_t> in_flight{0};
  };

  db::Store store_;
  std::shared_ptr<const Config> config_;
  EngineOptions options_;
  SecretRefresh refresh_;
  ObjectDelete object_delete_;
  ObjectPut object_put_;
  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

}  // namespace brevant_vops::triggers
