// The batch writer of request runs against the real database: a batch leaves the counters,
// the listed receipts and the usage rows exactly as writing its visits one by one does, a
// refused batch costs no visit but the one at fault, and a drain writes whatever is queued.
#include <chrono>
#include <string>
#include <vector>

#include "db/store_fixture.h"
#include "log/log.h"
#include "log/targets.h"
#include "triggers/request_batch.h"
#include "triggers/request_run.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

using json = nlohmann::json;
using brevant_vops::triggers::Config;
namespace request = brevant_vops::triggers::request;
using request::Receipt;

// Compares the batch writer of request runs with the single-visit writer on a live database. The
// fixture builds pairs of vops with the same visit history and writes one vop's visits with
// request::write, visit by visit. It writes the other vop's visits with request::write_batch, then
// compares the per-visit receipts and a one-line summary of each vop's rows. Further tests cover a
// batch holding a row that breaks a foreign key, a pool that cannot be reached, the Batcher that
// holds visits until a drain or a full batch, and Recording::finish feeding that Batcher.
class RequestBatchTest : public StoreTest {
 protected:
  // A vop with the ids a visit needs: its first version and the first trigger the store lists for
  // it.
  struct Made {
    model::Vop vop;
    model::Uuid version_id;
    model::Uuid trigger_id;
  };

  Made make_vop() {
    auto created = create(new_owner());
    auto trigger = run(store.triggers(created.vop.org_id, created.vop.id)).value().at(0).id;
    return Made{created.vop, created.version.id, trigger};
  }

  // Builds a finished visit that starts when it is received and lasts took, 7 ms by default. That
  // duration is what the usage row sums, so n visits show there as n/7n, e.g. 2/14. Any status
  // other than succeeded gets a fixed reason.
  static request::Recorded visit(const Made& made, const std::string& status,
                                 std::chrono::milliseconds took = std::chrono::milliseconds(7)) {
    const model::Time received = model::now();
    std::optional<json> reason;
    if (status != "succeeded")
      reason = json{{"code", "X"}, {"details", {{"n", 1}}}, {"message", "m"}};
    return request::Recorded{model::Uuid::v4(), made.vop.org_id,  made.vop.id,
                             made.trigger_id,   "main.ts",        made.version_id,
                             received,          received,         received + took,
                             {status, reason}};
  }

  // What one vop's rows say after the writes: counters, listed receipts by status, usage.
  std::string state_of(const Made& made) {
    const std::string vop = "'" + made.vop.id.str() + "'";
    // Joins, with spaces, the successes, the failures in the current minute, the receipts counted
    // per status in name order, and runs/runtime_ms from the usage row. concat_ws drops a missing
    // part, and a vop with no quota row reads as none.
    return scalar("SELECT concat_ws(' ', q.successes, q.failures_in_minute, (SELECT "
                  "string_agg(status||'='||n, ',' ORDER BY status) FROM (SELECT status, "
                  "count(*) AS n FROM trigger_runs WHERE vop_id=" + vop +
                  " GROUP BY status) s), (SELECT runs||'/'||runtime_ms FROM org_usage_daily "
                  "WHERE vop_id=" + vop + ")) FROM request_run_quota q WHERE q.vop_id=" + vop)
        .value_or("none");
  }

  std::vector<Receipt> one_by_one(const std::vector<request::Recorded>& visits,
                                  const Config& settings) {
    std::vector<Receipt> out;
    for (const auto& v : visits) {
      auto written = run(request::write(pool(), settings, v));
      // An error maps to failed, true to listed, and false to bounded: counted in the counters and
      // usage but over a bound, so not listed.
      out.push_back(!written ? Receipt::failed : *written ? Receipt::listed : Receipt::bounded);
    }
    return out;
  }

  std::vector<Receipt> batched(const std::vector<request::Recorded>& visits,
                               const Config& settings) {
    std::vector<request::Pending> pending;
    // Each visit carries its own settings into the batch through Pending::of.
    for (const auto& v : visits) pending.push_back(request::Pending::of(v, settings));
    return run(request::write_batch(pool(), std::move(pending)));
  }

  // The same statuses for two vops, in the same order.
  static std::pair<std::vector<request::Recorded>, std::vector<request::Recorded>> twin_visits(
      const Made& a, const Made& b, const std::string& statuses) {
    std::vector<request::Recorded> first, second;
    for (char c : statuses) {
      // s stands for succeeded, f for failed, and any other letter for missed.
      const std::string status = c == 's' ? "succeeded" : c == 'f' ? "failed" : "missed";
      first.push_back(visit(a, status));
      second.push_back(visit(b, status));
    }
    return {first, second};
  }
};

TEST_F(RequestBatchTest, ABatchListsAndCountsExactlyAsOneByOne) {
  Config settings;
  settings.request_runs_per_day = 4;
  settings.request_failure_runs_per_minute = 2;
  struct Case {
    std::string name;
    std::string before;  // written one by one on both vops first
    std::string batch;   // then one by one on one vop, as one batch on the other
  };
  // With bounds of four successes a day and two failures a minute, the first case crosses both
  // within the batch alone: it holds seven successes and four failures or misses.
  const std::vector<Case> cases = {
      {"a first batch over both bounds", "", "sfsmssfsssf"},
      {"a batch on top of earlier counts", "ssf", "sssfmf"},
      {"only failures leave the day alone", "sss", "fmf"},
      {"within the bounds", "", "sfs"},
  };
  for (const auto& c : cases) {
    const Made a = make_vop();
    const Made b = make_vop();
    auto [before_a, before_b] = twin_visits(a, b, c.before);
    one_by_one(before_a, settings);
    one_by_one(before_b, settings);
    auto [batch_a, batch_b] = twin_visits(a, b, c.batch);
    // Receipts are compared in order, so each visit must get the same verdict in the batch as at
    // its place in the one-by-one sequence.
    EXPECT_EQ(batched(batch_b, settings), one_by_one(batch_a, settings)) << c.name;
    EXPECT_EQ(state_of(b), state_of(a)) << c.name;
  }
}

TEST_F(RequestBatchTest, WindowsThatTurnedOverRestartAtTheBatchCount) {
  Config settings;
  settings.request_runs_per_day = 2;
  settings.request_failure_runs_per_minute = 1;
  const Made a = make_vop();
  const Made b = make_vop();
  auto [before_a, before_b] = twin_visits(a, b, "sssff");
  one_by_one(before_a, settings);
  one_by_one(before_b, settings);
  // Moves both vops' stored day and minute one step back, as if both windows had turned over since
  // the earlier writes.
  service()->exec("UPDATE request_run_quota SET day=day-1, minute=minute-interval '1 minute' "
                  "WHERE vop_id IN ('" + a.vop.id.str() + "','" + b.vop.id.str() + "')");
  auto [batch_a, batch_b] = twin_visits(a, b, "sfssf");
  EXPECT_EQ(batched(batch_b, settings), one_by_one(batch_a, settings));
  EXPECT_EQ(state_of(b), state_of(a));
  // After the turnover the counts come only from the batch: the three successes and two failures
  // of sfssf, on today's UTC day.
  EXPECT_EQ(scalar("SELECT successes||' '||failures_in_minute||' '||(day=(now() AT TIME ZONE "
                   "'UTC')::date) FROM request_run_quota WHERE vop_id='" + b.vop.id.str() + "'"),
            "3 2 true");
}

// The first two visits are bounded at one success a day and the third at ten. The second visit is
// over its own bound, while the third, although it is the third success, is still within ten.
TEST_F(RequestBatchTest, EachVisitMeetsTheBoundsOfItsOwnSettings) {
  Config strict;
  strict.request_runs_per_day = 1;
  Config loose;
  loose.request_runs_per_day = 10;
  const Made a = make_vop();
  std::vector<request::Pending> pending;
  pending.push_back(request::Pending::of(visit(a, "succeeded"), strict));
  pending.push_back(request::Pending::of(visit(a, "succeeded"), strict));
  pending.push_back(request::Pending::of(visit(a, "succeeded"), loose));
  EXPECT_EQ(run(request::write_batch(pool(), std::move(pending))),
            (std::vector<Receipt>{Receipt::listed, Receipt::bounded, Receipt::listed}));
}

TEST_F(RequestBatchTest, TheReceiptIsTheOneAVisitAloneWrites) {
  Config settings;
  settings.retention_days = 5;
  const Made a = make_vop();
  auto failed = visit(a, "failed", std::chrono::milliseconds(1500));
  failed.received_at = *model::parse_time("2026-03-01T10:00:00.123456Z");
  failed.started_at = failed.received_at + std::chrono::microseconds(250);
  failed.finished_at = failed.started_at + std::chrono::milliseconds(1500);
  auto success = visit(a, "succeeded");
  // A visit with no trigger id, which concat_ws leaves out of the compared text on both sides.
  success.trigger_id.reset();
  const std::string columns =
      "SELECT concat_ws('|',kind,source,status,file_path,trigger_id,version_id,due_at,"
      "created_at,started_at,finished_at,lease_until,expires_at,reason) FROM trigger_runs "
      "WHERE id='";
  ASSERT_EQ(batched({failed, success}, settings),
            (std::vector<Receipt>{Receipt::listed, Receipt::listed}));
  const auto failed_batched = scalar(columns + failed.id.str() + "'");
  const auto success_batched = scalar(columns + success.id.str() + "'");
  // Clears the batched rows, so the rows read next are the ones written one by one for the same
  // visits.
  service()->exec("DELETE FROM trigger_runs WHERE vop_id='" + a.vop.id.str() + "'");
  one_by_one({failed, success}, settings);
  EXPECT_EQ(failed_batched, scalar(columns + failed.id.str() + "'"));
  EXPECT_EQ(success_batched, scalar(columns + success.id.str() + "'"));
  // The microsecond received time and the 1.5 s duration come through unrounded.
  EXPECT_EQ(scalar("SELECT created_at='2026-03-01T10:00:00.123456Z' AND finished_at-started_at="
                   "'1.5 seconds' FROM trigger_runs WHERE id='" + failed.id.str() + "'"),
            "t");
}

TEST_F(RequestBatchTest, ARefusedBatchCostsOnlyTheVisitAtFault) {
  const Made a = make_vop();
  Made gone = a;
  gone.vop.id = model::Uuid::v4();  // no such vop: its rows break the foreign keys
  log::Capture logs;
  EXPECT_EQ(batched({visit(a, "succeeded"), visit(gone, "succeeded"), visit(a, "failed")},
                    Config{}),
            (std::vector<Receipt>{Receipt::listed, Receipt::failed, Receipt::listed}));
  // One success and one failure counted, two receipts, and two runs of 7 ms in the usage row; the
  // visit for the missing vop appears in none of them.
  EXPECT_EQ(state_of(a), "1 1 failed=1,succeeded=1 2/14");

  const auto usage = logs.find(log::target::triggers_request,
                               "This organisation's usage row could not be updated; the visit "
                               "itself was served normally. No row data logged.");
  const auto receipt = logs.find(log::target::triggers_request,
                                 "A request run could not be recorded; the visit itself was "
                                 "served normally. No row data logged.");
  ASSERT_EQ(usage.size(), 1u);
  ASSERT_EQ(receipt.size(), 1u);
  // 23503 is PostgreSQL's foreign key violation code.
  EXPECT_EQ(*receipt[0].field("sqlstate"), "23503");
  EXPECT_EQ(*usage[0].field("kind"), "org_usage_record");
  EXPECT_EQ(receipt[0].fields.size(), 2u);  // kind and sqlstate: no row data
}

TEST_F(RequestBatchTest, AnUnreachableDatabaseLogsEveryVisitOnce) {
  const Made a = make_vop();
  log::Capture logs;
  // A handle without a pool fails as a lost connection does: no SQLSTATE, nothing to retry.
  std::vector<request::Pending> pending;
  pending.push_back(request::Pending::of(visit(a, "succeeded"), Config{}));
  pending.push_back(request::Pending::of(visit(a, "missed"), Config{}));
  EXPECT_EQ(run(request::write_batch(db::Pool(), std::move(pending))),
            (std::vector<Receipt>{Receipt::failed, Receipt::failed}));
  const auto receipt = logs.find(log::target::triggers_request,
                                 "A request run could not be recorded; the visit itself was "
                                 "served normally. No row data logged.");
  // One log line per visit, not one for the whole batch.
  ASSERT_EQ(receipt.size(), 2u);
  EXPECT_EQ(*receipt[0].field("sqlstate"), "none");
}

TEST_F(RequestBatchTest, ADrainWritesEveryQueuedVisit) {
  Config settings;
  settings.request_runs_per_day = 3;
  const Made a = make_vop();
  const Made b = make_vop();
  request::BatchOptions options;
  options.interval = std::chrono::hours(1);  // nothing is written before the drain
  options.max_rows = 4;                      // but a full batch is, at once
  auto batcher = request::Batcher::create(pool(), io_->io().get_executor(), options);
  for (int i = 0; i < 5; ++i) batcher->add(request::Pending::of(visit(a, "succeeded"), settings));
  for (int i = 0; i < 2; ++i) batcher->add(request::Pending::of(visit(b, "missed"), settings));
  run(batcher->drain());
  // Five successes are counted against a day bound of three: three are listed, and usage shows
  // five runs of 7 ms. b's two misses count as failures in this minute.
  EXPECT_EQ(state_of(a), "5 0 succeeded=3 5/35");
  EXPECT_EQ(state_of(b), "0 2 missed=2 2/14");

  // Visits finished after the drain began are written on their own.
  batcher->add(request::Pending::of(visit(b, "missed"), settings));
  run(batcher->drain());
  // The later miss adds a third failure, a third receipt and another 7 ms for b.
  EXPECT_EQ(state_of(b), "0 3 missed=3 3/21");
}

// finish classifies a 502 answer and only queues the visit. With an hour's interval nothing
// reaches the table until the drain, which then writes the failed receipt with the server-error
// reason.
TEST_F(RequestBatchTest, FinishQueuesTheClassifiedVisit) {
  const Made a = make_vop();
  request::BatchOptions options;
  options.interval = std::chrono::hours(1);
  auto batcher = request::Batcher::create(pool(), io_->io().get_executor(), options);
  auto recording = request::Recording::begin(a.vop.org_id, a.vop.id, a.trigger_id, "main.ts",
                                             a.version_id, model::now());
  net::Response answer;
  answer.status = 502;
  const Result<net::Response> outcome = answer;
  request::Recording::finish(std::move(recording), *batcher, Config{}, outcome);
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs WHERE vop_id='" + a.vop.id.str() + "'"), 0);
  run(batcher->drain());
  EXPECT_EQ(json::parse(scalar("SELECT reason FROM trigger_runs WHERE vop_id='" +
                               a.vop.id.str() + "' AND status='failed'")
                            .value()),
            (json{{"code", "REQUEST_SERVER_ERROR"},
                  {"details", {{"status", 502}}},
                  {"message", "The vop's own code answered this visit with an error."}}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
