// Reads of vops, history, logs, usage and runtime state, and the usage counter.
#include <gtest/gtest.h>

#include "db/store_fixture.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

// Adds soft deletion and raw log rows to the shared store fixture.
class StoreReadsTest : public StoreTest {
 protected:
  // Soft-deletes through SQL, setting deleted_at and a recovery deadline a day ahead.
  void delete_vop(const model::Uuid& id) {
    service()->exec(
        "UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
        "WHERE id = '" +
        id.str() + "'");
  }
  // One log line `age` ago.
  void log_line(const db::Created& c, const std::string& event_id, const std::string& age,
                const std::string& message = "line") {
    // created_at is truncated to a whole second before the age is subtracted, so lines given the
    // same age share one exact timestamp.
    service()->exec(
        "INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, version_id, stream, "
        "message, created_at) VALUES ('" +
        c.vop.org_id.str() + "', '" + c.vop.id.str() + "', '" + event_id +
        "', gen_random_uuid(), '" + c.version.id.str() + "', 'stdout', '" + message +
        "', date_trunc('second', now()) - interval '" + age + "')");
  }
};

// get gives the same missing error for a deleted vop, another organisation's vop and an unknown
// id. list separates live vops from deleted ones.
TEST_F(StoreReadsTest, GetAndListTellLiveFromDeleted) {
  auto owner = new_owner();
  auto a = create(owner);
  auto b = create(owner);
  auto gone = create(owner);
  delete_vop(gone.vop.id);
  auto foreign = create(new_owner());

  EXPECT_EQ(run(store.get(owner.org_id, a.vop.id)).value().id, a.vop.id);
  for (const auto& [org, vop] :
       {std::pair{owner.org_id, gone.vop.id}, std::pair{owner.org_id, foreign.vop.id},
        std::pair{owner.org_id, model::Uuid::v4()}})
    EXPECT_EQ(run(store.get(org, vop)).error(), ApiError::missing());

  // Equal update times fall back to ascending ids; a later change moves a vop to the front.
  service()->exec("UPDATE vops SET updated_at = '2030-01-01Z' WHERE id IN ('" + a.vop.id.str() +
                  "', '" + b.vop.id.str() + "')");
  // With equal updated_at, the order falls back to ascending ids.
  auto live = run(store.list(owner.org_id, false)).value();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_LT(live[0].id, live[1].id);
  // A later updated_at moves the larger id to the front, so newer changes come first.
  service()->exec("UPDATE vops SET updated_at = '2030-01-02Z' WHERE id = '" +
                  std::max(a.vop.id, b.vop.id).str() + "'");
  live = run(store.list(owner.org_id, false)).value();
  EXPECT_EQ(live[0].id, std::max(a.vop.id, b.vop.id));
  // Passing true lists only the deleted vops.
  auto deleted = run(store.list(owner.org_id, true)).value();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].id, gone.vop.id);
  // An unknown organisation gives an empty list and no slug, not an error.
  EXPECT_TRUE(run(store.list(model::Uuid::v4(), false)).value().empty());
  EXPECT_EQ(run(store.org_slug(model::Uuid::v4())).value(), std::nullopt);
}

// The five creation events plus the mint give six, in ascending sequence, and they remain readable
// after deletion.
TEST_F(StoreReadsTest, HistoryStaysReadableAfterDeletion) {
  auto owner = new_owner();
  auto c = create(owner);
  ASSERT_TRUE(run(store.mint(owner.org_id, c.vop.id, "x", author)));
  delete_vop(c.vop.id);
  auto events = run(store.history(owner.org_id, c.vop.id)).value();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.front().kind, "version.saved");
  EXPECT_EQ(events.back().kind, "bypass_token.minted");
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_LT(events[i - 1].sequence, events[i].sequence);
  EXPECT_EQ(events[0].author_id, author.id);
  // Another organisation's id and an unknown vop id both give the missing error.
  EXPECT_EQ(run(store.history(new_owner().org_id, c.vop.id)).error(), ApiError::missing());
  EXPECT_EQ(run(store.history(owner.org_id, model::Uuid::v4())).error(), ApiError::missing());
}

// Without runtime limits the window is three days: the two 1-hour lines and the 2-day line remain,
// and the 4-day line is dropped. Lines come newest first.
TEST_F(StoreReadsTest, LogsKeepToTheRetentionWindowAndTheNewest500) {
  auto owner = new_owner();
  auto c = create(owner);
  log_line(c, "00000000-0000-4000-8000-000000000001", "2 days");
  log_line(c, "00000000-0000-4000-8000-000000000002", "4 days");
  // Two lines of one time come in descending event order.
  log_line(c, "00000000-0000-4000-8000-00000000000a", "1 hour", "a");
  log_line(c, "00000000-0000-4000-8000-00000000000b", "1 hour", "b");

  auto lines = run(store.logs(owner.org_id, c.vop.id)).value();
  ASSERT_EQ(lines.size(), 3u) << "three days without runtime limits";
  // The two lines share a timestamp, so the descending event id puts "b" before "a".
  EXPECT_EQ(lines[0]["message"], "b");
  EXPECT_EQ(lines[1]["message"], "a");
  EXPECT_EQ(lines[2]["event_id"], "00000000-0000-4000-8000-000000000001");
  for (const char* key : {"event_id", "run_id", "version_id", "stream", "message", "created_at"})
    EXPECT_TRUE(lines[0].contains(key)) << key;

  // With limits, the organisation's override sets the window.
  runtime->set_limits(valid_limits());
  // An override of 5 days takes in the 4-day line, giving 4 lines; 1 day leaves only the two
  // 1-hour lines.
  service()->exec("INSERT INTO org_limits (org_id, name, value, set_by_kind, set_by_id) VALUES ('" +
                  owner.org_id.str() + "', 'log_retention_days', 5, 'member', '" +
                  owner.member_id.str() + "')");
  EXPECT_EQ(run(store.logs(owner.org_id, c.vop.id)).value().size(), 4u);
  service()->exec("UPDATE org_limits SET value = 1 WHERE org_id = '" + owner.org_id.str() + "'");
  EXPECT_EQ(run(store.logs(owner.org_id, c.vop.id)).value().size(), 2u);

  // 600 lines, line i being i seconds old, all newer than the rest. Only the newest 500 remain:
  // "bulk 1" first and "bulk 500" last.
  service()->exec(
      "INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, version_id, stream, "
      "message, created_at) SELECT '" +
      owner.org_id.str() + "', '" + c.vop.id.str() + "', gen_random_uuid(), gen_random_uuid(), '" +
      c.version.id.str() +
      "', 'stderr', 'bulk ' || i, now() - make_interval(secs => i) FROM "
      "generate_series(1, 600) i");
  lines = run(store.logs(owner.org_id, c.vop.id)).value();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines[0]["message"], "bulk 1");
  EXPECT_EQ(lines[499]["message"], "bulk 500");

  // Unlike history, logs of a deleted vop give the missing error.
  delete_vop(c.vop.id);
  EXPECT_EQ(run(store.logs(owner.org_id, c.vop.id)).error(), ApiError::missing());
}

TEST_F(StoreReadsTest, UsageCountsRunsPerDayAndVop) {
  auto owner = new_owner();
  auto alpha = create(owner, "alpha-" + label("u"));
  auto beta = create(owner, "beta-" + label("u"));
  // Alpha gets 120 ms and -5 ms, beta 7 and 3. That is two runs each, with runtime_ms 120 and 10,
  // since the negative duration adds 0.
  ASSERT_TRUE(run(db::record_usage(pool(), owner.org_id, alpha.vop.id, 120)));
  ASSERT_TRUE(run(db::record_usage(pool(), owner.org_id, alpha.vop.id, -5)));
  ASSERT_TRUE(run(db::record_usage(pool(), owner.org_id, beta.vop.id, 7)));
  ASSERT_TRUE(run(db::record_usage(pool(), owner.org_id, beta.vop.id, 3)));
  auto today = run(store.usage(owner.org_id, 30)).value();
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[0]["vop_name"], alpha.vop.name) << "equal runs come in name order";
  EXPECT_EQ(today[0]["runs"], 2);
  EXPECT_EQ(today[0]["runtime_ms"], 120) << "a negative duration counts as one run of 0 ms";
  EXPECT_EQ(today[1]["runtime_ms"], 10);
  EXPECT_EQ(today[0]["vop_id"], alpha.vop.id.str());
  // The day is today's date in UTC, as text.
  EXPECT_EQ(today[0]["day"], scalar("SELECT ((now() AT TIME ZONE 'UTC')::date)::text"));

  // The window holds the given number of days ending today.
  for (int back : {29, 30})
    service()->exec(
        "INSERT INTO org_usage_daily (org_id, day, vop_id, runs, runtime_ms) VALUES ('" +
        owner.org_id.str() + "', (now() AT TIME ZONE 'UTC')::date - " + std::to_string(back) +
        ", '" + alpha.vop.id.str() + "', 9, 9)");
  // A 30-day window ends today and so covers today minus 29 through today. The 29-day row is
  // included and the 30-day row is not, giving 3 rows, with the old one after today's two.
  auto month = run(store.usage(owner.org_id, 30)).value();
  ASSERT_EQ(month.size(), 3u);
  EXPECT_EQ(month[2]["runs"], 9);
  EXPECT_TRUE(run(store.usage(new_owner().org_id, 30)).value().empty());
}

TEST_F(StoreReadsTest, RuntimeStatusOfAnOrganisation) {
  // An organisation with no row reads as unprovisioned, with null step, reason and time.
  auto fresh = run(store.runtime_status(model::Uuid::v4())).value();
  EXPECT_EQ(nlohmann::json(fresh), (nlohmann::json{{"runtime_reason", nullptr},
                                                   {"runtime_state", "unprovisioned"},
                                                   {"runtime_step", nullptr},
                                                   {"runtime_updated_at", nullptr}}));
  auto owner = new_owner();
  create(owner);
  service()->exec(
      "UPDATE orgs SET runtime_state = 'failed', runtime_step = 'boot', runtime_reason "
      "= 'no image', runtime_updated_at = '2030-01-02T03:04:05Z' WHERE id = '" +
      owner.org_id.str() + "'");
  // Values written to the orgs row come back as they are, with the time in UTC ISO form.
  auto failed = run(store.runtime_status(owner.org_id)).value();
  EXPECT_EQ(nlohmann::json(failed),
            (nlohmann::json{{"runtime_reason", "no image"},
                            {"runtime_state", "failed"},
                            {"runtime_step", "boot"},
                            {"runtime_updated_at", "2030-01-02T03:04:05Z"}}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
