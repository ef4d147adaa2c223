#pragma once
// One libpq connection driven on the Asio event loop. Internal to the database layer: callers
// hold a `db::Connection`, which owns a session and hands it back to its pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "db/connection.h"
#include "db/error.h"
#include "db/query.h"
#include "db/row.h"

struct pg_conn;

namespace brevant_vops::db {

namespace detail {

using Clock = std::chrono::steady_clock;

// libpq keywords (from the URL, then overrides) and the server settings sent at start-up.
struct ConnectSpec {
  std::vector<std::pair<std::string, std::string>> keywords;
  std::vector<std::pair<std::string, std::string>> settings;
  // A `connect_timeout` of the URL, which libpq would not apply to a non-blocking connect.
  std::optional<std::chrono::seconds> connect_timeout;
};

// Reads a URL or key=value string into connection parameters; the error is libpq's own text.
DbResult<std::shared_ptr<ConnectSpec>> parse_spec(const std::string& url);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects without blocking a thread: the host name is resolved by Asio, every libpq step
  // waits on the connection's current socket, and `deadline` bounds the whole attempt.
  static boost::asio::awaitable<DbResult<std::unique_ptr<Session>>> open(
      std::shared_ptr<const ConnectSpec> spec, boost::asio::any_io_executor ex,
      Clock::time_point deadline);

  // A kept statement (`Statement::keep`) is prepared on first use and run by name after.
  boost::asio::awaitable<DbResult<Rows>> exec(const Statement& statement);
  // Statements sent in one round trip: see `Queryable::run_batch`. A kept statement whose
  // prepared plan no longer fits its table ("cached plan must not change result type", after
  // a column was added) makes the session forget every statement it kept; outside a
  // transaction that statement is then prepared and run again, once.
  // Under `Syncs::one` the statements share one sync point: one implicit transaction and one
  // snapshot, the first failure leaves the rest unrun, and a stale plan has all of them run
  // again. For reads only.
  boost::asio::awaitable<DbResult<BatchResult>> exec_batch(
      const std::vector<Statement>& statements, Syncs syncs = Syncs::each);
  // An empty statement, to see that the server still answers; never counted.
  boost::asio::awaitable<DbResult<Rows>> ping();
  // Every round trip from now on adds one to `counter`.
  void count_round_trips(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    round_trips_ = std::move(counter);
  }
  boost::asio::awaitable<DbResult<Description>> prepare(const std::string& sql);
  boost::asio::awaitable<DbResult<Rows>> execute_prepared(const Params& params, Format format);
  // A statement of that name instead of the unnamed one, which any later statement replaces.
  boost::asio::awaitable<DbResult<Description>> prepare_named(const std::string& name,
                                                              const std::string& sql);
  // Runs a named statement in single-row mode: see `Connection::stream_prepared`.
  boost::asio::awaitable<DbResult<std::optional<std::uint64_t>>> stream_prepared(
      const std::string& name, const Params& params, Format format, const RowSink& sink);

  // Open, not broken, and no statement left running.
  bool usable() const;
  // Usable, and the server sent nothing while the session was idle. A server that ends a
  // session (terminated backend, shutdown) sends its FATAL error and closes the socket, so a
  // quiet socket is a live session as far as can be told without a round trip.
  bool quiet() const;
  // A statement was sent and its results were not all read (the caller was cancelled).
  bool in_flight() const { return in_flight_; }
  TxStatus tx_status() const;
  int backend_pid() const;

  // The event loop the session's socket waits on; `move_to` waits on another from then on.
  // A session handed from one loop to another is moved before its first wait there, so its
  // readiness completes on the thread that waits for it. False when the move failed (the
  // session is then broken).
  const boost::asio::execution_context& context() const;
  const boost::asio::any_io_executor& executor() const { return ex_; }
  bool move_to(const boost::asio::any_io_executor& ex);

  Clock::time_point created() const { return created_; }
  Clock::time_point idle_since() const { return idle_since_; }
  void mark_idle() { idle_since_ = Clock::now(); }

  // Closes a session. One with a statement still running has that statement cancelled on the
  // server first, in the background; its socket is closed once the cancel has been sent.
  static void discard(std::unique_ptr<Session> session);

 private:
  Session(pg_conn* pg, std::shared_ptr<const ConnectSpec> spec, boost::asio::any_io_executor ex);

  // Sends a statement (`send` is libpq's send call) and reads every result it brings, handing
  // each successful one, and each row in single-row mode, to `keep` until that returns false.
  // True when every result was read, false when `keep` stopped the reading: the statement
  // is then left running, and dropping the session cancels it.
  template <class Send, class Keep>
  boost::asio::awaitable<DbResult<bool>> exchange(Send send, Keep keep);
  // One statement, its last successful result.
  template <class Send>
  boost::asio::awaitable<DbResult<std::shared_ptr<const ResultData>>> round_trip(Send send);
  // The statements in pipeline mode, each followed by its own sync point, or all by one.
  boost::asio::awaitable<DbResult<BatchResult>> pipeline(
      const std::vector<const Statement*>& statements, Syncs syncs);
  void note_round_trip() {
    if (round_trips_ && !pinging_) round_trips_->fetch_add(1, std::memory_order_relaxed);
  }
  // The names stay prepared on the server until the next batch outside a transaction
  // deallocates them; new ones never reuse a name.
  void forget_kept();
  Error unusable() const;
  // A failed socket wait as the caller's error; any but a cancellation breaks the session.
  Error wait_failed(bool cancelled);
  // Hands libpq's pending output to the server, waiting while the socket is full.
  boost::asio::awaitable<DbResult<void>> flush_output();
  // Reads until libpq holds a whole result.
  boost::asio::awaitable<DbResult<void>> read_result();

  pg_conn* pg_;
  std::shared_ptr<const ConnectSpec> spec_;
  boost::asio::any_io_executor ex_;
  boost::asio::posix::stream_descriptor socket_;
  Clock::time_point created_;
  Clock::time_point idle_since_;
  bool in_flight_ = false;
  bool broken_ = false;
  // Kept statements prepared here: the text and parameter types, and the name.
  std::unordered_map<std::string, std::string> kept_;
  std::vector<std::string> forgotten_;
  std::uint64_t kept_serial_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> round_trips_;
  bool pinging_ = false;
};

}  // namespace detail
}  // namespace brevant_vops::db
