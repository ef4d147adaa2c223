// The front door in front of the supervisor-backed runtime: a visit crosses the real serving
// proxy to a scripted supervisor on a loopback port, which sees only what a vop may see, and
// the supervisor's account of a failed handler reaches the visit's request run.
#include "auth/base64.h"
#include "limits/runtime_limits.h"
#include "runtime/fake_supervisor.h"
#include "runtime/process_runtime.h"
#include "web/front_door/serve_vop_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using json = nlohmann::json;
using runtime::testing::Answer;
using runtime::testing::Received;

// Swaps the fixture's store for one backed by the process-per-vop runtime, whose supervisor is a
// scripted fake on a loopback port. The store and state are replaced before restart.
class ServeThroughSupervisorTest : public ServeVopTest {
 protected:
  void SetUp() override {
    ServeVopTest::SetUp();
    supervisor = std::make_unique<runtime::testing::FakeSupervisor>(io.io());
    // Deploys echo their version id. Every serve answers 500 with a base64url-encoded cause header
    // and the body "broke", and anything else is acknowledged.
    supervisor->script([](const Received& r) {
      if (r.target == "/deploy") return Answer::json({{"version_id", r.json()["version_id"]}});
      if (r.target.starts_with("/serve/")) {
        Answer failed;
        failed.status = 500;
        failed.headers = {{"content-type", "text/plain"},
                          {"x-vops-cause", auth::base64url_encode(R"({"error":"boom"})")}};
        failed.body = "broke";
        return failed;
      }
      return Answer::json({{"ok", true}});
    });
    // The 64-character endpoint secret reaches the supervisor as the bearer credential, in place
    // of the visitor's.
    auto boundary = std::make_shared<runtime::testing::FakeBoundary>(
        boundary::SupervisorEndpoint{supervisor->address(), std::string(64, 'a')});
    auto built = runtime::ProcessPerVopRuntime::create(
        pool(), boundary, std::make_shared<runtime::testing::FakeEnvironment>(),
        ServeVopTest::runnable_limits());
    ASSERT_TRUE(built);
    db::StoreOptions options;
    options.pool_connections = 12;
    store = std::make_shared<const db::Store>(pool(), *built, hosting, 30, options);
    state.store = store;
    restart();
  }
  // The supervisor is released only after the base teardown has run.
  void TearDown() override {
    ServeVopTest::TearDown();
    supervisor.reset();
  }

  IoThreads io{1};
  std::unique_ptr<runtime::testing::FakeSupervisor> supervisor;
};

TEST_F(ServeThroughSupervisorTest, TheVopSeesTheStatementAndNeverTheVisitorsCredentials) {
  auto made = create_vop(acme());
  set_audience(made, "public");
  supervisor->clear();
  auto reply = visit(made, "/x?y=1",
                     {{"cookie", "s=1"},
                      {"authorization", "Bearer visitor"},
                      {"x-brevant-user", "forged"},
                      {"x-custom", "kept"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "broke");
  // The cause header is consumed on the way back and never reaches the visitor.
  EXPECT_EQ(reply.header("x-vops-cause"), nullptr);

  std::vector<Received> served;
  for (const auto& r : supervisor->received())
    if (r.target.starts_with("/serve/")) served.push_back(r);
  ASSERT_EQ(served.size(), 1u);
  const Received& r = served[0];
  // Serving is addressed as /serve/<vop id>/<version id>, and the rebuilt URL travels in
  // x-vops-request-url.
  EXPECT_EQ(r.target, "/serve/" + made.vop.id.str() + "/" + made.version.id.str());
  EXPECT_EQ(r.values("authorization"), std::vector<std::string>{"Bearer " + std::string(64, 'a')});
  EXPECT_TRUE(r.values("cookie").empty());
  EXPECT_EQ(r.values("x-custom"), std::vector<std::string>{"kept"});
  EXPECT_EQ(r.values("x-vops-request-url"),
            std::vector<std::string>{"https://" + vop_host(made) + "/x?y=1"});
  auto statement = r.values("x-brevant-user");
  ASSERT_EQ(statement.size(), 1u);
  EXPECT_NE(statement[0], "forged");

  // The failed run's details hold the decoded cause together with the runtime's status 500.
  EXPECT_EQ(runs(made, 1), std::vector<std::string>{"failed REQUEST_SERVER_ERROR"});
  EXPECT_EQ(value("SELECT reason->'details' FROM trigger_runs WHERE vop_id=$1", made.vop.id),
            (json{{"error", "boom"}, {"status", 500}}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
