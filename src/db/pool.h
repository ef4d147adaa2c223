#pragma once
// The PostgreSQL connection pool, driven by libpq on the Asio event loop: no thread ever
// blocks on the database. Open it once with `db::connect`; a `Pool` is a cheap handle, and
// every copy shares the same connections. Usable from any thread, on one multi-thread io_context
// or from several event loops: a session waits on the loop of whoever holds it, except that a
// queued single statement handed a session of another loop runs on that loop.
//
//   BV_CO_TRY(auto pool, co_await db::connect(database_url));
//
//   // One statement on a pooled connection, outside any transaction:
//   BV_CO_TRY(auto n, co_await pool.execute("UPDATE t SET x=$1 WHERE id=$2", x, id));
//
//   // Organisation-scoped work: dropped without commit, everything is rolled back.
//   BV_CO_TRY(auto tx, co_await pool.begin_org(org_id));
//   BV_CO_TRY(auto row, co_await tx.query_one(
//       "SELECT * FROM vops WHERE org_id=$1 AND id=$2 FOR UPDATE", org_id, vop_id));
//   BV_CO_TRY(auto vop, row.read([](const db::Row& r) {
//     return Vop{.id = r.get<model::Uuid>("id"), .name = r.get<std::string>("name"),
//                .deleted_at = r.get<std::optional<model::Time>>("deleted_at")};
//   }));
//   BV_CO_TRY_VOID(co_await tx.commit());
//
//   // A SQLSTATE of its own, or the shared mapping (BV_CO_TRY converts a db::Error into the
//   // ApiError of a Result<T> function by the same mapping):
//   auto done = co_await pool.execute(sql, name, id);
//   if (!done && done.error().unique_violation()) …;
//   if (!done) co_return std::unexpected(done.error().api());
//
//   // A deadline (db/deadline.h): the statement is cancelled on the server and its
//   // connection discarded.
//   auto rows = co_await db::with_deadline(pool.query(sql, id), std::chrono::seconds(5));
//
// Every new connection runs `SET app.service_role = 'service'` before it is first handed
// out; every connection reads times in UTC. Idle connections are closed by a reaper on the
// pool's io_context, which therefore stays busy (`run()` does not return) until the last
// handle is dropped; drop every handle before the io_context itself.
//
// g++ 12 miscompiles three coroutine shapes; none of them may appear in a co_await expression:
// a braced list that becomes a std::initializer_list (`f({a, b})`), a braced aggregate
// temporary (`f(Agg{x})`, destroyed twice), and co_await inside `?:`. Build such values in a
// local variable first.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/connection.h"
#include "db/error.h"
#include "db/query.h"
#include "db/row.h"
#include "db/transaction.h"
#include "model/uuid.h"

namespace brevant_vops::db {

struct PoolOptions {
  PoolOptions() = default;  // not an aggregate: see ConnectOptions

  std::size_t max_connections = 20;
  // The longest a caller waits for a connection, opening a new one included.
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // An idle connection is checked before it is handed out again, and dropped when the check
  // fails: its socket always (a session the server ended is seen there), a round trip too
  // once it has been idle for a second.
  bool test_before_acquire = true;
  // A longer acquisition is logged at warning level under "db_pool::acquire".
  std::chrono::milliseconds slow_acquire_threshold{2'000};
  // Run once on every new connection before its first use.
  std::string after_connect = "SET app.service_role = 'service'";
};

struct PoolStatus {
  std::size_t size = 0;     // open connections, and connections being opened
  std::size_t idle = 0;
  std::size_t waiting = 0;  // callers queued for a connection
  // Round trips to the server for its callers' work since the pool opened: one per statement
  // (a kept one's prepare travels with it), one per batch, two for a text prepared to be
  // described.
  std::uint64_t round_trips = 0;
  // Round trips of the pool's own: a new connection's set-up, and the check of an idle one
  // before it is handed out again.
  std::uint64_t checks = 0;
};

class Pool final : public Queryable {
 public:
  Pool() = default;  // holds no pool; every operation fails

  // Waits in FIFO order behind earlier callers, for at most `acquire_timeout`; then the error
  // is "pool timed out while waiting for an open connection".
  boost::asio::awaitable<DbResult<Connection>> acquire();

  // One statement on a connection of its own, handed back at once.
  boost::asio::awaitable<DbResult<Rows>> run(Statement statement) override;
  // On one connection taken for the batch and handed back at once.
  boost::asio::awaitable<DbResult<BatchResult>> run_batch(
      std::vector<Statement> statements) override;
  // Reads under one sync point, outside any transaction: see `Connection::run_reads`.
  boost::asio::awaitable<DbResult<BatchResult>> run_reads(std::vector<Statement> statements);

  boost::asio::awaitable<DbResult<Transaction>> begin();
  boost::asio::awaitable<DbResult<Transaction>> begin_org(model::Uuid org_id);

  PoolStatus status() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend boost::asio::awaitable<DbResult<Pool>> connect(std::string url, PoolOptions options);
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::PoolCore> core_;
};

// Reads the URL (a URL the client cannot read fails at once with its configuration error),
// creates the pool on the calling coroutine's executor and opens its first connection within
// `acquire_timeout`, retrying refusals of the kinds that pass (connection refused, 57P03,
// 53300, a failed connection hook) with a doubling pause.
boost::asio::awaitable<DbResult<Pool>> connect(std::string url, PoolOptions options = {});

}  // namespace brevant_vops::db
