// The unconfigured runtime and the choice of runtime from VOPS_RUNTIME.
#include <cstdlib>

#include <gtest/gtest.h>

#include "log/log.h"
#include "model/version.h"
#include "model/vop.h"
#include "runtime/select.h"
#include "support/async.h"
#include "support/environment.h"

namespace brevant_vops::runtime {
namespace {
namespace BV_FILE_SCOPE {

// One variable set (or, given no value, unset) for the life of the object.
class ScopedVariable : public brevant_vops::testing::ScopedEnvironment {
 public:
  // A null value passes an empty map, so the named variable is listed for the scope but given no
  // value; this is how the cases below express an unset variable.
  ScopedVariable(const char* name, const char* value)
      : ScopedEnvironment({name}, value ? std::map<std::string, std::string>{{name, value}}
                                        : std::map<std::string, std::string>{}) {}
};

// The unconfigured runtime reports no limits, lets organisation preparation, commit and health
// checks succeed, and refuses deploy and stop with one fixed 503 error.
TEST(UnconfiguredRuntime, RefusesWhatNeedsRunningCodeAndAcceptsTheRest) {
  UnconfiguredRuntime runtime;
  model::Vop vop;
  model::Version version;
  EXPECT_EQ(runtime.limits(), nullptr);
  EXPECT_TRUE(brevant_vops::testing::run_sync(runtime.prepare_org(model::Uuid::v4())));
  brevant_vops::testing::run_sync(runtime.committed(model::Uuid::v4()));
  EXPECT_EQ(brevant_vops::testing::run_sync(runtime.healthy()).value(),
            (nlohmann::json{{"status", "unconfigured"}}));

  // The runtime's refusal must equal what not_configured() returns. It carries an empty details
  // object and no retry_after, so a client gets no wait hint.
  const ApiError refusal(503, "RUNTIME_NOT_CONFIGURED",
                         "Set VOPS_RUNTIME=process and configure its isolated org boundaries.");
  EXPECT_EQ(not_configured(), refusal);
  EXPECT_EQ(brevant_vops::testing::run_sync(runtime.deploy(vop, version)).error(), refusal);
  EXPECT_EQ(brevant_vops::testing::run_sync(runtime.stop(model::Uuid::v4(), model::Uuid::v4())).error(), refusal);
  EXPECT_EQ(refusal.body.details, nlohmann::json::object());
  EXPECT_EQ(refusal.retry_after, std::nullopt);
}

// Matching is exact and case-sensitive. "Process", a leading or trailing space, and the empty
// string all give the same error, while an unset variable falls back to the unconfigured runtime.
TEST(RuntimeChoice, OnlyTheExactWordsAreAccepted) {
  struct Case {
    const char* value;  // null: unset
    std::optional<Choice> expected;
  } cases[] = {
      {nullptr, Choice::unconfigured},
      {"unconfigured", Choice::unconfigured},
      {"process", Choice::process},
      {"\xff", Choice::unconfigured},
      {"Process", std::nullopt},
      {" process", std::nullopt},
      {"", std::nullopt},
      {"process ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Because the variable is declared inside the loop body, each case sets it afresh, and no case
    // sees the previous one's value.
    ScopedVariable v("VOPS_RUNTIME", c.value);
    auto got = choice_from_env();
    const std::string shown = c.value ? c.value : "(unset)";
    if (c.expected) {
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(*got, *c.expected) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error(), "VOPS_RUNTIME must be process or unconfigured") << shown;
    }
  }
}

// With VOPS_RUNTIME unset, from_env must neither call the builder nor parse limits. If it did, the
// unparseable VOPS_LIMIT_RUN_SECONDS would fail start-up. The single warning has no fields.
TEST(RuntimeChoice, TheUnconfiguredRuntimeWarnsAndReadsNoLimits) {
  ScopedVariable runtime("VOPS_RUNTIME", nullptr);
  ScopedVariable broken("VOPS_LIMIT_RUN_SECONDS", "not a number");
  log::Capture capture;
  bool built = false;
  auto got =
      from_env([&](limits::RuntimeLimits) -> std::expected<std::shared_ptr<Runtime>, std::string> {
        built = true;
        return std::make_shared<UnconfiguredRuntime>();
      });
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(built);
  EXPECT_EQ((*got)->limits(), nullptr);
  auto warned = capture.find(
      "brevant_vops", "Runtime operations return RUNTIME_NOT_CONFIGURED; set VOPS_RUNTIME=process.");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_TRUE(warned[0].fields.empty());
}

// With "process" chosen, the builder receives the limits parsed from the environment. Once a
// required limit is missing, from_env returns the error and never calls the builder.
TEST(RuntimeChoice, TheProcessRuntimeIsBuiltWithTheLimitsOrStopsStartUp) {
  ScopedVariable runtime("VOPS_RUNTIME", "process");
  ScopedVariable per_run("VOPS_LIMIT_LOG_LINES_PER_RUN", "100");
  ScopedVariable ring("VOPS_LOG_RING_LINES", "10");
  std::optional<limits::RuntimeLimits> given;
  auto builder =
      [&](limits::RuntimeLimits l) -> std::expected<std::shared_ptr<Runtime>, std::string> {
    given = l;
    return std::make_shared<UnconfiguredRuntime>();
  };
  ASSERT_TRUE(from_env(builder));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->log_lines_per_run, 100u);

  // This second ScopedVariable for the same name is declared after `ring`, so it unsets the
  // variable for the rest of the test.
  ScopedVariable missing("VOPS_LOG_RING_LINES", nullptr);
  given.reset();
  auto refused = from_env(builder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "VOPS_LOG_RING_LINES is required (VOPS-2C-D3)");
  EXPECT_FALSE(given);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::runtime
