// Pausing, resuming and removing triggers with their history, and running a schedule at once.
#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/strict.h"
#include "triggers/engine_fixture.h"

namespace brevant_vops::testing::triggers {
namespace {
namespace BV_FILE_SCOPE {

// Checks pause, resume and remove through the engine's change call, and run_now, against the rows
// and history events they leave. Each test builds vops and triggers with the EngineTest helpers
// and calls the engine through run. It then reads the trigger back and uses last_event to read the
// details of the newest history event of one kind as JSON. Errors are compared through brief,
// which folds an ApiError into text such as "404 NOT_FOUND". Each test gets its own fixture, so
// every call within a test goes to the same engine built from the shared config.
class ChangeTest : public EngineTest {
 protected:
  // Takes the event with the highest sequence, so after a repeated operation only the latest event
  // is seen; answers JSON null when the vop has no event of that kind, so callers can compare
  // against nullptr.
  nlohmann::json last_event(const db::Created& made, std::string kind) {
    auto text = scalar("SELECT details::text FROM history_events WHERE vop_id='" +
                       made.vop.id.str() + "' AND kind='" + kind + "' ORDER BY sequence DESC LIMIT 1");
    if (!text) return nullptr;
    return nlohmann::json::parse(*text);
  }
  std::string brief(const ApiError& e) { return std::to_string(e.status) + " " + e.body.code; }

  // Built with default EngineOptions from the fixture's config when each test's fixture is
  // constructed.
  std::shared_ptr<Engine> engine = make_engine();
};

TEST_F(ChangeTest, PauseResumeRemoveWithHistory) {
  auto made = make_vop();
  const auto org = made.vop.org_id, vop = made.vop.id;
  const auto due = at("2026-03-01T10:00:00.25Z");
  // The cadence of one hour drives the resume bounds checked below.
  auto id = add_schedule(made, due, "interval_seconds=>3600");

  auto paused = run(engine->change(org, vop, id, "pause", author));
  ASSERT_TRUE(paused);
  EXPECT_EQ(json::write(*paused), "{\"operation\":\"pause\",\"trigger_id\":\"" + id.str() + "\"}");
  auto t = trigger(made, id);
  // Pausing turns the trigger off but leaves next_run_at at the old due time.
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.next_run_at, due);
  // The details keep the old due time at millisecond precision (.25 becomes .250Z); active_run is
  // null because nothing was claimed yet.
  EXPECT_EQ(json::write(last_event(made, "trigger.pause")),
            "{\"active_run\":null,\"previous_next_run_at\":\"2026-03-01T10:00:00.250Z\","
            "\"trigger_id\":\"" + id.str() + "\",\"unclaimed_work_cancelled\":true}");

  // A paused schedule resumes from the present, not from its old due time.
  const auto before = model::now();
  ASSERT_TRUE(run(engine->change(org, vop, id, "resume", author)));
  const auto after = model::now();
  t = trigger(made, id);
  EXPECT_TRUE(t.enabled);
  ASSERT_TRUE(t.next_run_at);
  // With a 3600 second interval, the new due time must fall between the clock read before the call
  // plus an hour and the clock read after it plus an hour.
  EXPECT_GE(*t.next_run_at, before + std::chrono::seconds(3600));
  EXPECT_LE(*t.next_run_at, after + std::chrono::seconds(3600));
  EXPECT_EQ(last_event(made, "trigger.resume")["unclaimed_work_cancelled"], false);

  // Resuming an enabled schedule keeps its due time.
  const auto kept = t.next_run_at;
  ASSERT_TRUE(run(engine->change(org, vop, id, "resume", author)));
  EXPECT_EQ(trigger(made, id).next_run_at, kept);

  // An unknown operation on an existing trigger is a 400 whose message names the three accepted
  // operations.
  auto wrong = run(engine->change(org, vop, id, "stop", author));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().body.message, "Choose pause, resume or remove.");
  EXPECT_EQ(brief(wrong.error()), "400 INVALID_REQUEST");

  auto inbox = add_inbox(made);
  ASSERT_TRUE(run(engine->change(org, vop, inbox, "remove", author)));
  // The inbox trigger was inserted without next_run_at, so its remove event records null there;
  // the row itself is deleted.
  EXPECT_EQ(last_event(made, "trigger.remove")["previous_next_run_at"], nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM triggers WHERE id='" + inbox.str() + "'"), 0);

  // Not changeable here: the request trigger, an unknown trigger (whatever the operation), a
  // trigger of another vop, a deleted vop.
  auto request_id = *model::Uuid::parse(*scalar("SELECT id FROM triggers WHERE vop_id='" +
                                                vop.str() + "' AND kind='request'"));
  auto other = make_vop();
  // Created under the same org and slug, so its vop is in the org, but `id` belongs to the first
  // vop and must not be found through it.
  auto sibling = create(db::Owner{*scalar("SELECT slug FROM orgs WHERE id='" + org.str() + "'"),
                                  org, model::Uuid::v4()});
  // The unknown trigger is paired with the invalid operation "stop" and still answers 404 rather
  // than the 400 above.
  for (auto [v, tid, op] : std::vector<std::tuple<model::Uuid, model::Uuid, std::string>>{
           {vop, request_id, "pause"}, {vop, model::Uuid::v4(), "stop"}, {sibling.vop.id, id, "pause"}}) {
    auto missing = run(engine->change(org, v, tid, op, author));
    ASSERT_FALSE(missing);
    EXPECT_EQ(brief(missing.error()), "404 NOT_FOUND");
  }
  // Soft-deletes the second vop with a recovery window; the schedule is added afterwards, so only
  // the deleted vop can explain the 404.
  service()->exec("UPDATE vops SET deleted_at=now(),recover_until=now()+interval '1 day' WHERE "
                  "id='" + other.vop.id.str() + "'");
  auto gone = add_schedule(other, due);
  auto deleted = run(engine->change(other.vop.org_id, other.vop.id, gone, "pause", author));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(brief(deleted.error()), "404 NOT_FOUND");
}

TEST_F(ChangeTest, PausingAnActiveRunLetsItFinishAndStayPaused) {
  auto made = make_vop();
  const auto now = model::now();
  auto id = add_schedule(made, now);
  // SetUp turned off every other schedule, so exactly one run is expected to be leased.
  auto claimed = run(engine->claim_due(now));
  ASSERT_TRUE(claimed && claimed->size() == 1);
  ASSERT_TRUE(run(engine->change(made.vop.org_id, made.vop.id, id, "pause", author)));
  // The pause event names the run that held the lease when the trigger was paused.
  EXPECT_EQ(last_event(made, "trigger.pause")["active_run"], claimed->front().id.str());
  ASSERT_TRUE(run(engine->execute(claimed->front(), std::nullopt)));
  auto t = trigger(made, id);
  EXPECT_FALSE(t.enabled);
  // After that run completes, the trigger is still paused and its lease is cleared.
  EXPECT_FALSE(t.lease_id);
}

TEST_F(ChangeTest, RunNowRunsAPausedScheduleAndAnswersTheReceipt) {
  auto made = make_vop();
  const auto due = at("2030-01-01T00:00:00Z");
  // Inserted disabled with a far due time, so only run_now can make it run here.
  auto id = add_schedule(made, due, "cron=>0 0 * * *", false);
  auto done = run(engine->run_now(made.vop.org_id, made.vop.id, id, author));
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(done->source, "run_now");
  EXPECT_EQ(done->kind, "schedule");
  // A run_now receipt is due at the moment it was created.
  EXPECT_EQ(done->due_at, done->created_at);
  auto event = last_event(made, "trigger.run_now");
  EXPECT_EQ(json::write(event), "{\"run_id\":\"" + done->id.str() + "\",\"trigger_id\":\"" +
                                    id.str() + "\",\"while_paused\":true}");
  auto t = trigger(made, id);
  EXPECT_FALSE(t.enabled);
  // Running at once leaves the paused state and the stored due time untouched; last_run_at takes
  // the run's start.
  EXPECT_EQ(t.next_run_at, due);
  EXPECT_FALSE(t.lease_id);
  EXPECT_EQ(t.last_run_at, done->started_at);

  // A failing handler is answered with its receipt, not as an error.
  runtime->refuse_invokes(ApiError(422, "HANDLER_FAILED", "threw"));
  auto failed = run(engine->run_now(made.vop.org_id, made.vop.id, id, author));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ((*failed->reason)["code"], "HANDLER_FAILED");
  runtime->refuse_invokes(std::nullopt);

  auto inbox = add_inbox(made);
  auto request_id = *model::Uuid::parse(*scalar("SELECT id FROM triggers WHERE vop_id='" +
                                                made.vop.id.str() + "' AND kind='request'"));
  // Only schedules can be run at once: inbox and request triggers answer 404.
  for (auto tid : {inbox, request_id}) {
    auto refused = run(engine->run_now(made.vop.org_id, made.vop.id, tid, author));
    ASSERT_FALSE(refused);
    EXPECT_EQ(brief(refused.error()), "404 NOT_FOUND");
  }
}

TEST_F(ChangeTest, RunNowIsBusyWhileARunHoldsTheLease) {
  auto made = make_vop();
  auto id = add_schedule(made, at("2030-01-01T00:00:00Z"));
  std::atomic<bool> running{false}, release{false};
  // The handler flags that it started, then polls `release` every 5 ms on its executor's timer,
  // keeping the first run, and so its lease, open until the test lets it go.
  runtime->on_invoke([&](const model::Vop&, const model::Version&,
                         const brevant_vops::triggers::Invocation&)
                         -> boost::asio::awaitable<Result<void>> {
    running = true;
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    while (!release) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    co_return ok();
  });
  // Spawned on the io thread and returned as a future, so the test thread can make the second call
  // while this one is blocked in the handler.
  auto first = boost::asio::co_spawn(
      io_->io(), engine->run_now(made.vop.org_id, made.vop.id, id, author),
      boost::asio::use_future);
  // Waits at most about five seconds (1000 × 5 ms) for the handler to start.
  for (int i = 0; i < 1000 && !running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(running);
  auto busy = run(engine->run_now(made.vop.org_id, made.vop.id, id, author));
  ASSERT_FALSE(busy);
  EXPECT_EQ(brief(busy.error()), "409 TRIGGER_BUSY");
  EXPECT_EQ(busy.error().body.message,
            "This schedule already has an active run; its receipt is available in Triggers.");
  release = true;
  auto finished = first.get();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, "succeeded");

  // A lease past its time that maintenance has not cleared still counts.
  service()->exec("UPDATE triggers SET lease_id=gen_random_uuid(),lease_until=now()-interval "
                  "'1 hour' WHERE id='" + id.str() + "'");
  auto stale = run(engine->run_now(made.vop.org_id, made.vop.id, id, author));
  ASSERT_FALSE(stale);
  EXPECT_EQ(brief(stale.error()), "409 TRIGGER_BUSY");
  // Neither busy refusal wrote a receipt: only the first run's remains.
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs WHERE trigger_id='" + id.str() + "'"), 1);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::triggers
