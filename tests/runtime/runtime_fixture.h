#pragma once
// The supervisor-backed runtime against a fake supervisor on a loopback port, a fake boundary
// that points at it, a fake vop environment and the real PostgreSQL (one migrated database per
// suite).
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/schema_fixture.h"
#include "model/version.h"
#include "model/vop.h"
#include "runtime/fake_supervisor.h"
#include "runtime/process_runtime.h"
#include "support/async.h"
#include "support/database.h"

namespace brevant_vops::runtime::testing {

inline const std::string org_token(64, 'a');

class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new brevant_vops::testing::TempDatabase();
    brevant_vops::testing::schema::migrate(db_->url());
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static std::string url() { return db_->url(); }

  void SetUp() override { build(limits::RuntimeLimits{}); }

  void build(limits::RuntimeLimits limits) {
    runtime.reset();
    supervisor = std::make_unique<FakeSupervisor>(io.io());
    boundary::SupervisorEndpoint endpoint{supervisor->address(), org_token};
    boundary = std::make_shared<FakeBoundary>(endpoint);
    environment = std::make_shared<FakeEnvironment>();
    auto connected = io.run(db::connect(url()));
    ASSERT_TRUE(connected);
    auto built = ProcessPerVopRuntime::create(*connected, boundary, environment, limits);
    ASSERT_TRUE(built);
    runtime = *built;

    vop.id = model::Uuid::v4();
    vop.org_id = model::Uuid::v4();
    vop.main_file = "main.ts";
    version.id = model::Uuid::v4();
    version.org_id = vop.org_id;
    version.vop_id = vop.id;
    version.main_file = "main.ts";
    version.files = {{"main.ts", "export default () => new Response('hi')"},
                     {"lib/util.ts", "export const x = 1;\n"}};
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return io.run(std::move(work));
  }

  // Answers a deploy with the version it names and everything else with {"ok": true}.
  static Answer staging_supervisor(const Received& r) {
    if (r.target == "/deploy") return Answer::json({{"version_id", r.json()["version_id"]}});
    return Answer::json({{"ok", true}});
  }

  brevant_vops::testing::IoThreads io;
  std::unique_ptr<FakeSupervisor> supervisor;
  std::shared_ptr<FakeBoundary> boundary;
  std::shared_ptr<FakeEnvironment> environment;
  std::shared_ptr<ProcessPerVopRuntime> runtime;
  model::Vop vop;
  model::Version version;

  inline static brevant_vops::testing::TempDatabase* db_ = nullptr;
};

}  // namespace brevant_vops::runtime::testing
