// The runs reader: its three inputs, keyset pages over real receipts, the page sentences and the
// JSON page in its declared order.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "auth/base64.h"
#include "db/store_fixture.h"
#include "triggers/config.h"
#include "ui/runs.h"

namespace brevant_vops::testing::store {
namespace {
namespace BV_FILE_SCOPE {

namespace runs = ui::runs;
using nlohmann::json;

std::string error_text(const ApiError& e) { return brief(e); }

// Absent text falls back to 20, a leading plus and leading zeros are accepted, and any text that
// parses as an integer but lies outside 1..100 gets the range refusal. Everything else gets the
// whole-number refusal, including a bare sign, an empty string, a leading space, a doubled sign, a
// decimal and a 20-digit value beyond std::int64_t.
TEST(RunsInputs, LimitReadsAWholeNumberFromOneToAHundred) {
  const std::string whole = "400 INVALID_REQUEST The limit must be a whole number between 1 and 100.";
  // The range refusal echoes the text exactly as sent, so "-5" keeps its sign and "101" is quoted
  // back in the message.
  auto range = [](std::string n) {
    return "400 INVALID_REQUEST The limit must be between 1 and 100; this request asked for " + n +
           ". Ask for 100 or fewer and page with the cursor the reply returns.";
  };
  EXPECT_EQ(runs::limit(std::nullopt).value(), 20);
  // Traced: "+20" reads as 20, and "007" reads as 7 because the leading zeros are dropped rather
  // than refused.
  for (auto [text, value] : std::vector<std::pair<std::string, std::int64_t>>{
           {"+20", 20}, {"1", 1}, {"100", 100}, {"007", 7}})
    EXPECT_EQ(runs::limit(text).value(), value) << text;
  // "-5" is refused for its range, not for its form. So a negative integer parses first and only
  // then fails the bounds check.
  for (auto [text, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"0", range("0")},
           {"101", range("101")},
           {"-5", range("-5")},
           {"abc", whole},
           {"1.5", whole},
           {"+", whole},
           {"-", whole},
           {"", whole},
           {"+-5", whole},
           {" 5", whole},
           {"99999999999999999999", whole}})
    EXPECT_EQ(error_text(runs::limit(text).error()), refusal) << text;
}

// Absent failed_since succeeds with no filter, and an offset is folded into UTC: 05:04+02:00
// becomes 03:04Z. A bare date, a time without an offset, an empty string and a word are each
// refused with one fixed message.
TEST(RunsInputs, FailedSinceAndCursors) {
  EXPECT_EQ(runs::failed_since(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(runs::failed_since("2026-09-14T05:04:00+02:00").value(),
            model::parse_time("2026-09-14T03:04:00Z"));
  const std::string bad_instant =
      "400 INVALID_REQUEST failed_since must be an RFC 3339 instant, for example "
      "2026-09-14T03:04:00Z.";
  for (std::string text : {"", "2026-09-14", "2026-09-14T03:04:00", "yesterday"})
    EXPECT_EQ(error_text(runs::failed_since(text).error()), bad_instant) << text;

  // The cursor carries the last run's creation time and id. Its text is base64url over a
  // two-element JSON array, with the half second written as .500.
  const runs::Position at{model::parse_time("2026-09-14T03:04:00.5Z").value(),
                          model::Uuid::parse("8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01").value()};
  const auto text = runs::cursor_text(at);
  EXPECT_EQ(auth::base64url_decode(text),
            R"(["2026-09-14T03:04:00.500Z","8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01"])");
  // The text decodes back to the same position, so a page's next_cursor can be sent back
  // unchanged.
  auto back = runs::cursor(text).value();
  EXPECT_EQ(back.created_at, at.created_at);
  EXPECT_EQ(back.id, at.id);

  const std::string bad_cursor =
      "400 INVALID_REQUEST The runs cursor is invalid. Reload the runs list.";
  // Each of these is refused with the same message: a 513-character string, text with "=" padding
  // added, an object, a one-element array, a non-UUID id, a date without a time, and a number in
  // place of the time.
  for (std::string bad : {std::string(513, 'A'), text + "=", auth::base64url_encode("{}"),
                          auth::base64url_encode(R"(["2026-09-14T03:04:00Z"])"),
                          auth::base64url_encode(R"(["2026-09-14T03:04:00Z","not-a-uuid"])"),
                          auth::base64url_encode(R"(["2026-09-14","8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01"])"),
                          auth::base64url_encode(R"([1,"8d7f2ac4-52a1-4bc1-9d1b-3f1b9a1e7c01"])")})
    EXPECT_EQ(error_text(runs::cursor(bad).error()), bad_cursor) << bad;
}

// Each test starts with a fresh owner and vop. The viewer reuses the owner's member, org and slug
// with a fixed email and the role "owner".
class RunsReadTest : public StoreTest {
 protected:
  void SetUp() override {
    owner = new_owner();
    created = create(owner);
    viewer = auth::Member{owner.member_id, owner.org_id, owner.slug, "ada@example.test", "owner"};
  }

  // A receipt of the vop; `reason` and `version` are SQL expressions.
  std::string receipt(const std::string& created_at, const std::string& status = "succeeded",
                      const std::string& source = "schedule", const std::string& reason = "NULL",
                      const std::string& started = "NULL", const std::string& finished = "NULL",
                      const std::string& version = "NULL", std::string id = {}) {
    // A random v4 id is used unless one is passed. Tests pass fixed ids when the order of runs
    // that share a time must be known.
    if (id.empty()) id = model::Uuid::v4().str();
    // A run_now receipt is stored with kind "schedule"; any other source is stored as its own
    // kind.
    const std::string kind = source == "run_now" ? "schedule" : source;
    // The string values are quoted here, but started, finished, version and reason are spliced in
    // unquoted. Callers must therefore pass NULL or an already quoted SQL literal. due_at equals
    // created_at, lease_until is created_at plus 10 minutes, and expires_at is three days from
    // now, so the rows are still readable during the test.
    service()->exec("INSERT INTO trigger_runs (id, org_id, vop_id, kind, source, due_at, "
                    "created_at, started_at, finished_at, version_id, status, reason, lease_until, "
                    "expires_at) VALUES ('" +
                    id + "', '" + owner.org_id.str() + "', '" + created.vop.id.str() + "', '" +
                    kind + "', '" + source + "', '" + created_at + "', '" + created_at + "', " +
                    started + ", " + finished + ", " + version + ", '" + status + "', " + reason +
                    ", '" + created_at + "'::timestamptz + interval '10 minutes', now() + "
                    "interval '3 days')");
    return id;
  }

  // Reads one page for the fixture's vop with a fixed auth host. With no member, it reads as the
  // service reader, and `config` is passed in so that a test's changes to it take effect.
  Result<runs::Page> page(std::string cursor = {}, std::int64_t limit = 20,
                          std::optional<model::Time> since = std::nullopt,
                          std::optional<auth::Member> member = std::nullopt) {
    return run(runs::read(store, "auth.example.test", owner.org_id, created.vop.id,
                          std::move(member), std::move(cursor), limit, since, config));
  }

  // Returns the ids as strings, in page order, so a whole page can be compared in one expectation.
  static std::vector<std::string> ids(const runs::Page& p) {
    std::vector<std::string> out;
    for (const auto& r : p.runs) out.push_back(r.id.str());
    return out;
  }

  db::Owner owner;
  db::Created created;
  auth::Member viewer;
  triggers::Config config;
};

// An empty history gives no runs, an empty next_cursor, has_more false and the first-run message.
TEST_F(RunsReadTest, PagesNewestFirstWithoutLosingRunsThatShareATime) {
  auto first = page();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->runs.empty());
  EXPECT_EQ(first->next_cursor, "");
  EXPECT_FALSE(first->has_more);
  EXPECT_EQ(first->message,
            "No runs yet. A run appears here when someone visits your vop's web address, a "
            "schedule fires, an email arrives, or you run a schedule by hand.");

  // Four receipts on three days. The two on 11 Sep share a time, and their ids are chosen so that
  // one sorts lowest and the other highest.
  auto oldest = receipt("2026-09-10T00:00:00Z");
  auto tie_low = receipt("2026-09-11T00:00:00Z", "succeeded", "schedule", "NULL", "NULL", "NULL",
                         "NULL", "00000000-0000-4000-8000-000000000001");
  auto tie_high = receipt("2026-09-11T00:00:00Z", "succeeded", "schedule", "NULL", "NULL", "NULL",
                          "NULL", "ffffffff-0000-4000-8000-000000000001");
  auto newest = receipt("2026-09-12T00:00:00Z");

  // With limit 2, order is newest first, and among equal times the higher id comes first. has_more
  // reports that older runs remain.
  auto one = page({}, 2).value();
  EXPECT_EQ(ids(one), (std::vector<std::string>{newest, tie_high}));
  EXPECT_TRUE(one.has_more);
  EXPECT_EQ(one.message, "Showing the last 2 runs. There are older ones.");
  // The cursor resumes after tie_high at the same time, so tie_low is not skipped even though it
  // shares that timestamp.
  auto two = page(one.next_cursor, 2).value();
  EXPECT_EQ(ids(two), (std::vector<std::string>{tie_low, oldest}));
  EXPECT_FALSE(two.has_more);
  EXPECT_EQ(two.message,
            "Showing 2 runs. That is the whole history this vop still has — successful runs are "
            "kept for a few days, failures until you acknowledge them.");
  // A page past the end is empty, hands back the cursor it was given, and uses a shorter message.
  auto end = page(two.next_cursor, 2).value();
  EXPECT_TRUE(end.runs.empty());
  EXPECT_EQ(end.next_cursor, two.next_cursor);
  EXPECT_EQ(end.message, "That is the whole run history this vop still has.");

  // A hand-made cursor at 12:00 on 10 Sep returns the run at 00:00 that day whatever its random
  // id, because the time alone already orders it earlier. The message then uses the singular
  // "run".
  auto last = page(runs::cursor_text({model::parse_time("2026-09-10T12:00:00Z").value(),
                                      model::Uuid::v4()}))
                  .value();
  EXPECT_EQ(ids(last), (std::vector<std::string>{oldest}));
  EXPECT_EQ(last.message,
            "Showing 1 run. That is the whole history this vop still has — successful runs are "
            "kept for a few days, failures until you acknowledge them.");
  EXPECT_EQ(last.vop, created.vop.name);
  // runs_url joins the owner's slug, the auth host and the vop name.
  EXPECT_EQ(last.runs_url,
            "https://" + owner.slug + ".auth.example.test/ui/vops/" + created.vop.name + "/runs");
}

// Only status "failed" created after the instant is listed. The earlier failure, the missed run
// and the success at the same later time are all left out.
TEST_F(RunsReadTest, FailedSinceListsOnlyLaterFailures) {
  // The reason is a quoted SQL literal holding the JSON reason object.
  const std::string code = R"('{"code":"HANDLER_FAILED","message":"x","details":{}}')";
  receipt("2026-09-10T00:00:00Z", "failed", "schedule", code);
  auto later = receipt("2026-09-12T00:00:00Z", "failed", "schedule", code);
  receipt("2026-09-12T00:00:00Z", "missed", "schedule", code);
  receipt("2026-09-12T00:00:00Z");
  auto since = model::parse_time("2026-09-11T00:00:00Z");
  auto p = page({}, 20, since).value();
  EXPECT_EQ(ids(p), (std::vector<std::string>{later}));
  EXPECT_EQ(p.message, "Showing 1 failed run since the instant asked for.");
  // No failure after 13 Sep gives the plural "0 failed runs".
  auto none = page({}, 20, model::parse_time("2026-09-13T00:00:00Z")).value();
  EXPECT_EQ(none.message, "Showing 0 failed runs since the instant asked for.");
}

TEST_F(RunsReadTest, TellsWhenTodaysSuccessfulVisitsStoppedBeingListed) {
  // Sets the daily cap to 3, so that the appended notice names 3.
  config.request_runs_per_day = 3;
  // The upsert conflicts on (org_id, vop_id), so each call replaces the one quota row's day and
  // count instead of adding a row.
  auto quota = [&](const std::string& day, int successes) {
    service()->exec("INSERT INTO request_run_quota (org_id, vop_id, day, successes, minute, "
                    "failures_in_minute) VALUES ('" +
                    owner.org_id.str() + "', '" + created.vop.id.str() + "', " + day + ", " +
                    std::to_string(successes) +
                    ", now(), 0) ON CONFLICT (org_id, vop_id) DO UPDATE SET day = EXCLUDED.day, "
                    "successes = EXCLUDED.successes");
  };
  const std::string stopped =
      " We stopped listing successful visits to this vop's web address today after 3. Failed "
      "visits are still listed.";
  // Today's date in UTC as an SQL expression, so the quota row's day matches the server's current
  // UTC day.
  const std::string today = "(now() AT TIME ZONE 'UTC')::date";
  quota(today, 2);
  // Two successes against a cap of 3 add no notice.
  EXPECT_FALSE(page().value().message.ends_with(stopped));
  // Reaching the cap appends the notice even to the empty-history message.
  quota(today, 3);
  EXPECT_EQ(page().value().message,
            "No runs yet. A run appears here when someone visits your vop's web address, a "
            "schedule fires, an email arrives, or you run a schedule by hand." +
                stopped);
  // The notice is also appended to a failed_since page.
  EXPECT_TRUE(page({}, 20, model::parse_time("2026-01-01T00:00:00Z")).value().message.ends_with(stopped));
  // A full count on yesterday's date does not count for today, so the notice goes away.
  quota(today + " - 1", 50);
  EXPECT_FALSE(page().value().message.ends_with(stopped));
}

TEST_F(RunsReadTest, ViewsNameTheVersionForMemberAndServiceReaders) {
  const auto version = "'" + created.version.id.str() + "'";
  // Started one second after creation and finished at 00:01:02.5, the visit lasts 61.5 s. That
  // gives duration_ms 61500 and "Took 1 minute 1 sec", with the half second dropped from the text.
  auto ran = receipt("2026-09-12T00:00:00Z", "succeeded", "request", "NULL",
                     "'2026-09-12T00:00:01Z'", "'2026-09-12T00:01:02.5Z'", version);
  auto other = receipt("2026-09-11T00:00:00Z", "missed", "inbox",
                       R"('{"code":"INBOX_PAUSED","message":"paused","details":{"n":1}}')",
                       "NULL", "'2026-09-11T00:00:00Z'");
  (void)ran;
  (void)other;
  const std::string author_id = author.id.str();

  // The service reader names the version's author as "member <id>", since it has no email to show.
  auto as_service = page().value();
  ASSERT_EQ(as_service.runs.size(), 2u);
  const auto& visit = as_service.runs[0];
  EXPECT_EQ(visit.ran_what, "v1 · member " + author_id + " · test-client");
  EXPECT_EQ(visit.how_long, "Took 1 minute 1 sec");
  EXPECT_EQ(visit.started_by, "Someone visited its web address");
  EXPECT_EQ(visit.ran_at, "12 Sep 2026 · 00:00:00 UTC");
  EXPECT_EQ(visit.raw.duration_ms, 61500);
  const auto& missed = as_service.runs[1];
  EXPECT_EQ(missed.ran_what, "No version recorded — this run stopped before it picked one");
  EXPECT_EQ(missed.how_long, "Never started");
  EXPECT_EQ(missed.outcome, "Never started — the email trigger is paused.");
  EXPECT_EQ(missed.raw.reason_code, "INBOX_PAUSED");

  // When the viewer is the author, their own email is shown followed by "member". Any other viewer
  // sees the id form.
  auto me = viewer;
  me.member_id = author.id;
  EXPECT_EQ(page({}, 20, std::nullopt, me).value().runs[0].ran_what,
            "v1 · ada@example.test · member · test-client");
  EXPECT_EQ(page({}, 20, std::nullopt, viewer).value().runs[0].ran_what,
            "v1 · member " + author_id + " · test-client");

  // The JSON page keeps its declared order, every member present.
  const auto written = nlohmann::ordered_json::parse(runs::to_json(as_service));
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runs", "next_cursor", "has_more", "status", "message",
                                            "covers", "vop", "runs_url"}));
  // Index 1 is the missed inbox run. Fields it never had are written as null, the reason is split
  // into code, message and details, and lease_until is creation plus 10 minutes.
  const auto& run_json = written["runs"][1];
  keys.clear();
  for (const auto& [k, v] : run_json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "outcome", "what_to_do", "outcome_class",
                                            "explained", "started_by", "ran_at", "ran_at_relative",
                                            "how_long", "ran_what", "raw"}));
  EXPECT_EQ(run_json["raw"].dump(),
            R"({"status":"missed","source":"inbox","kind":"inbox","file_path":null,)"
            R"("reason_code":"INBOX_PAUSED","reason_message":"paused","reason_details":{"n":1},)"
            R"("created_at":"2026-09-11T00:00:00Z","due_at":"2026-09-11T00:00:00Z",)"
            R"("started_at":null,"finished_at":"2026-09-11T00:00:00Z",)"
            R"("lease_until":"2026-09-11T00:10:00Z","duration_ms":null,"version_id":null})");
  EXPECT_EQ(written["status"], "ready");
  EXPECT_EQ(written["covers"],
            "visits to the vop's web address, schedule runs, email runs and manual runs.");
}

// While the vop exists, a malformed cursor gives the 400. Once the vop is soft-deleted, the same
// request gives the missing error, so the vop lookup runs before the cursor is parsed.
TEST_F(RunsReadTest, AVopThatIsGoneAnswers404BeforeABadCursor) {
  EXPECT_EQ(error_text(page("not a cursor").error()),
            "400 INVALID_REQUEST The runs cursor is invalid. Reload the runs list.");
  service()->exec("UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
                  "WHERE id = '" + created.vop.id.str() + "'");
  EXPECT_EQ(page("not a cursor").error(), ApiError::missing());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::store
