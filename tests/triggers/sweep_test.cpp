// Receipts, the maintenance pass and the due-schedule sweep against the real database, with
// the pass and sweep times chosen by the test.
#include "triggers/engine_fixture.h"

#include <future>

#include "log/log.h"

namespace brevant_vops::testing::triggers {
namespace {
namespace BV_FILE_SCOPE {

using SweepTest = EngineTest;

// Exercises the trigger engine against a real database, with each test passing in its own times.
// insert_run writes receipts, page lists them, claim_due leases due schedule occurrences or
// records them as missed, sweep_and_start drives claiming through a backlog probe, and maintain
// expires leases and deletes rows past retention. Each test builds its vop and schedules through
// the EngineTest fixture, drives engine coroutines to completion with run, and then checks rows
// with raw SQL helpers such as count, scalar and column. Schedules added without an explicit rule
// repeat every 900 seconds, as the next_run_at checks show.
TEST_F(SweepTest, InsertRunDerivesStatusKindLeaseAndExpiry) {
  auto owner = new_owner();
  auto made = make_vop(owner);
  auto id = add_schedule(made, at("2026-03-01T09:00:00Z"));
  auto t = trigger(made, id);
  auto engine = make_engine();
  const auto now = at("2026-03-01T10:00:00Z");
  // Each write opens its own transaction and commits only if insert_run succeeds, so a refused
  // insert leaves nothing behind; both time arguments are now, so every schedule write targets the
  // same occurrence.
  auto write = [&](std::optional<model::Trigger> tr, std::string source,
                   std::optional<ApiError> reason) {
    return run([&]() -> boost::asio::awaitable<Result<Receipt>> {
      BV_CO_TRY(auto tx, co_await store.tx(made.vop.org_id));
      BV_CO_TRY(auto written, co_await engine->insert_run(tx, made.vop.org_id, made.vop.id, tr,
                                                          source, now, now, std::nullopt,
                                                          reason));
      BV_CO_TRY_VOID(co_await tx.commit());
      co_return written;
    }());
  };
  // Passing a reason makes the receipt final at once, missed and finished at now, while its lease
  // and expiry are still set.
  auto missed = write(t, "schedule", ApiError(409, "SWEEPER_DELAY", "late"));
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->status, "missed");
  EXPECT_EQ(missed->finished_at, now);
  // 700 s is the lease span under make_engine's default options, counted from now.
  EXPECT_EQ(missed->lease_until, now + std::chrono::seconds(700));
  // Expiry is three days after now: 10:00 plus 72 hours lands at 10:00 three days on.
  EXPECT_EQ(missed->expires_at, at("2026-03-04T10:00:00Z"));
  // The reason is stored as the JSON of the error body, so its code and message survive.
  EXPECT_EQ(missed->reason, ApiError(409, "SWEEPER_DELAY", "late").body.to_json());
  EXPECT_EQ(missed->trigger_id, id);
  // trigger_id and file_path are copied from the trigger the schedule was added with.
  EXPECT_EQ(missed->file_path, "job.ts");

  // One receipt per schedule occurrence; manual runs are not bound by it.
  auto twice = write(t, "schedule", std::nullopt);
  // The same trigger and time with source schedule again are refused with ALREADY_EXISTS instead
  // of a second receipt.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().body.code, "ALREADY_EXISTS");
  // With source run_now the same trigger and time are accepted twice.
  auto manual = write(t, "run_now", std::nullopt);
  auto manual_again = write(t, "run_now", std::nullopt);
  ASSERT_TRUE(manual && manual_again);
  // kind follows the trigger rather than the source, so a manual run of a schedule is still a
  // schedule receipt.
  EXPECT_EQ(manual->kind, "schedule");
  // Without a reason the receipt starts leased and unfinished.
  EXPECT_EQ(manual->status, "leased");
  EXPECT_FALSE(manual->finished_at);

  // With no trigger, kind comes from the source and every field taken from a trigger stays empty.
  auto loose = write(std::nullopt, "inbox", std::nullopt);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->kind, "inbox");
  EXPECT_FALSE(loose->trigger_id);
  EXPECT_FALSE(loose->file_path);
  EXPECT_FALSE(loose->previous_run_at);

  // Reading back, and not through another vop of the organisation.
  auto read = run(engine->run(made.vop.org_id, made.vop.id, manual->id));
  ASSERT_TRUE(read);
  // The receipt read back by org, vop and id equals the one insert_run returned.
  EXPECT_EQ(*read, *manual);
  auto other = make_vop(owner);
  // The same org and run id through a different vop answers NOT_FOUND, not the receipt.
  auto foreign = run(engine->run(made.vop.org_id, other.vop.id, manual->id));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().body.code, "NOT_FOUND");
}

TEST_F(SweepTest, PagesNewestFirstWithCursor) {
  auto made = make_vop();
  const auto org = made.vop.org_id.str(), vop = made.vop.id.str();
  // Inserts 101 succeeded receipts directly, receipt n created n minutes after midnight, so the
  // order is known: n=101 is newest at 01:41 and n=1 is oldest at 00:01.
  service()->exec(
      "INSERT INTO trigger_runs(id,org_id,vop_id,kind,source,due_at,created_at,status,lease_until,"
      "expires_at) SELECT gen_random_uuid(),'" + org + "','" + vop +
      "','schedule','run_now',t,t,'succeeded',t,t FROM generate_series(1,101) n, LATERAL "
      "(SELECT '2026-03-01'::timestamptz + n * interval '1 minute' AS t) x");
  auto engine = make_engine();
  auto first = run(engine->page(made.vop.org_id, made.vop.id, std::nullopt));
  ASSERT_TRUE(first);
  // A page holds at most 100 receipts, so 101 leaves one over and sets has_more.
  ASSERT_EQ(first->runs.size(), 100u);
  EXPECT_TRUE(first->has_more);
  // The cursor is the id of the last, oldest receipt on the page; passing it back resumes just
  // after it.
  EXPECT_EQ(first->next_cursor, first->runs.back().id);
  EXPECT_EQ(first->runs.front().created_at, at("2026-03-01T01:41:00Z"));
  auto second = run(engine->page(made.vop.org_id, made.vop.id, first->next_cursor));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->runs.size(), 1u);
  EXPECT_FALSE(second->has_more);
  // On the last page the cursor is absent and serialises as JSON null.
  EXPECT_EQ(second->to_json()["next_cursor"], nullptr);
  EXPECT_EQ(second->runs.front().created_at, at("2026-03-01T00:01:00Z"));
  // A cursor naming no receipt fails with NOT_FOUND rather than giving an empty page.
  auto unknown = run(engine->page(made.vop.org_id, made.vop.id, model::Uuid::v4()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().body.code, "NOT_FOUND");
}

TEST_F(SweepTest, OnTimeOccurrenceIsLeasedLateOneMissed) {
  auto made = make_vop();
  const auto due = at("2026-03-01T10:00:00Z");
  auto on_time = add_schedule(made, due);
  // Due one millisecond before on_time, on a 15-minute cron, enabled, running main.ts.
  auto late = add_schedule(made, due - std::chrono::microseconds(1000), "cron=>*/15 * * * *",
                           true, "main.ts");
  auto engine = make_engine();
  // At this sweep time on_time is 10 s late and is leased, while late is 10.001 s late and is
  // recorded as missed instead.
  const auto now = due + std::chrono::seconds(10);
  auto leased = run(engine->claim_due(now));
  ASSERT_TRUE(leased);
  // Only the on-time occurrence comes back as a lease; the missed one shows up only as a receipt
  // row.
  ASSERT_EQ(leased->size(), 1u);
  const Receipt& r = leased->front();
  EXPECT_EQ(r.trigger_id, on_time);
  EXPECT_EQ(r.status, "leased");
  EXPECT_EQ(r.due_at, due);
  // The lease runs 700 s from the sweep time, not from the due time.
  EXPECT_EQ(r.lease_until, now + std::chrono::seconds(700));

  auto t = trigger(made, on_time);
  // Claiming advances the schedule by its 900 s interval and stamps the trigger with the receipt's
  // id and lease end.
  EXPECT_EQ(t.next_run_at, due + std::chrono::seconds(900));
  EXPECT_EQ(t.lease_id, r.id);
  EXPECT_EQ(t.lease_until, r.lease_until);

  auto m = trigger(made, late);
  // The missed trigger holds no lease, and its next_run_at moves to the next cron slot after
  // 09:59:59.999, which for every 15 minutes is 10:00.
  EXPECT_FALSE(m.lease_id);
  EXPECT_EQ(m.next_run_at, at("2026-03-01T10:00:00Z"));
  // Exactly one missed receipt with SWEEPER_DELAY, finished at the sweep time, with empty details.
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs WHERE trigger_id='" + late.str() +
                  "' AND status='missed' AND reason->>'code'='SWEEPER_DELAY' AND finished_at=" +
                  sql_time(now) + " AND reason->'details'='{}'::jsonb"),
            1);
  EXPECT_EQ(scalar("SELECT reason->>'message' FROM trigger_runs WHERE trigger_id='" +
                   late.str() + "'"),
            "This occurrence passed while the sweeper was unavailable or busy; it was not "
            "replayed.");
}

TEST_F(SweepTest, OverdueOccurrencesEachGetAReceiptWithBacklogWarnings) {
  auto made = make_vop();
  const auto T = at("2026-03-01T10:00:00Z");
  // First due an hour before T, so occurrences at 09:00, 09:15, 09:30 and 09:45 precede the one at
  // T.
  auto id = add_schedule(made, T - std::chrono::seconds(3600));
  auto engine = make_engine();
  log::Capture capture;
  // Five sweeps run 10 s apart starting at T; each one records only the oldest overdue occurrence
  // as missed.
  for (int i = 0; i < 5; ++i) {
    // The probe holds a copy of the shared engine and reports its backlog at the time each sweep
    // passes in.
    BacklogProbe probe = [engine](model::Time now) { return engine->backlog(now); };
    run(Engine::sweep_and_start(engine, T + std::chrono::seconds(10 * i), probe,
                                io_->io().get_executor()));
  }
  // 10:00 is missed as well, because the fifth sweep runs 40 s after it.
  EXPECT_EQ(column("SELECT to_char(due_at,'HH24:MI') FROM trigger_runs WHERE trigger_id='" +
                   id.str() + "' AND status='missed' ORDER BY created_at"),
            (std::vector<std::optional<std::string>>{"09:00", "09:15", "09:30", "09:45", "10:00"}));
  // A backlog warning follows each of the first four sweeps; after the fifth nothing is overdue,
  // so there are four in all.
  EXPECT_EQ(capture
                .find("brevant_vops::triggers::schedule",
                      "Schedule backlog remains; each overdue occurrence will receive a missed "
                      "receipt on subsequent sweeps")
                .size(),
            4u);
  // Once the backlog clears, the schedule points at T plus 900 s.
  EXPECT_EQ(trigger(made, id).next_run_at, T + std::chrono::seconds(900));
  // Missed occurrences start no runs, so nothing is left in flight.
  EXPECT_EQ(engine->runs_in_flight(), 0u);
}

TEST_F(SweepTest, PausedAndLeasedTriggersAreLeftOutAndAtMostHundredClaimed) {
  auto made = make_vop();
  const auto T = at("2026-03-01T10:00:00Z");
  const auto vop = made.vop.id.str();
  // Disabled and 100 hours overdue; it must get no receipt at all, not even a missed one.
  auto paused = add_schedule(made, T - std::chrono::hours(100), "interval_seconds=>900", false);
  for (int i = 0; i < 150; ++i)
    add_schedule(made, T, "interval_seconds=>900", true, "job" + std::to_string(i) + ".ts");
  // With room for 1000 runs, only the per-pass limit of 100 caps the first claim.
  auto engine = make_engine(EngineOptions{std::chrono::milliseconds(10'000), 1000});
  auto first = run(engine->claim_due(T));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 100u);
  // Ties on the due time go by id: the 50 highest ids wait.
  EXPECT_EQ(scalar("SELECT (SELECT id FROM triggers WHERE vop_id='" + vop +
                   "' AND kind='schedule' AND enabled AND lease_id IS NULL ORDER BY id LIMIT 1) > "
                   "(SELECT id FROM triggers WHERE vop_id='" + vop +
                   "' AND lease_id IS NOT NULL ORDER BY id DESC LIMIT 1)"),
            "t");
  // A leased trigger is not claimed again, even when due.
  service()->exec("UPDATE triggers SET next_run_at=" + sql_time(T) + " WHERE vop_id='" + vop +
                  "' AND lease_id IS NOT NULL");
  // All 150 are due at T again, yet only the 50 without a lease are claimed.
  auto second = run(engine->claim_due(T));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 50u);
  // Nothing unleased is still due, so the third pass claims nothing.
  auto third = run(engine->claim_due(T));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  // The paused trigger got no receipt in any pass.
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs WHERE trigger_id='" + paused.str() + "'"), 0);
}

TEST_F(SweepTest, SweepClaimsNoMoreThanFreeRunPlaces) {
  auto made = make_vop();
  const auto T = at("2026-03-01T10:00:00Z");
  for (int i = 0; i < 5; ++i)
    add_schedule(made, T, "interval_seconds=>900", true, "job" + std::to_string(i) + ".ts");
  // Only two free run places, so the claim stops at two although five are due.
  auto engine = make_engine(EngineOptions{std::chrono::milliseconds(10'000), 2});
  auto claimed = run(engine->claim_due(T));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->size(), 2u);
  // Unclaimed occurrences get no receipt and stay due.
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs WHERE vop_id='" + made.vop.id.str() + "'"),
            2);
  // The other three keep next_run_at at T for a later sweep.
  EXPECT_EQ(count("SELECT count(*) FROM triggers WHERE next_run_at=" + sql_time(T) +
                  " AND vop_id='" + made.vop.id.str() + "'"),
            3);
}

TEST_F(SweepTest, TwoEnginesClaimEachOccurrenceOnce) {
  auto made = make_vop();
  const auto T = at("2026-03-01T10:00:00Z");
  for (int i = 0; i < 40; ++i)
    add_schedule(made, T, "interval_seconds=>900", true, "job" + std::to_string(i) + ".ts");
  // Two engines on two pools: as two processes sharing the database.
  db::PoolOptions options;
  // The second pool has its own four connections to the same database.
  options.max_connections = 4;
  auto other_pool = io_->run(db::connect(url(), options)).value();
  auto one = make_engine();
  // Built like the fixture's engine, but on a store over the second pool.
  auto two = std::make_shared<Engine>(db::Store(other_pool, runtime, hosting, 30), config);
  std::vector<std::future<Result<std::vector<Receipt>>>> sweeps;
  // Three rounds on both engines give six claims on the same due set, all spawned before any
  // result is awaited so that they can overlap.
  for (int round = 0; round < 3; ++round) {
    for (auto& e : {one, two})
      sweeps.push_back(boost::asio::co_spawn(io_->io(), e->claim_due(T), boost::asio::use_future));
  }
  std::size_t leased = 0;
  for (auto& f : sweeps) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().debug();
    leased += r->size();
  }
  // Across the six claims, each of the 40 occurrences was leased once, with one receipt each.
  EXPECT_EQ(leased, 40u);
  EXPECT_EQ(count("SELECT count(*) FROM trigger_runs WHERE vop_id='" + made.vop.id.str() + "'"),
            40);
}

TEST_F(SweepTest, MaintenanceExpiresLeasesAndKeepsUnacknowledgedFailures) {
  auto made = make_vop();
  const auto T = at("2026-03-01T10:00:00Z");
  auto id = add_schedule(made, T);
  auto engine = make_engine();
  auto claimed = run(engine->claim_due(T));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  const auto run_id = claimed->front().id;
  const auto lease_until = claimed->front().lease_until;

  // One microsecond before lease_until the lease still holds.
  ASSERT_TRUE(run(engine->maintain(lease_until - std::chrono::microseconds(1))));
  EXPECT_EQ(receipt(run_id, "status"), "leased");
  // At exactly lease_until the lease expires: the receipt becomes missed and finishes at
  // lease_until, and the trigger's lease is cleared.
  ASSERT_TRUE(run(engine->maintain(lease_until)));
  EXPECT_EQ(receipt(run_id, "status"), "missed");
  EXPECT_EQ(receipt(run_id, "reason->>'code'"), "LEASE_EXPIRED");
  EXPECT_EQ(receipt(run_id, "reason->>'message'"),
            "The service lost this run's lease. Its outcome is uncertain; it was not "
            "automatically retried.");
  EXPECT_EQ(receipt(run_id, "finished_at=" + sql_time(lease_until)), "t");
  EXPECT_FALSE(trigger(made, id).lease_id);

  // Retention: succeeded receipts go after expiry; failed and missed ones only once
  // acknowledged; leased ones never.
  const auto org = made.vop.org_id.str(), vop = made.vop.id.str();
  auto add = [&](std::string status, std::string acknowledged) {
    auto rid = model::Uuid::v4();
    // Expiry is before T but the lease is far ahead, so lease expiry cannot touch these rows and
    // only retention decides.
    service()->exec("INSERT INTO trigger_runs(id,org_id,vop_id,kind,source,due_at,created_at,"
                    "status,lease_until,expires_at,acknowledged_at) VALUES('" +
                    rid.str() + "','" + org + "','" + vop + "','schedule','run_now',now(),now(),'" +
                    status + "','9999-01-01','2026-01-01'," + acknowledged + ")");
    return rid;
  };
  auto succeeded = add("succeeded", "NULL");
  auto failed = add("failed", "NULL");
  auto acknowledged = add("missed", "now()");
  auto still_leased = add("leased", "NULL");
  ASSERT_TRUE(run(engine->maintain(T)));
  // NULL means the row is gone: the expired succeeded receipt and the acknowledged missed one are
  // deleted, while the unacknowledged failure and the leased receipt are kept.
  EXPECT_EQ(receipt(succeeded, "status"), "NULL");
  EXPECT_EQ(receipt(failed, "status"), "failed");
  EXPECT_EQ(receipt(acknowledged, "status"), "NULL");
  EXPECT_EQ(receipt(still_leased, "status"), "leased");
  // Acknowledging the failure lets the next pass delete it.
  service()->exec("UPDATE trigger_runs SET acknowledged_at=now() WHERE id='" + failed.str() + "'");
  ASSERT_TRUE(run(engine->maintain(T)));
  EXPECT_EQ(receipt(failed, "status"), "NULL");
}

TEST_F(SweepTest, MaintenanceDropsExpiredPayloadsAndAttachmentsObjectFirst) {
  auto made = make_vop();
  const auto org = made.vop.org_id.str(), vop = made.vop.id.str();
  const auto T = at("2026-03-01T10:00:00Z");
  // One inbox message whose payload expired before T.
  service()->exec(
      "INSERT INTO inbox_messages(org_id,vop_id,id,payload,digest,received_at,expires_at) VALUES"
      "('" + org + "','" + vop + "',gen_random_uuid(),'\\x01','\\x02',now(),'2026-01-01')");
  // Two attachments: a/1 expired before T, a/2 expires far in the future.
  service()->exec(
      "INSERT INTO inbox_blobs(org_id,vop_id,delivery_id,id,key,size_bytes,digest,content_type,"
      "expires_at) VALUES('" + org + "','" + vop + "',gen_random_uuid(),gen_random_uuid(),'a/1',"
      "1,'\\x00','text/plain','2026-01-01'),('" + org + "','" + vop +
      "',gen_random_uuid(),gen_random_uuid(),'a/2',1,'\\x00','text/plain','2099-01-01')");
  auto engine = make_engine();
  // Without an object store the expired attachment stays and the pass says why.
  auto refused = run(engine->maintain(T));
  // With no object delete set, maintain fails with FILE_STORE_NOT_CONFIGURED, yet the expired
  // payload is still dropped and flagged.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body.code, "FILE_STORE_NOT_CONFIGURED");
  EXPECT_EQ(count("SELECT count(*) FROM inbox_messages WHERE vop_id='" + vop +
                  "' AND payload IS NULL AND payload_expired"),
            1);
  // Both attachment rows stay, since the object has to be deleted before its row.
  EXPECT_EQ(count("SELECT count(*) FROM inbox_blobs WHERE vop_id='" + vop + "'"), 2);

  std::vector<std::string> deleted;
  // The hook records each key it is asked to delete and reports success.
  engine->set_object_delete([&](model::Uuid, model::Uuid, std::string key)
                                -> boost::asio::awaitable<Result<void>> {
    deleted.push_back(key);
    co_return ok();
  });
  ASSERT_TRUE(run(engine->maintain(T)));
  // Only the expired object is deleted, and then its row; a/2 is untouched.
  EXPECT_EQ(deleted, std::vector<std::string>{"a/1"});
  EXPECT_EQ(column("SELECT key FROM inbox_blobs WHERE vop_id='" + vop + "'"),
            std::vector<std::optional<std::string>>{"a/2"});
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::triggers
