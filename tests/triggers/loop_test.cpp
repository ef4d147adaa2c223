// The loop with a short tick: a schedule fires on its own, runs outlive an abort of the loop,
// a dropped engine ends it, and a failed backlog test never strands the runs a sweep leased.
#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "triggers/engine_fixture.h"

namespace brevant_vops::testing::triggers {
namespace {
namespace BV_FILE_SCOPE {

using LoopTest = EngineTest;

// Runs the trigger engine's loop against a real store with a 100 ms tick, so that scheduled work
// comes due within a few ticks, and checks what the database and the fake runtime show afterwards.
// Each test creates a vop and its schedules, then starts the loop or calls one sweep directly,
// waits by polling, and reads trigger_runs with SQL. Most loop tests abort the loop and then wait
// for finished(). The tests that call a sweep directly call settle before reading statuses, so
// that runs the sweep started have ended.
const EngineOptions short_tick{std::chrono::milliseconds(100), 100};

// Polls done every 10 ms, up to 1000 times, which gives a condition about ten seconds; on timeout
// it returns false, and the caller's assertion on that result fails instead of hanging.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(LoopTest, IntervalScheduleFiresOnItsOwnAndClosesItsReceipt) {
  auto made = make_vop();
  const auto due = model::now() + std::chrono::milliseconds(300);
  // Due 300 ms ahead, three ticks away, with a one-hour interval, so no second occurrence can fall
  // inside the test.
  auto id = add_schedule(made, due, "interval_seconds=>3600");
  auto engine = make_engine(short_tick);
  auto loop = Engine::start(engine, io_->io().get_executor());
  ASSERT_TRUE(eventually([&] {
    return count("SELECT count(*) FROM trigger_runs WHERE trigger_id='" + id.str() +
                 "' AND status<>'leased'") == 1;
  }));
  loop.abort();
  // Found within one tick of its due time, so leased and run rather than missed.
  EXPECT_EQ(scalar("SELECT status FROM trigger_runs WHERE trigger_id='" + id.str() + "'"),
            "succeeded");
  // The receipt keeps the scheduled due time rather than the moment the tick found it; the query
  // returns Postgres's text form of true, 't'.
  EXPECT_EQ(scalar("SELECT due_at=" + sql_time(due) + " FROM trigger_runs WHERE trigger_id='" +
                   id.str() + "'"),
            "t");
  auto t = trigger(made, id);
  EXPECT_TRUE(t.last_run_at);
  EXPECT_FALSE(t.lease_id);
  // The next occurrence is counted from due, not from when the run ended: exactly due + 3600 s.
  EXPECT_EQ(t.next_run_at, due + std::chrono::seconds(3600));
  EXPECT_TRUE(eventually([&] { return loop.finished(); }));
}

// A second engine on its own pool and store competes with the first for the same schedule. Both
// loops pass over it many times, yet the receipt count and the runtime's invoke count must both
// stay at one.
TEST_F(LoopTest, TwoProcessesFireOneOccurrenceOnce) {
  auto made = make_vop();
  const auto due = model::now() + std::chrono::milliseconds(200);
  auto id = add_schedule(made, due, "interval_seconds=>3600");
  db::PoolOptions options;
  options.max_connections = 4;
  // A separate pool of up to four connections, so the two engines share the database but no
  // connection.
  auto other_pool = io_->run(db::connect(url(), options)).value();
  auto one = make_engine(short_tick);
  auto two = std::make_shared<Engine>(db::Store(other_pool, runtime, hosting, 30), config,
                                      short_tick);
  auto first = Engine::start(one, io_->io().get_executor());
  auto second = Engine::start(two, io_->io().get_executor());
  ASSERT_TRUE(eventually([&] {
    return scalar("SELECT status FROM trigger_runs WHERE trigger_id='" + id.str() + "'") ==
           "succeeded";
  }));
  // Several more passes of both loops over the same trigger.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  first.abort();
  second.abort();
  EXPECT_TRUE(eventually([&] { return first.finished() && second.finished(); }));
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs WHERE trigger_id='" + id.str() + "'"), 1);
  EXPECT_EQ(runtime->invokes(), 1u);
}

// The handler marks that it started and then waits 300 ms, three ticks, so the abort lands while
// the run is still going. The receipt still ending as succeeded shows that aborting the loop does
// not cancel runs it already started.
TEST_F(LoopTest, AbortLeavesStartedRunsToFinish) {
  auto made = make_vop();
  std::atomic<bool> invoked{false};
  runtime->on_invoke([&](const model::Vop&, const model::Version&,
                         const brevant_vops::triggers::Invocation&)
                         -> boost::asio::awaitable<Result<void>> {
    invoked = true;
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(300));
    co_await wait.async_wait(boost::asio::use_awaitable);
    co_return ok();
  });
  auto id = add_schedule(made, model::now());
  auto engine = make_engine(short_tick);
  auto loop = Engine::start(engine, io_->io().get_executor());
  ASSERT_TRUE(eventually([&] { return invoked.load(); }));
  loop.abort();
  EXPECT_TRUE(eventually([&] { return loop.finished(); }));
  // Called only after the loop has finished, because the run outlives it; reading the status
  // before this could still find it leased.
  settle(engine, made.vop.id);
  EXPECT_EQ(scalar("SELECT status FROM trigger_runs WHERE trigger_id='" + id.str() + "'"),
            "succeeded");
}

TEST_F(LoopTest, DroppedEngineEndsTheLoop) {
  auto engine = make_engine(short_tick);
  auto loop = Engine::start(engine, io_->io().get_executor());
  // Releases the test's handle to the engine; the test passes only if the loop then ends on its
  // own, with no abort.
  engine.reset();
  EXPECT_TRUE(eventually([&] { return loop.finished(); }));
}

TEST_F(LoopTest, FailedBacklogTestStillStartsLeasedRuns) {
  auto made = make_vop();
  const auto now = model::now();
  auto id = add_schedule(made, now);
  auto engine = make_engine();
  log::Capture capture;
  // The probe receives the sweep time and here always answers with an internal error, so the
  // backlog check fails while the due schedule is being leased.
  BacklogProbe failing = [](model::Time) -> boost::asio::awaitable<Result<bool>> {
    co_return std::unexpected(ApiError::internal());
  };
  run(Engine::sweep_and_start(engine, now, failing, io_->io().get_executor()));
  settle(engine, made.vop.id);
  EXPECT_EQ(scalar("SELECT status FROM trigger_runs WHERE trigger_id='" + id.str() + "'"),
            "succeeded");
  EXPECT_EQ(runtime->invokes(), 1u);
  auto failed = capture.find("brevant_vops::triggers", "Schedule sweep failed; due rows remain queued");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("code"), "INTERNAL_ERROR");
}

TEST_F(LoopTest, RunsInFlightHoldTheirPlacesUntilTheyEnd) {
  auto made = make_vop();
  const auto now = model::now();
  add_schedule(made, now, "interval_seconds=>900", true, "job.ts");
  add_schedule(made, now, "interval_seconds=>900", true, "main.ts");
  std::atomic<bool> release{false};
  runtime->on_invoke([&](const model::Vop&, const model::Version&,
                         const brevant_vops::triggers::Invocation&)
                         -> boost::asio::awaitable<Result<void>> {
    // Polls release every 5 ms by re-arming one timer, because release is set from the test thread
    // and cannot wake the coroutine directly.
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    while (!release) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    co_return ok();
  });
  // The second option is 1, so only one run may be in flight; the sweep below is called directly,
  // not from a loop.
  auto engine = make_engine(EngineOptions{std::chrono::milliseconds(10'000), 1});
  BacklogProbe quiet = [](model::Time) -> boost::asio::awaitable<Result<bool>> {
    co_return false;
  };
  run(Engine::sweep_and_start(engine, now, quiet, io_->io().get_executor()));
  EXPECT_EQ(engine->runs_in_flight(), 1u);
  // The one place is taken: the other occurrence is neither claimed nor given a receipt.
  auto none = run(engine->claim_due(now));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs WHERE vop_id='" + made.vop.id.str() + "'"), 1);
  release = true;
  settle(engine, made.vop.id);
  auto next = run(engine->claim_due(now));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 1u);
}

// The handler runs maintenance at 700 s past the sweep time while its own run is still active. The
// run's completion afterwards is expected to fail with TRIGGER_LEASE_LOST, logged exactly once
// with a run field.
TEST_F(LoopTest, RunTaskReportsALostLease) {
  auto made = make_vop();
  const auto now = model::now();
  add_schedule(made, now);
  auto engine = make_engine();
  runtime->on_invoke([&](const model::Vop&, const model::Version&,
                         const brevant_vops::triggers::Invocation& invocation)
                         -> boost::asio::awaitable<Result<void>> {
    auto expired = co_await engine->maintain(now + std::chrono::seconds(700));
    EXPECT_TRUE(expired);
    (void)invocation;
    co_return ok();
  });
  log::Capture capture;
  BacklogProbe quiet = [](model::Time) -> boost::asio::awaitable<Result<bool>> {
    co_return false;
  };
  run(Engine::sweep_and_start(engine, now, quiet, io_->io().get_executor()));
  settle(engine, made.vop.id);
  auto events = capture.find("brevant_vops::triggers",
                             "Trigger completion failed; lease recovery retains the outcome receipt");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("code"), "TRIGGER_LEASE_LOST");
  EXPECT_TRUE(events[0].field("run"));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::triggers
