#pragma once
// The shared state behind every `Pool` handle. Internal to the database layer.
//
// Slots: `size_` counts connections that are open or being opened, never more than the
// maximum. Whoever holds a slot holds either a session or the right to open one. A caller that
// finds no idle connection and no free slot queues as a `Waiter`; a connection given back, or
// a slot freed by a discarded connection, goes to the first waiter (FIFO), never to the idle
// list while anyone waits. The mutex is held for no await.
//
// Every acquisition under load waits, so a wait costs no allocation and no timer of its own:
// the waiter lives in the waiting coroutine's frame, linked into the queue, and one timer of
// the pool, armed for the earliest deadline in the queue, times waiters out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/pool.h"
#include "db/session.h"

namespace brevant_vops::db::detail {

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(std::shared_ptr<const ConnectSpec> spec, PoolOptions options,
           boost::asio::any_io_executor ex);
  ~PoolCore();
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  boost::asio::awaitable<DbResult<Connection>> acquire();
  // One statement. Queued behind others like any caller; a session handed to it from another
  // event loop runs the statement there, where its socket already waits, and only the result
  // crosses to the caller's loop.
  boost::asio::awaitable<DbResult<Rows>> run(Statement statement);
  // From `Connection::release`, on any thread. `may_roll_back` is false once the pool has
  // tried a ROLLBACK itself.
  void give_back(std::unique_ptr<Session> session, bool may_roll_back = true);
  // The slot of a connection its holder closed itself.
  void forget_slot() { release_slot(); }
  PoolStatus status();
  void start_reaper();

 private:
  struct Waiter;
  struct Job;
  struct Suspend;
  struct CancelWait;
  class Slot;
  struct Reaper;

  static Connection connection(std::unique_ptr<Session> session, std::shared_ptr<PoolCore> core) {
    return Connection(std::move(session), std::move(core));
  }
  // `here` is the caller's loop, whose idle sessions are handed out first.
  // With a `job`, the slot may come back empty: the statement has run, its result is in it.
  boost::asio::awaitable<DbResult<Slot>> obtain(Clock::time_point deadline,
                                                const boost::asio::execution_context& here,
                                                Job* job = nullptr);
  // An obtained slot as a connection ready for use on the caller's loop `here`.
  boost::asio::awaitable<DbResult<Connection>> ready(Slot slot, Clock::time_point start,
                                                     const boost::asio::any_io_executor& here);
  void note_wait(Clock::time_point start) const;
  static boost::asio::awaitable<void> run_job(std::shared_ptr<PoolCore> core,
                                              std::unique_ptr<Session> session, Waiter* owner);
  boost::asio::awaitable<DbResult<std::unique_ptr<Session>>> open_new(Clock::time_point deadline);
  // Passes a slot without a session to the first waiter, or frees it.
  void release_slot();
  void hand_over(std::unique_ptr<Session> session);
  // The waiter queue; every one of these runs under `mu_`.
  void enqueue(Waiter& w);
  void unlink(Waiter& w);
  void arm_deadline(Clock::time_point at);
  void expire_waiters();
  bool stale(const Session& session, Clock::time_point now) const;
  void reap();
  static boost::asio::awaitable<void> reap_loop(std::weak_ptr<PoolCore> core,
                                                std::shared_ptr<Reaper> reaper);
  static boost::asio::awaitable<void> roll_back(std::shared_ptr<PoolCore> core,
                                                std::unique_ptr<Session> session);

  const std::shared_ptr<const ConnectSpec> spec_;
  // Shared with every session, which may outlive the pool while its cancel is sent.
  const std::shared_ptr<std::atomic<std::uint64_t>> round_trips_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::shared_ptr<std::atomic<std::uint64_t>> checks_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  const PoolOptions options_;
  const boost::asio::any_io_executor ex_;

  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;  // the most recently used last
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
  std::size_t size_ = 0;
  // Armed at `deadline_at_` while it is not `max()`; never later than the earliest deadline
  // in the queue. Left running when the queue empties: its next expiry finds nothing to do.
  boost::asio::steady_timer deadline_timer_;
  Clock::time_point deadline_at_ = Clock::time_point::max();
  std::shared_ptr<Reaper> reaper_;
};

}  // namespace brevant_vops::db::detail
