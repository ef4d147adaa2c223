// The pool shared by callers on several single-thread event loops, as the service runs it: a
// session moves to the loop of whoever holds it, waiters on different loops are still served
// in the order they began to wait, deadlines cancel on the server from any loop, and a caller
// gets back the session its own loop used last when there is one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "db/deadline.h"
#include "db/pool.h"
#include "pool_helpers.h"
#include "support/async.h"
#include "support/database.h"
#include "web/server/event_loops.h"

namespace brevant_vops::db {
namespace {
namespace BV_FILE_SCOPE {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDatabase;

using testing::eventually;
using testing::note_peak;

// A plain condition as the coroutine `eventually` polls.
template <class F>
auto holds(F condition) {
  return [condition]() -> asio::awaitable<bool> { co_return condition(); };
}

class PoolLoopsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TempDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override { loops_.start(); }

  // Runs the coroutine `make` returns on the first loop, where the pool is opened.
  template <class F>
  void run(F make) {
    asio::co_spawn(loops_.first(), make(), asio::use_future).get();
  }

  static PoolOptions small(std::size_t max) { return testing::small_pool(max); }

  // `slow` (a sleep probe `probe` under a deadline) failed with the deadline, the probe no longer
  // runs on the server, and the pool answers a caller on another loop.
  asio::awaitable<void> expect_probe_cancelled(Pool& pool, const DbResult<Rows>& slow,
                                               std::string probe) {
    EXPECT_FALSE(slow);
    if (!slow) {
      EXPECT_EQ(slow.error().message, deadline_reached);
    }
    EXPECT_TRUE(co_await eventually([&] { return testing::sleep_probe_gone(pool, probe); }));
    auto again = co_await asio::co_spawn(loops_.loop(1), pool.query("SELECT 1"),
                                         asio::use_awaitable);
    EXPECT_TRUE(again);
  }

  // A sleep probe with a 400 ms deadline, queued from loop 2 behind the pool's one connection,
  // which `give_back` then hands over: the deadline must reach the statement wherever it runs.
  template <class GiveBack>
  asio::awaitable<void> expect_deadline_reaches_queued_probe(Pool& pool, std::string probe,
                                                             GiveBack give_back) {
    std::optional<DbResult<Rows>> slow;
    std::atomic<bool> done{false};
    asio::co_spawn(
        loops_.loop(2),
        [&]() -> asio::awaitable<void> {
          slow = co_await with_deadline(pool.query("SELECT pg_sleep(60), '" + probe + "'"), 400ms);
          done = true;
        },
        asio::detached);
    EXPECT_TRUE(co_await eventually(holds([&] { return pool.status().waiting == 1; })));
    co_await give_back();
    EXPECT_TRUE(co_await eventually(holds([&] { return done.load(); })));
    co_await expect_probe_cancelled(pool, *slow, probe);
    EXPECT_LE(pool.status().size, 1u);
  }

  static TempDatabase* db_;
  web::EventLoops loops_{3};
};
TempDatabase* PoolLoopsTest::db_ = nullptr;

TEST_F(PoolLoopsTest, WaitersOnSeveralLoopsAreServedInTheOrderTheyBeganToWait) {
  run([this]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url(), small(1)));
    auto held = co_await pool->acquire();
    EXPECT_TRUE(held);

    std::mutex mu;
    std::vector<int> served;
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          loops_.loop(i % 3),
          [&, i]() -> asio::awaitable<void> {
            auto c = co_await pool->acquire();
            EXPECT_TRUE(c);
            if (!c) co_return;
            {
              std::lock_guard lock(mu);
              served.push_back(i);
            }
            // The session has come from another loop: its statement must still complete.
            auto r = co_await c->query_one("SELECT $1::int4 AS n", i);
            if (r && r->get<std::int32_t>("n") == i) ++answered;
          },
          asio::detached);
      EXPECT_TRUE(co_await eventually(
          holds([&] { return pool->status().waiting == static_cast<std::size_t>(i + 1); })));
    }
    held->release();
    EXPECT_TRUE(co_await eventually(holds([&] { return answered == 6; })));
    std::lock_guard lock(mu);
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  });
}

// Queued single statements, handed the session of another loop, run on that loop; they still
// reach the server in the order their callers began to wait, between callers that take the
// connection itself.
TEST_F(PoolLoopsTest, QueuedStatementsRunInTheOrderTheyBeganToWaitWhereverTheSessionIs) {
  run([this]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url(), small(1)));
    CO_ASSERT_OK(made, co_await pool->execute("CREATE SEQUENCE IF NOT EXISTS loops_order"));
    auto held = co_await pool->acquire();
    EXPECT_TRUE(held);

    std::mutex mu;
    std::vector<std::pair<int, std::int64_t>> ran;  // (caller, place on the server)
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(
          loops_.loop(1 + i % 2),
          [&, i]() -> asio::awaitable<void> {
            DbResult<Row> r = std::unexpected(Error::client("not run"));
            if (i % 4 == 3) {
              auto c = co_await pool->acquire();
              if (!c) co_return;
              r = co_await c->query_one("SELECT nextval('loops_order') AS n");
            } else {
              r = co_await pool->query_one("SELECT nextval('loops_order') AS n, $1::int4 AS i", i);
              if (r && r->get<std::int32_t>("i") != i) co_return;
            }
            if (!r) co_return;
            std::lock_guard lock(mu);
            ran.emplace_back(i, r->get<std::int64_t>("n"));
            ++answered;
          },
          asio::detached);
      EXPECT_TRUE(co_await eventually(
          holds([&] { return pool->status().waiting == static_cast<std::size_t>(i + 1); })));
    }
    held->release();
    EXPECT_TRUE(co_await eventually(holds([&] { return answered == 8; })));
    std::lock_guard lock(mu);
    std::sort(ran.begin(), ran.end(), [](auto& a, auto& b) { return a.second < b.second; });
    std::vector<int> order;
    for (auto& [caller, place] : ran) order.push_back(caller);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(pool->status().size, 1u);
  });
}

// The caller of a queued statement runs its deadline on its own loop while the statement runs
// on the loop of the session it was handed: the cancellation crosses to that loop.
TEST_F(PoolLoopsTest, ADeadlineReachesAQueuedStatementRunningOnAnotherLoop) {
  run([this]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url(), small(1)));
    auto held = co_await pool->acquire();
    EXPECT_TRUE(held);
    auto give_back = [&]() -> asio::awaitable<void> {
      held->release();  // on this loop: the statement runs here
      co_return;
    };
    co_await expect_deadline_reaches_queued_probe(*pool, "job-deadline-probe", give_back);
  });
}

// The same when the session is given back on an io_context run by several threads: the
// statement then runs there on a strand, and the cancellation still reaches it.
TEST_F(PoolLoopsTest, ADeadlineReachesAQueuedStatementRunningOnAContextOfSeveralThreads) {
  testing::IoThreads shared(3);
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url(), small(1)));
    auto held = co_await asio::co_spawn(shared.io(), pool->acquire(), asio::use_awaitable);
    EXPECT_TRUE(held);
    // Given back on one of `shared`'s threads. The closures are named: g++ 12 may destroy a
    // temporary closure in a co_await twice.
    auto release = [&held]() -> asio::awaitable<void> {
      held->release();
      co_return;
    };
    auto give_back = [&]() -> asio::awaitable<void> {
      co_await asio::co_spawn(shared.io(), release, asio::use_awaitable);
    };
    co_await expect_deadline_reaches_queued_probe(*pool, "shared-deadline-probe", give_back);
  });
}

TEST_F(PoolLoopsTest, ManyTasksSpreadOverLoopsShareAtMostTheMaximum) {
  run([this]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url(), small(4)));
    const auto org = model::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab").value();
    std::atomic<int> ok{0}, done{0};
    std::atomic<std::size_t> most{0};
    for (int t = 0; t < 30; ++t) {
      asio::co_spawn(
          loops_.next(),
          [&, t]() -> asio::awaitable<void> {
            for (int i = 0; i < 10; ++i) {
              if (i % 3 == 0) {
                // A transaction keeps its session, and its settings, across its statements.
                auto tx = co_await pool->begin_org(org);
                if (!tx) continue;
                auto r = co_await tx->query_one(
                    "SELECT current_setting('app.current_org_id', true) AS v");
                const bool seen = r && r->get<std::string>("v") == org.str();
                auto committed = co_await tx->commit();
                if (seen && committed) ++ok;
              } else {
                auto r = co_await pool->query_one("SELECT $1::int4 + $2 AS n", t, i);
                if (r && r->get<std::int32_t>("n") == t + i) ++ok;
              }
              note_peak(most, pool->status().size);
            }
            ++done;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually(holds([&] { return done == 30; })));
    EXPECT_EQ(ok, 300);
    EXPECT_LE(most, 4u);
  });
}

TEST_F(PoolLoopsTest, ADeadlineOnAnotherLoopCancelsTheStatementAndThePoolGoesOn) {
  run([this]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url(), small(2)));
    auto slow = asio::co_spawn(
        loops_.loop(2),
        with_deadline(pool->query("SELECT pg_sleep(60), 'loops-deadline-probe'"), 200ms),
        asio::use_awaitable);
    auto r = co_await std::move(slow);
    co_await expect_probe_cancelled(*pool, r, "loops-deadline-probe");
  });
}

TEST_F(PoolLoopsTest, ACallerGetsTheIdleSessionItsOwnLoopUsedLast) {
  run([this]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url(), small(2)));
    // Two sessions, one used last on loop 1 and one on loop 2.
    auto hold_two = [&]() -> asio::awaitable<std::pair<int, int>> {
      auto on = [&](std::size_t loop) {
        return asio::co_spawn(
            loops_.loop(loop),
            [&pool]() -> asio::awaitable<DbResult<Connection>> { co_return co_await pool->acquire(); },
            asio::use_awaitable);
      };
      auto one = co_await on(1);
      auto two = co_await on(2);
      if (!one || !two) co_return std::pair{0, 0};
      std::pair pids{one->backend_pid(), two->backend_pid()};
      // Given back on their own loops, most recent last: loop 1's, then loop 2's. (The
      // closures are named: g++ 12 may destroy a temporary closure in a co_await twice.)
      auto give_back_one = [c = std::move(*one)]() mutable -> asio::awaitable<void> {
        c.release();
        co_return;
      };
      auto give_back_two = [c = std::move(*two)]() mutable -> asio::awaitable<void> {
        c.release();
        co_return;
      };
      co_await asio::co_spawn(loops_.loop(1), std::move(give_back_one), asio::use_awaitable);
      co_await asio::co_spawn(loops_.loop(2), std::move(give_back_two), asio::use_awaitable);
      co_return pids;
    };
    auto pids = co_await hold_two();
    EXPECT_NE(pids.first, 0);

    // Loop 1 is handed its own session although loop 2's was given back more recently.
    auto pid_on = [&](std::size_t loop) {
      return asio::co_spawn(
          loops_.loop(loop),
          [&pool]() -> asio::awaitable<int> {
            auto c = co_await pool->acquire();
            if (!c) co_return -1;
            auto answered = co_await c->query("SELECT 1");
            if (!answered) co_return -1;
            co_return c->backend_pid();
          },
          asio::use_awaitable);
    };
    EXPECT_EQ(co_await pid_on(1), pids.first);
    EXPECT_EQ(co_await pid_on(2), pids.second);
    // A loop that used none takes the most recently given back, and it works there.
    EXPECT_EQ(co_await pid_on(0), pids.second);
  });
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::db
