// Secrets and schedules end to end, through the real service binary and the local supervisor: a
// secret set over the control API reaches the running vop's environment without a save, and an
// interval schedule is fired by the service's own ten-second loop and closes its receipt.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/store.h"
#include "service_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace e2e;

// Long enough to be told apart from anything else in a reply or a log line.
const std::string secret_value = "greeting-f3b9c2e1-not-for-logs";

// The handler answers the secret (or "unset"); tick.ts prints the invocation it was handed.
Json secret_files() {
  return Json::array(
      {file("main.ts", "export default () => new Response(env.get('GREETING') ?? 'unset');\n"),
       file("tick.ts", "export default async (request: Request) => {\n"
                       "  console.log('invoked ' + await request.text());\n"
                       "};\n")});
}

class SecretsAndSchedules : public ServiceWithSupervisor {
 protected:
  // Creates the vop; answers its id and its version's id.
  std::pair<std::string, std::string> create() {
    auto created = api("POST", "/vops", Json{{"name", "hello"}, {"main_file", "main.ts"}, {"files", secret_files()}});
    EXPECT_EQ(created.status, 201) << created.body.dump();
    return {created.body["vop"]["id"], created.body["version"]["id"]};
  }
};

TEST_F(SecretsAndSchedules, ASecretReachesTheRunningVopWithoutASaveAndIsNeverShown) {
  auto [vop_id, version_id] = create();
  ASSERT_FALSE(vop_id.empty());
  build_runtime();

  auto before = visit(vop(vop_id), version(version_id), "/");
  ASSERT_TRUE(before) << before.error().body.code;
  EXPECT_EQ(before->body, "unset");

  std::vector<Answer> replies;
  replies.push_back(api("PUT", "/vops/" + vop_id + "/secrets/GREETING", Json{{"value", secret_value}}));
  ASSERT_EQ(replies.back().status, 200) << replies.back().body.dump();
  EXPECT_EQ(replies.back().body["refresh_pending"], false) << replies.back().body.dump();

  // The set route refreshed the running version after its commit; the front door refreshes
  // again before a visit, which must now find nothing outstanding.
  db::Store store(pool_, runtime_, nullptr, 30);
  auto refreshed = io_.run([](std::shared_ptr<const store::VopStore> vops, db::Store store, model::Uuid org_id,
                              model::Uuid vop_id) -> boost::asio::awaitable<Result<void>> {
    auto out = co_await vops->secrets().refresh(store, org_id, vop_id);
    co_return out;
  }(vops_, store, model::Uuid::parse(org).value(), model::Uuid::parse(vop_id).value()));
  ASSERT_TRUE(refreshed) << refreshed.error().body.code;

  // Same vop row and version: no save happened, yet the process now holds the secret.
  auto current = vop(vop_id);
  ASSERT_EQ(current.current_version_id->str(), version_id);
  auto after = visit(current, version(version_id), "/");
  ASSERT_TRUE(after) << after.error().body.code;
  EXPECT_EQ(after->body, secret_value);

  replies.push_back(api("GET", "/vops/" + vop_id + "/secrets"));
  EXPECT_EQ(replies.back().status, 200);
  EXPECT_NE(replies.back().body["secrets"].dump().find("GREETING"), std::string::npos)
      << replies.back().body.dump();
  replies.push_back(api("GET", "/vops/" + vop_id + "/export/manifest"));
  replies.push_back(api("GET", "/vops/" + vop_id));
  replies.push_back(api("GET", "/vops/" + vop_id + "/history"));
  for (const auto& reply : replies)
    EXPECT_EQ(reply.body.dump().find(secret_value), std::string::npos) << reply.body.dump();

  const std::string log = stop_service();
  EXPECT_NE(log.find("brevant-vops listening"), std::string::npos);
  EXPECT_EQ(log.find(secret_value), std::string::npos) << "the service logged the secret's value";
}

TEST_F(SecretsAndSchedules, AnIntervalScheduleFiresOnTheServicesOwnTick) {
  auto [vop_id, version_id] = create();
  ASSERT_FALSE(vop_id.empty());

  // The row a schedule attach writes: enabled, one interval, first due now.
  const std::string trigger_id = model::Uuid::v4().str();
  execute("INSERT INTO triggers (id,org_id,vop_id,file_path,kind,enabled,author_kind,author_id,client,"
          "interval_seconds,next_run_at) VALUES ($1::uuid,$2::uuid,$3::uuid,'tick.ts','schedule',true,"
          "'member',$4::uuid,'e2e-test',3600,now())",
          {trigger_id, org, vop_id, model::Uuid::v4().str()});

  // The loop ticks every ten seconds: two ticks and the run's own time fit well in thirty.
  Json closed;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    closed = rows("SELECT id::text,status,reason::text,source,version_id::text,started_at FROM trigger_runs "
                  "WHERE vop_id=$1::uuid AND status<>'leased'",
                  {vop_id});
    if (!closed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(closed.size(), 1u) << closed.dump() << "\n"
                               << rows("SELECT * FROM trigger_runs WHERE vop_id=$1::uuid", {vop_id}).dump();
  const Json receipt = closed[0];
  EXPECT_EQ(receipt["status"], "succeeded") << receipt.dump();
  EXPECT_EQ(receipt["source"], "schedule");
  EXPECT_EQ(receipt["version_id"], version_id);
  EXPECT_FALSE(receipt["started_at"].is_null());

  auto trigger = rows("SELECT lease_id,last_run_at,next_run_at>now() AS later FROM triggers WHERE id=$1::uuid",
                      {trigger_id});
  ASSERT_EQ(trigger.size(), 1u);
  EXPECT_TRUE(trigger[0]["lease_id"].is_null()) << trigger.dump();
  EXPECT_FALSE(trigger[0]["last_run_at"].is_null()) << trigger.dump();
  EXPECT_EQ(trigger[0]["later"], true) << trigger.dump();
  EXPECT_TRUE(vop(vop_id).last_run_at.has_value());

  // The run handler was handed the invocation, tied to its receipt.
  Json printed;
  const auto logged_by = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < logged_by) {
    printed = rows("SELECT message,run_id::text FROM vop_logs WHERE vop_id=$1::uuid AND stream='stdout' AND "
                   "message LIKE 'invoked %'",
                   {vop_id});
    if (!printed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(printed.size(), 1u) << printed.dump();
  EXPECT_EQ(printed[0]["run_id"], receipt["id"]);
  auto invocation = Json::parse(printed[0]["message"].get<std::string>().substr(8), nullptr, false);
  EXPECT_EQ(invocation, (Json{{"file_path", "tick.ts"},
                              {"kind", "schedule"},
                              {"lastRunAt", nullptr},
                              {"run_id", receipt["id"]}}))
      << printed.dump();
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
