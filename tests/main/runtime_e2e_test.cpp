// The vop runtime end to end: the real service binary with the supervisor-backed runtime, which
// provisions a real supervisor through the local driver, running vop code in Deno. Vops are
// created, saved and deleted over the control API; visits and runs go through a
// `ProcessPerVopRuntime` built here against the same database and supervisor, as the vop front
// door and the trigger engine will call it.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_visit.h"
#include "service_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace e2e;
using RuntimeEndToEnd = ServiceWithSupervisor;

TEST_F(RuntimeEndToEnd, ServesLogsRedeploysRunsAndStopsAVop) {
  // Creation provisions the organisation's supervisor through the driver and deploys.
  auto created = api("POST", "/vops", Json{{"name", "hello"}, {"main_file", "main.ts"}, {"files", files("hello")}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string vop_id = created.body["vop"]["id"];
  const std::string first_id = created.body["version"]["id"];
  build_runtime();

  auto first = visit(vop(vop_id), version(first_id), "/greet");
  ASSERT_TRUE(first) << first.error().body.code;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  // The service's own maintenance loop collects the visit's console line and its system line.
  EXPECT_TRUE(collected_within(vop_id, "stdout", "visited /greet", std::chrono::seconds(2)));
  EXPECT_TRUE(collected_within(vop_id, "system", "request completed: 200", std::chrono::seconds(2)));

  // A save deploys the new version itself: the supervisor answers it before any visit staged it.
  auto saved = api("PUT", "/vops/" + vop_id + "/files", Json{{"base_version_id", first_id}, {"files", files("hello again")}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  const std::string second_id = saved.body["version"]["id"];
  ASSERT_NE(second_id, first_id);
  auto direct = supervisor_visit(vop_id, second_id);
  EXPECT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(direct.body, "hello again");
  auto current = vop(vop_id);
  ASSERT_EQ(current.current_version_id->str(), second_id);
  auto second = version(second_id);
  auto again = visit(current, second, "/again");
  ASSERT_TRUE(again) << again.error().body.code;
  EXPECT_EQ(again->body, "hello again");

  // Runs: a thrown error and an overrun of the one-second limit, each with its code.
  auto failed = run(current, second, "fail.ts");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().body.code, "HANDLER_FAILED");
  EXPECT_NE(failed.error().body.details.dump().find("the run broke"), std::string::npos)
      << failed.error().body.details.dump();
  auto overran = run(current, second, "slow.ts");
  ASSERT_FALSE(overran);
  EXPECT_EQ(overran.error().body.code, "RUN_WALL_CLOCK_LIMIT");
  EXPECT_TRUE(collected_within(vop_id, "system", "stopped: wall clock", std::chrono::seconds(5)));
  // The killed process is replaced on the next visit.
  auto after = visit(current, second, "/after");
  ASSERT_TRUE(after) << after.error().body.code;
  EXPECT_EQ(after->body, "hello again");

  // A delete stops the vop's process and drops its stages.
  auto deleted = api("DELETE", "/vops/" + vop_id);
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
  Json health;
  for (int i = 0; i < 100; ++i) {
    health = supervisor_health();
    if (health["processes"] == 0 && health["staged"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(health["processes"], 0) << health.dump();
  EXPECT_EQ(health["staged"], 0) << health.dump();
  EXPECT_EQ(supervisor_visit(vop_id, second_id).status, 409);
}

TEST_F(RuntimeEndToEnd, ACreatedVopAnswersOnItsOwnAddress) {
  auto created = api("POST", "/vops", Json{{"name", "front"}, {"main_file", "main.ts"}, {"files", files("hello")}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string vop_id = created.body["vop"]["id"];
  // Members only until a member opens it to everyone.
  EXPECT_EQ(visit_host(port_, "front.acme.vops.localhost", "/").first, 302);
  auto shown = api("GET", "/vops/" + vop_id + "/audience");
  ASSERT_EQ(shown.status, 200) << shown.body.dump();
  const Json revision = shown.body.contains("policy") ? shown.body["policy"]["revision"] : shown.body["revision"];
  auto opened = api("PUT", "/vops/" + vop_id + "/audience",
                    Json{{"audience", "public"}, {"invited", Json::array()}, {"base_revision", revision},
                         {"confirm_public", true}});
  ASSERT_EQ(opened.status, 200) << opened.body.dump();

  auto [status, body] = visit_host(port_, "front.acme.vops.localhost", "/door?x=1");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "hello");
  // The visit reached the vop's own code through the front door and is listed as a request run.
  EXPECT_TRUE(collected_within(vop_id, "stdout", "visited /door", std::chrono::seconds(5)));
  Json listed;
  for (int i = 0; i < 100; ++i) {
    listed = rows("SELECT status FROM trigger_runs WHERE vop_id=$1::uuid AND kind='request'", {vop_id});
    if (!listed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(listed, Json::parse(R"([{"status":"succeeded"}])"));

  // Another address of the organisation that names no vop.
  EXPECT_EQ(visit_host(port_, "nothing.acme.vops.localhost", "/").first, 404);

  // Receipts wait in memory for a moment before they are written; a clean shutdown (SIGINT)
  // writes the last ones before the service ends.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(visit_host(port_, "front.acme.vops.localhost", "/").first, 200);
  service_->signal(SIGINT);
  drain_.join();
  EXPECT_EQ(rows("SELECT count(*) AS n FROM trigger_runs WHERE vop_id=$1::uuid AND kind='request'", {vop_id}),
            Json::parse(R"([{"n":6}])"));
  EXPECT_EQ(rows("SELECT sum(runs) AS n FROM org_usage_daily WHERE vop_id=$1::uuid", {vop_id}),
            Json::parse(R"([{"n":6}])"));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
