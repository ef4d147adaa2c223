// Request-run recording against the real database: the classification of a visit's outcome,
// the receipt as the writer leaves it, and the two bounds, which limit what is listed while the
// counters and the usage row count every visit.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/store_fixture.h"
#include "runtime/handler_cause.h"
#include "triggers/request_run.h"
#include "triggers/run.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

using json = nlohmann::json;
using brevant_vops::triggers::Config;
namespace request = brevant_vops::triggers::request;

// Tests the single-visit request-run writer against a real database. request::classify turns a
// visit's outcome, either an HTTP response or an ApiError, into a status and an optional reason.
// request::write inserts the receipt only if it fits the bounds in Config, and counts the visit in
// request_run_quota and org_usage_daily whether or not it is listed; it returns whether the
// receipt was listed. The fixture gives each test one vop and its first trigger, builds visits
// lasting 25 ms, and reads results back with SQL.
net::Response response(int status, std::optional<json> cause = std::nullopt) {
  net::Response r;
  r.status = status;
  if (cause) r.extensions.insert(runtime::HandlerCause{*cause});
  return r;
}

// A failed outcome with status 503, the given code, a fixed message and details {k:1}, so the
// table can see which parts classify passes on.
Result<net::Response> refused(std::string code) {
  return std::unexpected(ApiError(503, code, "Refused for the test.").details({{"k", 1}}));
}

TEST(RequestRunClassify, EveryOutcomeAsTheRunsPaneShowsIt) {
  const std::string uncertain(brevant_vops::triggers::uncertain_outcome);
  struct Case {
    std::string name;
    Result<net::Response> outcome;
    std::string status;
    json reason;  // null: none
  };
  // Any answer below 500, including 302 and 404, succeeds. Answers from 500 to 599 fail as
  // REQUEST_SERVER_ERROR, with the status in details merged with the handler's cause object, whose
  // own status key takes precedence. Refusals follow the same code table as triggers::classify and
  // keep their code and details.
  const std::vector<Case> cases = {
      {"ok", response(200), "succeeded", nullptr},
      {"not found from the vop", response(404), "succeeded", nullptr},
      {"redirect", response(302), "succeeded", nullptr},
      {"599", response(599), "failed",
       {{"code", "REQUEST_SERVER_ERROR"},
        {"details", {{"status", 599}}},
        {"message", "The vop's own code answered this visit with an error."}}},
      {"503 without a cause", response(503), "failed",
       {{"code", "REQUEST_SERVER_ERROR"},
        {"details", {{"status", 503}}},
        {"message", "The vop's own code answered this visit with an error."}}},
      {"500 with a cause", response(500, json{{"error", "boom"}}), "failed",
       {{"code", "REQUEST_SERVER_ERROR"},
        {"details", {{"error", "boom"}, {"status", 500}}},
        {"message", "The vop's own code answered this visit with an error."}}},
      {"cause's own status wins", response(502, json{{"status", "thrown"}}), "failed",
       {{"code", "REQUEST_SERVER_ERROR"},
        {"details", {{"status", "thrown"}}},
        {"message", "The vop's own code answered this visit with an error."}}},
      {"handler failed", refused("HANDLER_FAILED"), "failed",
       {{"code", "HANDLER_FAILED"}, {"details", {{"k", 1}}}, {"message", "Refused for the test."}}},
      {"uncertain", refused("SUPERVISOR_UNAVAILABLE"), "missed",
       {{"code", "SUPERVISOR_UNAVAILABLE"}, {"details", {{"k", 1}}}, {"message", uncertain}}},
      {"switched off", refused("VOP_DISABLED"), "missed",
       {{"code", "VOP_DISABLED"}, {"details", {{"k", 1}}}, {"message", "Refused for the test."}}},
  };
  for (const auto& c : cases) {
    auto got = request::classify(c.outcome);
    EXPECT_EQ(got.status, c.status) << c.name;
    // A missing reason compares as JSON null.
    EXPECT_EQ(got.reason.value_or(json()), c.reason) << c.name;
  }
}

class RequestRunTest : public StoreTest {
 protected:
  void SetUp() override {
    made = std::make_unique<db::Created>(create(new_owner()));
    // The created vop's first trigger is the one every visit points at.
    trigger_id = run(store.triggers(vop().org_id, vop().id)).value().at(0).id;
  }
  const model::Vop& vop() const { return made->vop; }

  // The default received time is evaluated at each call, not once.
  request::Recorded visit(const std::string& status, model::Time received = model::now()) {
    std::optional<json> reason;
    if (status != "succeeded") reason = json{{"code", "X"}, {"details", json::object()},
                                             {"message", "m"}};
    return request::Recorded{model::Uuid::v4(), vop().org_id,  vop().id,
                             trigger_id,        "main.ts",      made->version.id,
                             received,          received,       received + std::chrono::milliseconds(25),
                             {status, reason}};
  }
  // Returns true when the receipt is listed, and false when it is over a bound or the write fails;
  // a failed write also fails the test.
  bool write(request::Recorded r, const Config& settings) {
    auto written = run(request::write(pool(), settings, std::move(r)));
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return written.value_or(false);
  }
  long listed(const std::string& status) {
    return count("SELECT count(*) FROM trigger_runs WHERE vop_id='" + vop().id.str() +
                 "' AND kind='request' AND status='" + status + "'");
  }
  std::string quota(const std::string& columns) {
    return scalar("SELECT " + columns + " FROM request_run_quota WHERE vop_id='" +
                  vop().id.str() + "'")
        .value_or("none");
  }
  // Sums runs over all of the vop's usage rows, giving 0 when there are none.
  long usage_runs() {
    return std::stol(scalar("SELECT coalesce(sum(runs),0) FROM org_usage_daily WHERE vop_id='" +
                            vop().id.str() + "'")
                         .value());
  }

  std::unique_ptr<db::Created> made;
  model::Uuid trigger_id;
};

// A retention of 5 days sets expires_at; the failed visit runs from received + 1 s to received +
// 30 s.
TEST_F(RequestRunTest, TheReceiptIsACompleteRequestRun) {
  Config settings;
  settings.retention_days = 5;
  const model::Time received = *model::parse_time("2026-03-01T10:00:00.5Z");
  auto recorded = visit("failed", received);
  recorded.started_at = received + std::chrono::seconds(1);
  recorded.finished_at = received + std::chrono::seconds(30);
  const auto id = recorded.id;
  ASSERT_TRUE(write(recorded, settings));

  const std::string where = " FROM trigger_runs WHERE id='" + id.str() + "'";
  EXPECT_EQ(scalar("SELECT concat_ws(',',kind,source,status,file_path,trigger_id,version_id)" +
                   where),
            "request,request,failed,main.ts," + trigger_id.str() + "," + made->version.id.str());
  // lease_until is set to finished_at and due_at to created_at, with no previous run, message or
  // acknowledgement.
  EXPECT_EQ(scalar("SELECT due_at=created_at AND created_at='2026-03-01T10:00:00.5Z' AND "
                   "lease_until=finished_at AND finished_at-started_at='29 seconds' AND "
                   "expires_at=created_at+interval '5 days' AND previous_run_at IS NULL AND "
                   "message_id IS NULL AND acknowledged_at IS NULL" +
                   where),
            "t");
  EXPECT_EQ(json::parse(scalar("SELECT reason" + where).value()),
            (json{{"code", "X"}, {"details", json::object()}, {"message", "m"}}));

  auto success = visit("succeeded");
  const auto success_id = success.id;
  ASSERT_TRUE(write(success, settings));
  EXPECT_EQ(scalar("SELECT reason IS NULL FROM trigger_runs WHERE id='" + success_id.str() + "'"),
            "t");
  // Both visits count as runs, with their whole milliseconds.
  EXPECT_EQ(usage_runs(), 2);
  // 29 000 ms for the failed visit plus 25 ms for the success gives 29025.
  EXPECT_EQ(scalar("SELECT sum(runtime_ms) FROM org_usage_daily WHERE vop_id='" +
                   vop().id.str() + "'"),
            "29025");
}

TEST_F(RequestRunTest, ABackwardClockAddsNoTime) {
  auto recorded = visit("succeeded");
  recorded.finished_at = recorded.started_at - std::chrono::seconds(3);
  ASSERT_TRUE(write(recorded, Config{}));
  // A finish 3 s before the start is recorded as 0 ms, not as a negative time.
  EXPECT_EQ(scalar("SELECT runtime_ms FROM org_usage_daily WHERE vop_id='" + vop().id.str() + "'"),
            "0");
}

TEST_F(RequestRunTest, SuccessesAreListedUpToTheDailyBoundAndCountedBeyondIt) {
  Config settings;
  settings.request_runs_per_day = 3;
  std::vector<bool> written;
  for (int i = 0; i < 4; ++i) written.push_back(write(visit("succeeded"), settings));
  // With a bound of three, the fourth success is written but not listed, while both the success
  // counter and usage count all four.
  EXPECT_EQ(written, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(listed("succeeded"), 3);
  EXPECT_EQ(quota("successes"), "4");
  EXPECT_EQ(usage_runs(), 4);

  // A failure on a new day leaves the day's successes alone; the next success starts again.
  service()->exec("UPDATE request_run_quota SET day=day-1 WHERE vop_id='" + vop().id.str() + "'");
  EXPECT_TRUE(write(visit("missed"), settings));
  // A miss on the new day does not move the success window: the counter stays at 4 and the day
  // stays old.
  EXPECT_EQ(quota("successes::text||' '||(day<(now() AT TIME ZONE 'UTC')::date)"), "4 true");
  EXPECT_TRUE(write(visit("succeeded"), settings));
  // The next success finds the old day, restarts the counter at 1, and is listed, making four
  // listed successes.
  EXPECT_EQ(quota("successes::text||' '||(day=(now() AT TIME ZONE 'UTC')::date)"), "1 true");
  EXPECT_EQ(listed("succeeded"), 4);
}

TEST_F(RequestRunTest, FailuresAreListedUpToThePerMinuteBound) {
  Config settings;
  settings.request_failure_runs_per_minute = 2;
  EXPECT_TRUE(write(visit("failed"), settings));
  EXPECT_TRUE(write(visit("missed"), settings));
  // A success in between changes neither the failure count nor its minute.
  const std::string minute = quota("minute");
  EXPECT_TRUE(write(visit("succeeded"), settings));
  EXPECT_EQ(quota("failures_in_minute::text||' '||minute"), "2 " + minute);
  // The third failure in the minute is over the bound of two, so it is counted but not listed.
  EXPECT_FALSE(write(visit("failed"), settings));
  EXPECT_EQ(quota("failures_in_minute"), "3");
  EXPECT_EQ(listed("failed") + listed("missed"), 2);

  // Moves the minute back so the next failure starts a new window at 1.
  service()->exec("UPDATE request_run_quota SET minute=minute-interval '1 minute' WHERE vop_id='" +
                  vop().id.str() + "'");
  EXPECT_TRUE(write(visit("failed"), settings));
  EXPECT_EQ(quota("failures_in_minute"), "1");
  // All five visits reach usage, listed or not.
  EXPECT_EQ(usage_runs(), 5);
}

// Sixteen threads write successes at once against a bound of five. Exactly five may be listed
// while the counter sees all sixteen, so the bound check and the count must not race.
TEST_F(RequestRunTest, TheBoundHoldsUnderConcurrentWriters) {
  Config settings;
  settings.request_runs_per_day = 5;
  std::vector<std::thread> writers;
  std::atomic<int> listed_count = 0;
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([&] {
      if (run(request::write(pool(), settings, visit("succeeded"))).value_or(false)) ++listed_count;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(listed_count.load(), 5);
  EXPECT_EQ(listed("succeeded"), 5);
  EXPECT_EQ(quota("successes"), "16");
}

TEST_F(RequestRunTest, FinishReturnsAtOnceAndTheWriterRecordsInTheBackground) {
  auto recording = request::Recording::begin(vop().org_id, vop().id, trigger_id, "main.ts",
                                             made->version.id, model::now());
  const Result<net::Response> outcome = response(503);
  // finish gets the pool, a shared default Config and the executor, and is expected to return
  // before the row exists.
  request::Recording::finish(std::move(recording), pool(), std::make_shared<const Config>(),
                             outcome, io_->io().get_executor());
  // Polls up to 200 times at 20 ms intervals, about four seconds, for the background write.
  for (int i = 0; i < 200 && listed("failed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(listed("failed"), 1);
  // A 503 with no cause leaves only the status in details.
  EXPECT_EQ(json::parse(scalar("SELECT reason->'details' FROM trigger_runs WHERE vop_id='" +
                               vop().id.str() + "'")
                            .value()),
            (json{{"status", 503}}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
