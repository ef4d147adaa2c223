#pragma once
// The receipts of many visits written together. Writing each visit's receipt on its own costs
// two statements and two commits per visit, and every writer of one vop queues on that vop's
// counter row lock and holds a pooled connection while it waits: under load the writers fill
// the pool that the visits themselves read through. The batcher gathers the visits of a short
// interval in memory and writes them with one usage statement and one receipt statement, sent
// together, whatever their number of vops.
//
//   auto batcher = request::Batcher::create(pool, executor);
//   request::Recording::finish(std::move(recording), *batcher, *settings, outcome);
//   …
//   co_await batcher->drain();  // on shutdown, before the pool closes
//
// The results are those of writing the visits one by one in the order they were handed in:
// each vop's counters advance by every visit, its receipts are listed up to the same bounds
// (each visit against the bounds of its own settings), and the usage row adds every run and
// its whole milliseconds. A batch statement the server refuses is written again visit by visit,
// so one visit that cannot be recorded (its vop purged meanwhile) costs no other its receipt,
// and the warnings are the ones each visit would have logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "db/pool.h"
#include "model/time.h"
#include "triggers/config.h"
#include "triggers/request_run.h"

namespace brevant_vops::triggers::request {

// One visit waiting to be written, with what its own settings decide about it.
struct Pending {
  Recorded recorded;
  model::Time expires_at;
  std::int64_t runs_per_day = 0;
  std::int64_t failure_runs_per_minute = 0;

  static Pending of(Recorded recorded, const Config& settings);
};

enum class Receipt { listed, bounded, failed };

// Writes `visits` as one usage statement and one receipt statement in one round trip, and
// answers, in the order of `visits`, what became of each receipt. Failures are logged here.
boost::asio::awaitable<std::vector<Receipt>> write_batch(db::Pool pool,
                                                         std::vector<Pending> visits);

struct BatchOptions {
  BatchOptions() = default;  // not an aggregate: a braced temporary in co_await is miscompiled

  // The longest a visit waits in memory before its batch is written.
  std::chrono::milliseconds interval{20};
  // A batch this large is written at once.
  std::size_t max_rows = 256;
};

class Batcher : public std::enable_shared_from_this<Batcher> {
 public:
  // Timers and writes run on `executor`; `add` may be called from any thread.
  static std::shared_ptr<Batcher> create(db::Pool pool, boost::asio::any_io_executor executor,
                                         BatchOptions options = {});

  // Queues the visit; returns at once and never fails. After `drain` has begun, the visit is
  // written at once, on its own.
  void add(Pending visit);

  // Writes everything queued and waits until every batch already under way has finished.
  boost::asio::awaitable<void> drain();

  Batcher(db::Pool pool, boost::asio::any_io_executor executor, BatchOptions options)
      : pool_(std::move(pool)),
        strand_(boost::asio::make_strand(std::move(executor))),
        timer_(strand_),
        options_(options) {}

 private:
  static boost::asio::awaitable<void> write_after_interval(std::shared_ptr<Batcher> self);
  static boost::asio::awaitable<void> write_taken(std::shared_ptr<Batcher> self,
                                                  std::vector<Pending> batch);

  db::Pool pool_;
  // The timer is only touched on the strand.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  BatchOptions options_;

  std::mutex mu_;
  std::vector<Pending> queued_;
  bool timer_armed_ = false;
  bool draining_ = false;
  // Batches taken from the queue whose statements have not finished.
  std::size_t writing_ = 0;
};

}  // namespace brevant_vops::triggers::request
