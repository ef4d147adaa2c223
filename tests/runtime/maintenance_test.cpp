// The maintenance loop: reading pulled log records, the ingestion transaction and its bounds,
// acknowledgement only after the commit, the pass over ready organisations and the loop's life.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/maintenance.h"
#include "runtime/runtime_fixture.h"
#include "support/fakes.h"

namespace brevant_vops::runtime::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
namespace schema = brevant_vops::testing::schema;

// capture.find matches these texts exactly, so they must equal the messages the runtime logs.
const char* const ingestion_failed =
    "Runtime log ingestion failed; supervisor retains unacknowledged records";
const char* const reconcile_failed =
    "Runtime reconciliation failed; stages expire and requests rehydrate explicitly";

std::string minutes_ago(int minutes) {
  return model::format_time(model::now() - std::chrono::minutes(minutes));
}

// Builds a record in object form with fresh run and version ids. Passing the same event_id twice
// simulates a line pulled twice.
json record(const std::string& vop, const std::string& stream, const std::string& message,
            const std::string& created_at, std::string event_id = model::Uuid::v4().str()) {
  return {{"created_at", created_at}, {"event_id", event_id}, {"message", message},
          {"run_id", model::Uuid::v4().str()}, {"stream", stream},
          {"version_id", model::Uuid::v4().str()}, {"vop_id", vop}};
}

// read_log_lines accepts a record either as an object, where extra keys are ignored, or as a
// positional array of exactly seven values. A reply may carry "more" alongside "logs".
TEST(LogLines, ObjectsAndArraysOfTheSevenValuesAreRead) {
  const std::string vop = model::Uuid::v4().str();
  auto object = record(vop, "debug", "hi", "2026-12-13T12:00:00+01:00");
  object["extra"] = 1;
  // A braced upper-case UUID must come back lower-case and hyphenated. The array uses the same id
  // in urn:uuid form, and a hyphenless id as well.
  object["event_id"] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  std::string plain = vop;
  std::erase(plain, '-');
  json array = {"urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", plain, vop, vop, "stdout", "x",
                "2026-12-13T11:00:00Z"};
  auto got = read_log_lines({{"logs", {object, array}}, {"more", true}});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].event_id.str(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ((*got)[0].stream, "debug");  // judged per record inside the transaction
  // 12:00 at +01:00 is 11:00 UTC, the array's time, so both created_at values are equal.
  EXPECT_EQ((*got)[0].created_at, (*got)[1].created_at);  // the offset is converted to UTC
  EXPECT_EQ((*got)[1].vop_id.str(), vop);
  EXPECT_EQ((*got)[1].message, "x");

  const std::string v = model::Uuid::v4().str();
  auto without_run = record(v, "stdout", "m", "2026-12-13T11:00:00Z");
  without_run.erase("run_id");
  auto numeric_message = record(v, "stdout", "m", "2026-12-13T11:00:00Z");
  numeric_message["message"] = 5;
  struct Case {
    const char* name;
    json reply;
  } refused[] = {
      {"not an object", json::array()},
      {"no logs", json::object()},
      {"logs not an array", {{"logs", json::object()}}},
      {"a record without run_id", {{"logs", {without_run}}}},
      {"a message that is a number", {{"logs", {numeric_message}}}},
      {"an unreadable UUID", {{"logs", {record("vop", "stdout", "m", "2026-12-13T11:00:00Z")}}}},
      {"an unreadable time", {{"logs", {record(v, "stdout", "m", "yesterday")}}}},
      {"an array of six", {{"logs", {json::array({v, v, v, v, "stdout", "m"})}}}},
      {"an array of eight",
       {{"logs", {json::array({v, v, v, v, "stdout", "m", "2026-12-13T11:00:00Z", 1})}}}},
      {"a record that is text", {{"logs", {"line"}}}},
  };
  // Every malformed shape, whether of the reply or of a single record, fails the whole read with
  // the one supervisor_protocol_error.
  for (const auto& c : refused) {
    auto r = read_log_lines(c.reply);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), supervisor_protocol_error()) << c.name;
  }
}

class MaintenanceTest : public RuntimeTest {
 protected:
  // Tests needing other limits call build again with their own.
  void SetUp() override { build(brevant_vops::testing::valid_limits()); }

  // What the supervisor offers and what it was told; its script answers from here.
  struct Script {
    // The script runs on the io thread while the test thread reads and writes this struct, so
    // every access takes mu.
    std::mutex mu;
    json logs = json::array();
    int reconcile_status = 200;
    // Lines of the organisation stored when each acknowledgement arrived.
    std::vector<long> stored_at_ack;
  };

  void serve_script(const model::Uuid& org) {
    // The lambda captures the shared script, the org and the url by value rather than this. /logs
    // offers the current batch. /logs/ack notes how many lines the org has stored at that moment.
    // /reconcile fails with RECONCILE_BROKEN while a non-200 status is set.
    supervisor->script([s = script_, org, url = url()](const Received& r) -> Answer {
      std::lock_guard lock(s->mu);
      if (r.target == "/logs") return Answer::json({{"logs", s->logs}});
      if (r.target == "/logs/ack") {
        // count_lines opens its own session, which sees only committed rows. A count below the
        // batch size would mean the acknowledgement came before the commit.
        s->stored_at_ack.push_back(count_lines(url, org));
        return Answer::json({{"ok", true}});
      }
      if (r.target == "/reconcile" && s->reconcile_status != 200)
        return Answer::json({{"error", {{"code", "RECONCILE_BROKEN"}}}}, s->reconcile_status);
      return Answer::json({{"ok", true}});
    });
  }
  // The batch stays on offer for every pull until it is replaced, so a second pull gets the same
  // records again.
  void offer(json logs) {
    std::lock_guard lock(script_->mu);
    script_->logs = std::move(logs);
  }
  std::vector<long> stored_at_ack() {
    std::lock_guard lock(script_->mu);
    return script_->stored_at_ack;
  }
  // received() spans every organisation served so far, so the counts include earlier orgs'
  // requests.
  std::vector<Received> sent(const std::string& target) const {
    std::vector<Received> out;
    for (auto& r : supervisor->received())
      if (r.target == target) out.push_back(r);
    return out;
  }

  // A ready organisation (the fake boundary answers for any) whose supervisor is the script.
  model::Uuid ready_org() {
    // Calling serve_script again rebinds the shared script to this org. From then on,
    // acknowledgements count this org's lines.
    auto org = model::Uuid::v4();
    sql("INSERT INTO orgs (id, slug, runtime_state, supervisor_address) VALUES ('" + org.str() +
        "', '" + schema::new_label("org") + "', 'ready', '" + supervisor->address() + "')");
    serve_script(org);
    return org;
  }
  // last_run_at is spliced in as SQL text, either NULL or a quoted time literal.
  std::string new_vop(const model::Uuid& org, const std::string& last_run_at = "NULL") {
    auto vop = model::Uuid::v4().str();
    sql("INSERT INTO vops (id, org_id, owner_member_id, name, main_file, last_run_at) VALUES ('" +
        vop + "', '" + org.str() + "', '" + model::Uuid::v4().str() + "', '" +
        schema::new_label("vop") + "', 'main.ts', " + last_run_at + ")");
    return vop;
  }
  void store_line(const model::Uuid& org, const std::string& vop, const std::string& created_at,
                  const std::string& event_id = model::Uuid::v4().str()) {
    sql("INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, version_id, stream, message, "
        "created_at) VALUES ('" + org.str() + "', '" + vop + "', '" + event_id +
        "', gen_random_uuid(), gen_random_uuid(), 'stdout', 'old', '" + created_at + "')");
  }

  // Static so that the script lambda can call it without a fixture pointer.
  static long count_lines(const std::string& url, const model::Uuid& org) {
    schema::Session s(url);
    s.exec("SET app.service_role = 'service'");
    return s.count("SELECT count(*) FROM vop_logs WHERE org_id='" + org.str() + "'");
  }
  long lines(const model::Uuid& org) const { return count_lines(url(), org); }
  // Returns the first column of the first row as text, so booleans read as "t" or "f".
  std::optional<std::string> sql(const std::string& text) const {
    schema::Session s(url());
    s.exec("SET app.service_role = 'service'");
    return s.scalar(text);
  }

  Result<void> collect(const model::Uuid& org) { return run(collect_logs(*runtime, org)); }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// Both pulls get the same three event ids. Only three lines are stored, and each acknowledgement
// lists the ids in offered order.
TEST_F(MaintenanceTest, ABatchIsStoredThenAcknowledgedAndAPullTwiceStoresItOnce) {
  auto org = ready_org();
  auto vop = new_vop(org);
  json batch = {record(vop, "stdout", "hello", minutes_ago(4)),
                record(vop, "stderr", "oops", minutes_ago(3)),
                record(vop, "system", "request completed: 200", minutes_ago(2))};
  offer(batch);
  ASSERT_TRUE(collect(org));
  ASSERT_TRUE(collect(org));
  EXPECT_EQ(lines(org), 3);
  // Both acknowledgements came after everything was committed.
  EXPECT_EQ(stored_at_ack(), (std::vector<long>{3, 3}));
  auto acks = sent("/logs/ack");
  ASSERT_EQ(acks.size(), 2u);
  json ids = json::array();
  for (const auto& r : batch) ids.push_back(r["event_id"]);
  EXPECT_EQ(acks[0].json(), (json{{"event_ids", ids}}));
  EXPECT_EQ(sql("SELECT message FROM vop_logs WHERE org_id='" + org.str() + "' AND event_id='" +
                batch[1]["event_id"].get<std::string>() + "'"),
            "oops");
}

// The bad record sits between two good ones, one of which ends a run. Neither good record is
// stored, last_run_at stays NULL, and no acknowledgement is sent.
TEST_F(MaintenanceTest, OneBadRecordRefusesTheWholeBatch) {
  struct Case {
    const char* name;
    std::string stream;
    std::string message;
  } cases[] = {
      {"a debug stream", "debug", "x"},
      {"a message of 8193 bytes", "stdout", std::string(8193, 'm')},
  };
  for (const auto& c : cases) {
    auto org = ready_org();
    auto vop = new_vop(org);
    // Taken per case, since earlier orgs' acknowledgements are in sent().
    const auto acks_before = sent("/logs/ack").size();
    offer({record(vop, "stdout", "first", minutes_ago(3)),
           record(vop, c.stream, c.message, minutes_ago(2)),
           record(vop, "system", "request completed: 200", minutes_ago(1))});
    auto got = collect(org);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), supervisor_protocol_error()) << c.name;
    EXPECT_EQ(lines(org), 0) << c.name;
    EXPECT_EQ(sql("SELECT last_run_at IS NULL FROM vops WHERE id='" + vop + "'"), "t") << c.name;
    EXPECT_EQ(sent("/logs/ack").size(), acks_before) << c.name;
  }
  // A message of exactly 8192 bytes is stored.
  auto org = ready_org();
  auto vop = new_vop(org);
  offer({record(vop, "stdout", std::string(8192, 'm'), minutes_ago(1))});
  ASSERT_TRUE(collect(org));
  EXPECT_EQ(lines(org), 1);
}

// The match is case-sensitive and literal. "request failed" counts only as the whole message, so a
// trailing period is refused. "request completed" counts only with its colon, with or without a
// status after it. Only the system stream counts.
TEST_F(MaintenanceTest, OnlySystemRecordsThatEndARunMoveTheLastRunForward) {
  struct Case {
    std::string stream;
    std::string message;
    bool moves;
  } cases[] = {
      {"system", "request completed: 200", true},
      {"system", "request completed:", true},
      {"system", "stopped: wall clock", true},
      {"system", "request failed", true},
      {"system", "Request completed: 200", false},
      {"system", "request completed 200", false},
      {"system", "request failed.", false},
      {"stdout", "request failed", false},
  };
  auto org = ready_org();
  for (const auto& c : cases) {
    auto vop = new_vop(org);
    const auto at = minutes_ago(5);
    offer({record(vop, c.stream, c.message, at)});
    ASSERT_TRUE(collect(org)) << c.message;
    // coalesce turns a still-NULL last_run_at into false.
    EXPECT_EQ(sql("SELECT coalesce(last_run_at = '" + at + "', false) FROM vops WHERE id='" +
                  vop + "'"),
              c.moves ? "t" : "f")
        << c.stream << " " << c.message;
  }
  // Never backwards.
  auto vop = new_vop(org, "'2999-01-01T00:00:00Z'");
  offer({record(vop, "system", "request failed", minutes_ago(1))});
  ASSERT_TRUE(collect(org));
  EXPECT_EQ(sql("SELECT last_run_at = '2999-01-01T00:00:00Z' FROM vops WHERE id='" + vop + "'"),
            "t");
}

// Six records, two sharing an event id, give five stored lines. For vop one, the failed run at
// :03.5 is pulled after the stdout lines at :05 and :06 and after the completed run at :02.123456.
// It wins because stdout lines end no run. The later stdout copy of the repeated id is dropped.
TEST_F(MaintenanceTest, APassStoresEveryLineAsPulledAndMovesEachVopToItsLatestEndedRun) {
  auto org = ready_org();
  auto one = new_vop(org);
  auto two = new_vop(org, "'2999-01-01T00:00:00Z'");
  auto three = new_vop(org);
  const std::string repeated = model::Uuid::v4().str();
  // Quotes, a backslash, a tab, non-ASCII text and JSON-like braces must all reach the table
  // unchanged.
  const std::string text = "quote ' \" backslash \\ tab\t unicode \u00e9\u6f22 {\"n\":1}";
  offer({record(one, "system", "request completed: 200", "2030-01-01T00:00:02.123456Z"),
         record(one, "stdout", text, "2030-01-01T00:00:05.000001Z", repeated),
         record(one, "stdout", "second copy", "2030-01-01T00:00:06Z", repeated),
         record(one, "system", "request failed", "2030-01-01T00:00:03.5Z"),
         record(two, "system", "stopped: wall clock", "2030-01-01T00:00:09Z"),
         record(three, "stdout", "request failed", "2030-01-01T00:00:09Z")});
  ASSERT_TRUE(collect(org));
  EXPECT_EQ(lines(org), 5);
  // A line pulled twice keeps its first copy, byte for byte.
  EXPECT_EQ(sql("SELECT message FROM vop_logs WHERE event_id='" + repeated + "'"), text);
  // The first copy's microsecond time is kept exactly.
  EXPECT_EQ(sql("SELECT created_at = '2030-01-01T00:00:05.000001Z' FROM vop_logs WHERE "
                "event_id='" + repeated + "'"),
            "t");
  // The latest ended run of each vop, whatever the order pulled; never backwards; not moved by
  // a line that ends no run.
  EXPECT_EQ(sql("SELECT last_run_at = '2030-01-01T00:00:03.5Z' FROM vops WHERE id='" + one + "'"),
            "t");
  EXPECT_EQ(sql("SELECT last_run_at = '2999-01-01T00:00:00Z' FROM vops WHERE id='" + two + "'"),
            "t");
  EXPECT_EQ(sql("SELECT last_run_at IS NULL FROM vops WHERE id='" + three + "'"), "t");
}

// Vop a holds four lines. The ten-day-old one goes on the first pass even though the batch is
// empty, leaving six lines. The second pass stores b's line and then trims to two per vop. Vop a
// keeps its 20- and 10-minute lines, ids 5 and 6. Vop c's three lines share one time, so ids 2 and
// 3 win over 1.
TEST_F(MaintenanceTest, RetentionRunsEveryPassAndTheRingTrimsOnlyAfterABatch) {
  // valid_limits(): 3 days of retention; a ring of its own size, set here to 2.
  auto limits = brevant_vops::testing::valid_limits();
  limits.log_ring_lines = 2;
  build(limits);
  auto org = ready_org();
  auto a = new_vop(org), b = new_vop(org), c = new_vop(org);
  // Ids differ only in the last digit, so the surviving set can be read as "5,6".
  auto id = [](char last) { return std::string("00000000-0000-4000-8000-00000000000") + last; };
  store_line(org, a, minutes_ago(10 * 24 * 60), id('0'));  // past the retention
  store_line(org, a, minutes_ago(30), id('4'));
  store_line(org, a, minutes_ago(20), id('5'));
  store_line(org, a, minutes_ago(10), id('6'));
  const std::string tie = minutes_ago(5);
  store_line(org, c, tie, id('1'));
  store_line(org, c, tie, id('3'));
  store_line(org, c, tie, id('2'));

  offer(json::array());
  ASSERT_TRUE(collect(org));
  EXPECT_EQ(lines(org), 6);  // the old line went; no trim without a batch
  // An empty batch sends no acknowledgement.
  EXPECT_TRUE(sent("/logs/ack").empty());

  offer({record(b, "stdout", "new", minutes_ago(1))});
  ASSERT_TRUE(collect(org));
  // The newest two of each vop; equal times keep the higher event ids.
  EXPECT_EQ(sql("SELECT string_agg(right(event_id::text, 1), ',' ORDER BY event_id) FROM "
                "vop_logs WHERE vop_id='" + a + "'"),
            "5,6");
  EXPECT_EQ(sql("SELECT string_agg(right(event_id::text, 1), ',' ORDER BY event_id) FROM "
                "vop_logs WHERE vop_id='" + c + "'"),
            "2,3");
  EXPECT_EQ(sql("SELECT count(*) FROM vop_logs WHERE vop_id='" + b + "'"), "1");
}

TEST_F(MaintenanceTest, HugeRetentionAndRingBoundsStillCollect) {
  // A retention near the 32-bit limit would overflow the interval in SQL on every pass; a ring
  // given as the largest unsigned 64-bit value must not wrap to a negative bound.
  auto limits = brevant_vops::testing::valid_limits();
  limits.log_ring_lines = std::numeric_limits<std::uint64_t>::max();
  build(limits);
  auto org = ready_org();
  // A per-organisation limit row sets retention for this org to the 32-bit maximum in days.
  sql("INSERT INTO org_limits (org_id, name, value, set_by_kind, set_by_id) VALUES ('" +
      org.str() + "', 'log_retention_days', 2147483647, 'member', '" + model::Uuid::v4().str() +
      "')");
  auto vop = new_vop(org);
  store_line(org, vop, minutes_ago(400 * 24 * 60));
  offer({record(vop, "stdout", "a", minutes_ago(2)), record(vop, "stdout", "b", minutes_ago(1))});
  auto got = collect(org);
  ASSERT_TRUE(got) << got.error();
  // The 400-day-old line survives that retention, and with the two new lines the org holds 3, all
  // committed before the acknowledgement.
  EXPECT_EQ(lines(org), 3);
  EXPECT_EQ(stored_at_ack(), (std::vector<long>{3}));
}

TEST_F(MaintenanceTest, APassReconcilesAndCollectsEachReadyOrganisationDespiteFailures) {
  // Other tests' ready orgs are marked failed so that the pass visits only the orgs made here.
  sql("UPDATE orgs SET runtime_state='failed' WHERE runtime_state='ready'");
  auto org = ready_org();
  auto vop = new_vop(org);
  {
    std::lock_guard lock(script_->mu);
    // Reconcile now fails with 500, yet the pass must still collect this org's line.
    script_->reconcile_status = 500;
  }
  offer({record(vop, "stdout", "still collected", minutes_ago(1))});
  log::Capture capture;
  run(maintenance_pass(*runtime));
  auto warned = capture.find("brevant_vops::runtime", reconcile_failed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_EQ(*warned[0].field("org"), org.str());
  EXPECT_EQ(*warned[0].field("code"), "RECONCILE_BROKEN");
  EXPECT_EQ(lines(org), 1);
  EXPECT_TRUE(capture.find("brevant_vops::runtime", ingestion_failed).empty());

  // A refused batch: one error event with the code, nothing stored, nothing acknowledged.
  auto other = ready_org();
  offer({record(vop, "debug", "x", minutes_ago(1))});
  capture.clear();
  run(maintenance_pass(*runtime));
  auto failed = capture.find("brevant_vops::runtime", ingestion_failed);
  ASSERT_EQ(failed.size(), 2u);  // both organisations were offered the bad batch
  for (const auto& e : failed) {
    EXPECT_EQ(e.level, log::Level::error);
    EXPECT_EQ(*e.field("code"), "SUPERVISOR_PROTOCOL_ERROR");
  }
  EXPECT_EQ(lines(other), 0);
  // Leaves no ready org behind for later passes.
  sql("UPDATE orgs SET runtime_state='failed' WHERE id IN ('" + org.str() + "', '" + other.str() +
      "')");
}

TEST_F(MaintenanceTest, AnUnreachableSupervisorFailsBothStepsButRetentionStillRuns) {
  sql("UPDATE orgs SET runtime_state='failed' WHERE runtime_state='ready'");
  auto limits = brevant_vops::testing::valid_limits();
  // Nothing listens on the boundary's address. The runtime gets its own connection but shares the
  // fixture's environment and limits.
  auto closed = std::make_shared<FakeBoundary>(boundary::SupervisorEndpoint{"http://127.0.0.1:1", org_token});
  auto unreachable = ProcessPerVopRuntime::create(run(db::connect(url())).value(), closed,
                                                  environment, limits)
                         .value();
  auto org = ready_org();
  auto vop = new_vop(org);
  store_line(org, vop, minutes_ago(10 * 24 * 60));
  log::Capture capture;
  run(maintenance_pass(*unreachable));
  auto warned = capture.find("brevant_vops::runtime", reconcile_failed);
  auto failed = capture.find("brevant_vops::runtime", ingestion_failed);
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*warned[0].field("code"), "SUPERVISOR_UNAVAILABLE");
  EXPECT_EQ(*failed[0].field("code"), "SUPERVISOR_UNAVAILABLE");
  // Both supervisor steps fail with SUPERVISOR_UNAVAILABLE, but retention still removed the
  // ten-day-old line.
  EXPECT_EQ(lines(org), 0);
  sql("UPDATE orgs SET runtime_state='failed' WHERE id='" + org.str() + "'");
}

TEST_F(MaintenanceTest, ADeadSupervisorIsStartedAgainWithOneOutageAndOneRecoveryLogged) {
  sql("UPDATE orgs SET runtime_state='failed' WHERE runtime_state='ready'");
  auto org = ready_org();
  // The organisation's supervisor is gone: nothing listens where the boundary points. Starting
  // it again brings it back on its address.
  const boundary::SupervisorEndpoint live{supervisor->address(), org_token};
  boundary->move_to({"http://127.0.0.1:1", org_token});
  // The revive hook points the boundary back at the live supervisor, so the next pass finds it
  // again.
  boundary->on_revive([b = boundary.get(), live] {
    b->move_to(live);
    return Result<void>{};
  });
  log::Capture capture;

  run(maintenance_pass(*runtime));
  // Revival is awaited by polling for up to five seconds, since it may finish after the pass
  // returns.
  for (int i = 0; i < 500 && boundary->revived() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(boundary->revived(), 1) << "the pass that finds it gone starts it again";
  run(maintenance_pass(*runtime));
  run(maintenance_pass(*runtime));
  EXPECT_FALSE(runtime->revival().down(org));
  // The later passes reach the supervisor, so the org is no longer down and no second revival
  // happens.
  EXPECT_EQ(boundary->revived(), 1);

  auto opened = capture.find("brevant_vops::runtime", "Organisation supervisor unreachable; starting it again");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].level, log::Level::warn);
  EXPECT_EQ(*opened[0].field("org"), org.str());
  EXPECT_EQ(*opened[0].field("code"), "SUPERVISOR_UNAVAILABLE");
  auto closed = capture.find("brevant_vops::runtime", "Organisation supervisor answers again");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, log::Level::info);
  EXPECT_EQ(*closed[0].field("org"), org.str());
  // The failed pass still logged its own reconcile warning.
  EXPECT_EQ(capture.find("brevant_vops::runtime", reconcile_failed).size(), 1u);
  sql("UPDATE orgs SET runtime_state='failed' WHERE id='" + org.str() + "'");
}

TEST_F(MaintenanceTest, TheLoopRunsAtOnceAndEndsWhenTheRuntimeIsDropped) {
  auto org = ready_org();
  // The first pass is seen as a /logs pull within five seconds, without waiting a loop interval.
  ProcessPerVopRuntime::start_maintenance(runtime, io.io().get_executor());
  for (int i = 0; i < 500 && sent("/logs").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(sent("/logs").empty());

  std::weak_ptr<ProcessPerVopRuntime> weak = runtime;
  runtime.reset();
  // Expiry shows that the loop holds no lasting strong reference to the runtime.
  for (int i = 0; i < 500 && !weak.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(weak.expired());
  const auto pulls = sent("/logs").size();
  // No pull in the next 1.5 seconds shows that the loop has stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sent("/logs").size(), pulls);
  sql("UPDATE orgs SET runtime_state='failed' WHERE id='" + org.str() + "'");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::runtime::testing
