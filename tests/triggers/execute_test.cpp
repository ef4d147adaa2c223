// Executing leased runs through the fake runtime: every outcome closes the receipt with its
// status and reason, releases the trigger and counts the day's usage; a lost lease is reported.
#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "triggers/engine_fixture.h"

namespace brevant_vops::testing::triggers {
namespace {
namespace BV_FILE_SCOPE {

// Executes leased runs through the fake runtime and checks how each outcome closes the receipt,
// releases the trigger and counts usage. lease inserts a schedule due now and claims it with
// claim_due; since SetUp turned off every other schedule, exactly one run must come back. Tests
// then call execute and inspect the result through engine->run, the receipt helper's raw columns,
// trigger and usage. usage reads the vop's daily usage row as "runs/whether any runtime was
// recorded", or "none" when no row exists. Runtime refusals and invoke hooks are set on the shared
// fake runtime, so tests reset them once done.
class ExecuteTest : public EngineTest {
 protected:
  // A schedule trigger on `file`, due now, and its leased receipt.
  Receipt lease(const db::Created& made, std::string file = "job.ts") {
    const auto now = model::now();
    add_schedule(made, now, "interval_seconds=>900", true, std::move(file));
    auto claimed = run(engine->claim_due(now));
    if (!claimed || claimed->size() != 1) {
      ADD_FAILURE() << "no leased run";
      // Throwing after the recorded failure stops the calling test, instead of handing back a
      // receipt that does not exist.
      throw std::runtime_error("no leased run");
    }
    return claimed->front();
  }

  std::string usage(const db::Created& made) {
    return scalar("SELECT runs || '/' || (runtime_ms > 0) FROM org_usage_daily WHERE vop_id='" +
                  made.vop.id.str() + "'")
        .value_or("none");
  }

  std::shared_ptr<Engine> engine = make_engine();
};

TEST_F(ExecuteTest, RuntimeOutcomesCloseTheReceipt) {
  struct Case {
    std::optional<ApiError> refusal;
    std::string status;
    std::string code;  // empty: no reason
    bool handler_ran;
  };
  // Without a refusal the run succeeds; a handler error or a wall clock limit makes it failed but
  // started; an unavailable supervisor or a missing runtime makes it missed and never started.
  const std::vector<Case> cases = {
      {std::nullopt, "succeeded", "", true},
      {ApiError(422, "HANDLER_FAILED", "The handler threw."), "failed", "HANDLER_FAILED", true},
      {ApiError(504, "RUN_WALL_CLOCK_LIMIT", "Over time."), "failed", "RUN_WALL_CLOCK_LIMIT", true},
      {ApiError(503, "SUPERVISOR_UNAVAILABLE", "Gone."), "missed", "SUPERVISOR_UNAVAILABLE", false},
      {runtime::not_configured(), "missed", "RUNTIME_NOT_CONFIGURED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.code);
    auto made = make_vop();
    // Set for each case and cleared after the loop, so later tests invoke normally.
    runtime->refuse_invokes(c.refusal);
    const Receipt leased = lease(made);
    const auto before = model::now();
    ASSERT_TRUE(run(engine->execute(leased, std::nullopt)));
    const auto after = model::now();
    auto closed = run(engine->run(made.vop.org_id, made.vop.id, leased.id));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, c.status);
    EXPECT_TRUE(closed->finished_at);
    EXPECT_EQ(closed->version_id, made.version.id);
    if (c.code.empty()) {
      EXPECT_FALSE(closed->reason);
    } else {
      ASSERT_TRUE(closed->reason);
      EXPECT_EQ((*closed->reason)["code"], c.code);
    }
    if (c.code == "SUPERVISOR_UNAVAILABLE")
      EXPECT_EQ((*closed->reason)["message"], std::string(brevant_vops::triggers::uncertain_outcome));
    auto t = trigger(made, *leased.trigger_id);
    // Every outcome releases the trigger's lease.
    EXPECT_FALSE(t.lease_id);
    EXPECT_FALSE(t.lease_until);
    auto vop = run(store.get(made.vop.org_id, made.vop.id));
    ASSERT_TRUE(vop);
    if (c.handler_ran) {
      ASSERT_TRUE(closed->started_at);
      // Allows one second of slack below the clock read before execute.
      EXPECT_GE(*closed->started_at, before - std::chrono::seconds(1));
      EXPECT_LE(*closed->started_at, after);
      EXPECT_EQ(t.last_run_at, closed->started_at);
      EXPECT_EQ(vop->last_run_at, closed->started_at);
    } else {
      EXPECT_FALSE(closed->started_at);
      EXPECT_FALSE(t.last_run_at);
      EXPECT_FALSE(vop->last_run_at);
      // A missed run still counts as one run, but with no runtime.
      EXPECT_EQ(usage(made), "1/false");
    }
  }
  runtime->refuse_invokes(std::nullopt);
}

TEST_F(ExecuteTest, RefusalsBeforeTheRuntimeAreMissedReceipts) {
  struct Case {
    std::string name;
    std::function<void(const db::Created&)> prepare;
    std::string file;
    std::string code;
  };
  // Each prepare runs after the lease is taken, so execute, not claim_due, must find the problem.
  // The secret case is last because the replaced refresh stays on the shared engine for any later
  // case.
  const std::vector<Case> cases = {
      {"deleted vop",
       [&](const db::Created& m) {
         service()->exec("UPDATE vops SET deleted_at=now(),recover_until=now()+interval '1 day' "
                         "WHERE id='" + m.vop.id.str() + "'");
       },
       "job.ts", "VOP_DELETED"},
      {"switched off",
       [&](const db::Created& m) {
         ASSERT_TRUE(run(store.set_disabled(m.vop.org_id, m.vop.id, "maintenance", author)));
       },
       "job.ts", "VOP_DISABLED"},
      {"file missing", [](const db::Created&) {}, "gone.ts", "TRIGGER_FILE_MISSING"},
      {"secrets not ready",
       [&](const db::Created&) {
         engine->set_secret_refresh([](const db::Store&, model::Uuid, model::Uuid)
                                        -> boost::asio::awaitable<Result<void>> {
           co_return std::unexpected(ApiError(503, "SECRET_UNSET", "A secret has no value."));
         });
       },
       "job.ts", "SECRET_UNSET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_vop();
    const Receipt leased = lease(made, c.file);
    c.prepare(made);
    const auto invokes = runtime->invokes();
    ASSERT_TRUE(run(engine->execute(leased, std::nullopt)));
    // No invoke reached the runtime.
    EXPECT_EQ(runtime->invokes(), invokes);
    EXPECT_EQ(receipt(leased.id, "status"), "missed");
    EXPECT_EQ(receipt(leased.id, "reason->>'code'"), c.code);
    // A run refused before the runtime records no version and no start.
    EXPECT_EQ(receipt(leased.id, "version_id"), "NULL");
    EXPECT_EQ(receipt(leased.id, "started_at"), "NULL");
    EXPECT_EQ(scalar("SELECT lease_id FROM triggers WHERE id='" + leased.trigger_id->str() + "'"),
              std::nullopt);
    EXPECT_EQ(usage(made), "1/false");
    if (c.code == "VOP_DISABLED")
      EXPECT_EQ(receipt(leased.id, "reason->'details'->>'reason'"), "maintenance");
  }
}

TEST_F(ExecuteTest, LeaseLostBeforeOrDuringTheRun) {
  auto made = make_vop();
  // Past its lease time but not yet closed by maintenance: not run at all.
  const Receipt stale = lease(made);
  // Only the receipt's lease time is moved into the past; execute refuses without invoking and
  // leaves the receipt leased for maintenance.
  service()->exec("UPDATE trigger_runs SET lease_until=now()-interval '1 second' WHERE id='" +
                  stale.id.str() + "'");
  auto refused = run(engine->execute(stale, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body.code, "TRIGGER_LEASE_LOST");
  EXPECT_EQ(refused.error().body.message,
            "This run no longer has an active lease; inspect its retained receipt.");
  EXPECT_EQ(runtime->invokes(), 0u);
  EXPECT_EQ(receipt(stale.id, "status"), "leased");

  // Maintenance closes the receipt while the code runs: the completion keeps its hands off.
  auto other = make_vop();
  const Receipt running = lease(other);
  // Inside the handler, maintenance runs as if the clock had reached the lease's end, so the
  // receipt is closed as LEASE_EXPIRED while the code is still running.
  runtime->on_invoke([&](const model::Vop&, const model::Version&,
                         const brevant_vops::triggers::Invocation&)
                         -> boost::asio::awaitable<Result<void>> {
    auto expired = co_await engine->maintain(running.lease_until);
    EXPECT_TRUE(expired);
    co_return ok();
  });
  auto lost = run(engine->execute(running, std::nullopt));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().body.message,
            "The run lease expired; its uncertain-outcome receipt is retained.");
  // The completion leaves maintenance's reason in place, records no start and no last run, and
  // writes no usage row.
  EXPECT_EQ(receipt(running.id, "reason->>'code'"), "LEASE_EXPIRED");
  EXPECT_EQ(receipt(running.id, "started_at"), "NULL");
  EXPECT_FALSE(trigger(other, *running.trigger_id).last_run_at);
  EXPECT_EQ(usage(other), "none");
}

TEST_F(ExecuteTest, NoPooledConnectionIsHeldWhileTheCodeRuns) {
  auto made = make_vop();
  const Receipt leased = lease(made);
  std::optional<db::PoolStatus> during;
  runtime->on_invoke([&](const model::Vop&, const model::Version&,
                         const brevant_vops::triggers::Invocation&)
                         -> boost::asio::awaitable<Result<void>> {
    during = pool().status();
    co_return ok();
  });
  ASSERT_TRUE(run(engine->execute(leased, std::nullopt)));
  ASSERT_TRUE(during);
  // Every pooled connection is idle while the handler runs.
  EXPECT_EQ(during->size, during->idle);
}

TEST_F(ExecuteTest, ScheduleInvocationCarriesThePreviousRun) {
  auto made = make_vop();
  const Receipt first = lease(made);
  ASSERT_TRUE(run(engine->execute(first, std::nullopt)));
  auto started = run(engine->run(made.vop.org_id, made.vop.id, first.id))->started_at;
  // The next occurrence, due now.
  service()->exec("UPDATE triggers SET next_run_at=now() WHERE id='" + first.trigger_id->str() +
                  "'");
  auto claimed = run(engine->claim_due(model::now()));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  // The second claim carries the first run's start as previous_run_at.
  EXPECT_EQ(claimed->front().previous_run_at, started);
  ASSERT_TRUE(run(engine->execute(claimed->front(), std::nullopt)));
  auto sent = runtime->invocations();
  ASSERT_EQ(sent.size(), 2u);
  // The first invocation has no earlier run, so lastRunAt is null; the second sends the first
  // run's start as formatted time.
  EXPECT_EQ(sent[0]["lastRunAt"], nullptr);
  EXPECT_EQ(sent[0]["kind"], "schedule");
  EXPECT_EQ(sent[0]["file_path"], "job.ts");
  EXPECT_EQ(sent[0]["run_id"], first.id.str());
  EXPECT_EQ(sent[1]["lastRunAt"], model::format_time(*started));
}

TEST_F(ExecuteTest, InboxRunMatchesItsTriggerWhateverItsLease) {
  auto made = make_vop();
  auto inbox = add_inbox(made);
  // The inbox run is inserted directly in a transaction through insert_run rather than claimed, so
  // the trigger never holds a lease.
  auto leased = run([&]() -> boost::asio::awaitable<Result<Receipt>> {
    BV_CO_TRY(auto tx, co_await store.tx(made.vop.org_id));
    std::optional<model::Trigger> t = trigger(made, inbox);
    const auto now = model::now();
    BV_CO_TRY(auto r, co_await engine->insert_run(tx, made.vop.org_id, made.vop.id, t, "inbox",
                                                  now, now, std::nullopt, std::nullopt));
    BV_CO_TRY_VOID(co_await tx.commit());
    co_return r;
  }());
  ASSERT_TRUE(leased);
  nlohmann::json message = {{"from", "a@example.test"}, {"subject", "hi"}};
  ASSERT_TRUE(run(engine->execute(*leased, message)));
  EXPECT_EQ(receipt(leased->id, "status"), "succeeded");
  EXPECT_TRUE(trigger(made, inbox).last_run_at);
  auto sent = runtime->invocations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "inbox");
  EXPECT_EQ(sent[0]["message"], message);
  // Inbox invocations carry the message and no lastRunAt field.
  EXPECT_FALSE(sent[0].contains("lastRunAt"));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::triggers
