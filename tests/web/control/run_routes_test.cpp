// The runs, usage, runtime and logs routes on the real router and a loopback server.
#include <gtest/gtest.h>

#include "web/control/control_fixture.h"
#include "json/strict.h"
#include "limits/runtime_limits.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::ControlTest;
using testing::Reply;
using testing::body_of;

// Seeds runs, logs, usage and runtime rows straight into the database, then reads them back
// through the routes.
class RunRoutesTest : public ControlTest {
 protected:
  // Statements as the service role, which row-level security admits.
  void sql(const std::string& text) {
    // The role setting travels in the same exec string, so it is in force for the statement that
    // follows it.
    database().exec("SET app.service_role = 'service'; " + text);
  }

  // org_path("usage") gives "/v1/orgs/<acme id>/usage".
  std::string org_path(const std::string& rest) const {
    return "/v1/orgs/" + acme().id.str() + "/" + rest;
  }

  // Inserts one schedule run. Its due, creation and lease times all equal `created_at`, and it
  // expires three days after the insert.
  void receipt(const db::Created& c, const std::string& created_at, const std::string& status) {
    sql("INSERT INTO trigger_runs (id, org_id, vop_id, kind, source, due_at, created_at, status, "
        "lease_until, expires_at) VALUES (gen_random_uuid(), '" +
        c.vop.org_id.str() + "', '" + c.vop.id.str() + "', 'schedule', 'schedule', '" +
        created_at + "', '" + created_at + "', '" + status + "', '" + created_at +
        "', now() + interval '3 days')");
  }

  // `count` log lines of the vop, the newest `age` ago and one second apart going back.
  void log_lines(const db::Created& c, int count, const std::string& age) {
    sql("INSERT INTO vop_logs (org_id, vop_id, event_id, run_id, version_id, stream, message, "
        "created_at) SELECT '" +
        c.vop.org_id.str() + "', '" + c.vop.id.str() + "', gen_random_uuid(), gen_random_uuid(), '" +
        c.version.id.str() + "', 'stdout', 'line ' || g, now() - interval '" + age +
        "' - g * interval '1 second' FROM generate_series(1, " + std::to_string(count) + ") g");
  }
};

TEST_F(RunRoutesTest, RunsPageForMembersAndTheServiceCapability) {
  auto c = create_vop(acme());
  // The succeeded run is a day newer than the failed one, so it comes first in the list.
  receipt(c, "2026-09-12T00:00:00Z", "succeeded");
  receipt(c, "2026-09-11T00:00:00Z", "failed");
  const auto path = org_path("vops/" + c.vop.id.str() + "/runs");

  auto reply = send("GET", path, testing::control_host, member_headers());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  // The raw text must open with the runs array, not merely contain it.
  EXPECT_TRUE(reply.body.starts_with(R"({"runs":[{"id":")")) << reply.body;
  auto page = body_of(reply);
  EXPECT_EQ(page["runs"].size(), 2u);
  EXPECT_EQ(page["runs"][0]["outcome"], "Worked");
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["vop"], c.vop.name);
  EXPECT_EQ(page["runs_url"], "https://" + acme().slug + ".org.test/ui/vops/" + c.vop.name + "/runs");

  // With limit 1 the first page holds the newer run and flags more; its cursor then fetches the
  // failed run.
  auto one = body_of(send("GET", path + "?limit=1", testing::control_host, member_headers()));
  EXPECT_EQ(one["runs"].size(), 1u);
  EXPECT_EQ(one["has_more"], true);
  auto next = body_of(send("GET", path + "?limit=1&cursor=" + one["next_cursor"].get<std::string>(),
                           testing::control_host, member_headers()));
  EXPECT_EQ(next["runs"][0]["outcome"], "Failed — the platform did not record why.");
  // %2B carries the plus of the +02:00 offset. 2026-09-10T00:00+02:00 is 2026-09-09T22:00Z, so
  // only the failed run of 2026-09-11 counts, which gives "1 failed run".
  auto failed = body_of(send("GET", path + "?failed_since=2026-09-10T00:00:00%2B02:00",
                             testing::control_host, member_headers()));
  EXPECT_EQ(failed["message"], "Showing 1 failed run since the instant asked for.");

  // The service capability reads the same list through the org's own host.
  auto service = send("GET", path, org_host(acme()), service_headers(acme()));
  EXPECT_EQ(service.status, 200) << service.body;
  // HEAD answers 200 with the same status as GET but an empty body.
  auto head = send("HEAD", path, testing::control_host, member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(RunRoutesTest, RunsPageRefusesBadQueriesInOrder) {
  auto c = create_vop(acme());
  const auto path = org_path("vops/" + c.vop.id.str() + "/runs");
  const std::string whole = "The limit must be a whole number between 1 and 100.";
  // Builds the message for a whole number outside 1–100 and echoes it: -5 gives "asked for -5".
  auto range = [](const std::string& n) {
    return "The limit must be between 1 and 100; this request asked for " + n +
           ". Ask for 100 or fewer and page with the cursor the reply returns.";
  };
  const std::string unknown = "Unknown or duplicate query parameter.";
  const std::string instant =
      "failed_since must be an RFC 3339 instant, for example 2026-09-14T03:04:00Z.";
  // "limit=ten&failed_since=x" gets the limit message, so the limit is checked before
  // failed_since. "-5" gets the range message, not the whole-number one. A cursor of 513
  // characters is refused like a malformed one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit=0", range("0")},
      {"limit=101", range("101")},
      {"limit=-5", range("-5")},
      {"limit=ten", whole},
      {"limit=", whole},
      {"limit=ten&failed_since=x", whole},
      {"limit=1&limit=2", unknown},
      {"cursor=&cursor=", unknown},
      {"after=x", unknown},
      {"failed_since=", instant},
      {"failed_since=2026-09-14", instant},
      {"failed_since=2026-09-14T03:04:00", instant},
      {"cursor=bogus", "The runs cursor is invalid. Reload the runs list."},
      {"cursor=" + std::string(513, 'A'), "The runs cursor is invalid. Reload the runs list."},
  };
  for (const auto& [query, message] : cases) {
    auto reply = send("GET", path + "?" + query, testing::control_host, member_headers());
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(body_of(reply)["error"]["message"], message) << query;
  }
  // 100 is the top of the range, a single empty cursor is accepted, and "+20" sent as %2B20 passes
  // as a whole number.
  for (const std::string query : {"limit=100", "cursor=", "limit=%2B20"})
    EXPECT_EQ(send("GET", path + "?" + query, testing::control_host, member_headers()).status, 200)
        << query;

  // POST is refused as read-only even with a malformed vop ID, so the method is checked before the
  // ID. GET on the same path gives 400.
  const auto bad_vop = org_path("vops/not-a-uuid/runs");
  auto post = send("POST", bad_vop, testing::control_host, member_headers());
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(body_of(post)["error"]["code"], "RUNS_READ_ONLY");
  EXPECT_EQ(body_of(post)["error"]["message"],
            "The runs list is read-only. Start a run with POST "
            "/v1/orgs/{org}/vops/{vop}/triggers/{trigger}/run-now.");
  EXPECT_EQ(outcome(send("GET", bad_vop, testing::control_host, member_headers())),
            "400 INVALID_REQUEST");
  // A well-formed ID of no existing vop gives 404.
  EXPECT_EQ(outcome(send("GET", org_path("vops/" + model::Uuid::v4().str() + "/runs"),
                         testing::control_host, member_headers())),
            "404 NOT_FOUND");
}

TEST_F(RunRoutesTest, UsageAndRuntimeOfAnOrganisation) {
  // An org with no usage gets the exact body: keys in alphabetical order and an empty list.
  auto empty = send("GET", "/v1/orgs/" + globex().id.str() + "/usage", testing::control_host,
                    member_headers(globex()));
  EXPECT_EQ(empty.body,
            R"({"enforced":false,"note":"These are measured totals for the last 30 days, not a )"
            R"(ceiling: nothing is refused when they grow. Runtime is measured wall clock, not )"
            R"(CPU.","usage":[]})");
  // With no runtime recorded, the state is unprovisioned and every other field is null.
  auto runtime_reply = send("GET", "/v1/orgs/" + globex().id.str() + "/runtime",
                            testing::control_host, member_headers(globex()));
  EXPECT_EQ(runtime_reply.body,
            R"({"runtime":{"runtime_reason":null,"runtime_state":"unprovisioned",)"
            R"("runtime_step":null,"runtime_updated_at":null}})");

  auto c = create_vop(acme());
  // One row today and one 30 days back. Only today's row is listed, so the day 30 back falls
  // outside the window.
  sql("INSERT INTO org_usage_daily (org_id, day, vop_id, runs, runtime_ms) VALUES ('" +
      acme().id.str() + "', (now() AT TIME ZONE 'UTC')::date, '" + c.vop.id.str() +
      "', 3, 1200), ('" + acme().id.str() + "', (now() AT TIME ZONE 'UTC')::date - 30, '" +
      c.vop.id.str() + "', 9, 9)");
  auto usage = body_of(send("GET", org_path("usage"), testing::control_host, member_headers()));
  ASSERT_EQ(usage["usage"].size(), 1u) << usage;
  EXPECT_EQ(usage["usage"][0]["vop_name"], c.vop.name);
  EXPECT_EQ(usage["usage"][0]["runs"], 3);
  EXPECT_EQ(usage["usage"][0]["runtime_ms"], 1200);

  // Newest day first, then most runs, then the vop's name; a vop deleted since is still listed.
  auto zed = create_vop(acme(), unique_label("zed"));
  auto amy = create_vop(acme(), unique_label("amy"));
  const std::string today = "(now() AT TIME ZONE 'UTC')::date";
  auto row = [&](const db::Created& v, const std::string& day, int runs) {
    return "('" + acme().id.str() + "', " + day + ", '" + v.vop.id.str() + "', " +
           std::to_string(runs) + ", 0)";
  };
  // With c's row of 3 runs today, today sorts as c (3), then amy and zed tied at 2 and ordered by
  // name. Yesterday holds amy's 7 runs, and the day 29 back, still inside the window, holds zed's
  // 1 run.
  sql("INSERT INTO org_usage_daily (org_id, day, vop_id, runs, runtime_ms) VALUES " +
      row(zed, today, 2) + ", " + row(amy, today, 2) + ", " + row(amy, today + " - 1", 7) + ", " +
      row(zed, today + " - 29", 1));
  // zed is soft-deleted, yet its rows stay in the list below.
  sql("UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' WHERE id = '" +
      zed.vop.id.str() + "'");
  std::vector<std::pair<std::string, int>> listed;
  const json all = body_of(send("GET", org_path("usage"), testing::control_host, member_headers()));
  for (const auto& u : all["usage"])
    listed.emplace_back(u["vop_name"].get<std::string>(), u["runs"].get<int>());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{c.vop.name, 3},
                                                              {amy.vop.name, 2},
                                                              {zed.vop.name, 2},
                                                              {amy.vop.name, 7},
                                                              {zed.vop.name, 1}}));

  // Once the runtime columns are set, the route returns them verbatim, with the timestamp in the
  // same Z form.
  sql("UPDATE orgs SET runtime_state = 'failed', runtime_step = 'image', runtime_reason = "
      "'pull refused', runtime_updated_at = '2026-09-14T03:04:00Z' WHERE id = '" +
      acme().id.str() + "'");
  EXPECT_EQ(send("GET", org_path("runtime"), testing::control_host, member_headers()).body,
            R"({"runtime":{"runtime_reason":"pull refused","runtime_state":"failed",)"
            R"("runtime_step":"image","runtime_updated_at":"2026-09-14T03:04:00Z"}})");

  // Usage and runtime answer only reads: POST and DELETE find no route, while HEAD is accepted.
  EXPECT_EQ(outcome(send("POST", org_path("usage"), testing::control_host, member_headers())),
            "404 NOT_FOUND");
  EXPECT_EQ(outcome(send("DELETE", org_path("runtime"), testing::control_host, member_headers())),
            "404 NOT_FOUND");
  EXPECT_EQ(send("HEAD", org_path("runtime"), testing::control_host, member_headers()).status, 200);
}

TEST_F(RunRoutesTest, LogsKeepToTheRetentionAndTheNewest500) {
  auto c = create_vop(acme());
  const auto path = org_path("vops/" + c.vop.id.str() + "/logs");
  // Two lines about two days old and two about four days old. Under the default limits only the
  // newer pair is returned.
  log_lines(c, 2, "2 days");
  log_lines(c, 2, "4 days");
  auto three_days = body_of(send("GET", path, testing::control_host, member_headers()));
  ASSERT_EQ(three_days["logs"].size(), 2u) << three_days;
  const auto& line = three_days["logs"][0];
  EXPECT_EQ(line["message"], "line 1");
  for (const char* key : {"created_at", "event_id", "message", "run_id", "stream", "version_id"})
    EXPECT_TRUE(line.contains(key)) << key;
  // Exactly these six keys, with no organisation or vop ID in a line.
  EXPECT_EQ(line.size(), 6u);

  // The supervisor runtime's limits: the organisation's log retention.
  auto limits = testing::valid_limits();
  // Raising retention to five days on the running runtime brings the four-day-old lines back on
  // the next read.
  limits.log_retention_days = 5;
  runtime->set_limits(limits);
  EXPECT_EQ(body_of(send("GET", path, testing::control_host, member_headers()))["logs"].size(), 4u);

  // 600 more lines from about an hour ago make 604 in retention, and the reply holds 500 of them.
  log_lines(c, 600, "1 hour");
  auto capped = body_of(send("GET", path, testing::control_host, member_headers()));
  EXPECT_EQ(capped["logs"].size(), 500u);

  EXPECT_EQ(outcome(send("GET", org_path("vops/x/logs"), testing::control_host, member_headers())),
            "400 INVALID_REQUEST");
  auto gone = create_vop(acme());
  sql("UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' WHERE id = '" +
      gone.vop.id.str() + "'");
  // A soft-deleted vop answers 404 on both its logs and its runs.
  for (const char* route : {"/logs", "/runs"})
    EXPECT_EQ(outcome(send("GET", org_path("vops/" + gone.vop.id.str() + route),
                           testing::control_host, member_headers())),
              "404 NOT_FOUND")
        << route;
  // The service capability that may read runs is refused logs.
  EXPECT_EQ(outcome(send("GET", path, org_host(acme()), service_headers(acme()))),
            "403 SERVICE_CAPABILITY_SCOPE");
  // Acme's service capability on a globex path is refused for membership before anything else.
  EXPECT_EQ(outcome(send("GET", "/v1/orgs/" + globex().id.str() + "/vops/" + c.vop.id.str() +
                                    "/runs",
                         testing::control_host, service_headers(acme()))),
            "403 ORG_MEMBERSHIP_REQUIRED");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
