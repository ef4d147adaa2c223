// Starting unreachable supervisors again: which reconcile outcomes open and close an outage, the
// pause between attempts, and one log event per outage and per recovery.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "boundary/org_boundary.h"
#include "log/log.h"
#include "runtime/fake_supervisor.h"
#include "runtime/process_runtime.h"
#include "runtime/revival.h"
#include "support/async.h"

namespace brevant_vops::runtime::testing {
namespace {
namespace BV_FILE_SCOPE {

using namespace std::chrono_literals;

const char* const outage = "Organisation supervisor unreachable; starting it again";
const char* const retry = "Organisation supervisor could not be started again; trying again later";
const char* const recovered = "Organisation supervisor answers again";

class RevivalTest : public ::testing::Test {
 protected:
  std::shared_ptr<Revival> revival(RevivalOptions options) {
    return std::make_shared<Revival>(boundary, options);
  }
  void observe(Revival& r, const Result<void>& outcome) { r.observe(io.io().get_executor(), org, outcome); }
  // Waits until `n` revivals have finished (their outcome is recorded right after the count).
  void attempts(int n) {
    for (int i = 0; i < 500 && boundary->revived() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(boundary->revived(), n);
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> retries(const log::Capture& capture) {
    std::vector<std::string> out;
    for (auto& e : capture.find("brevant_vops::runtime", retry)) out.push_back(*e.field("retry_ms"));
    return out;
  }

  brevant_vops::testing::IoThreads io;
  std::shared_ptr<FakeBoundary> boundary =
      std::make_shared<FakeBoundary>(boundary::SupervisorEndpoint{"http://127.0.0.1:1", std::string(64, 'a')});
  model::Uuid org = model::Uuid::v4();
  Result<void> unreachable = std::unexpected(supervisor_unavailable());
};

TEST_F(RevivalTest, OnlyASupervisorThatGivesNoAnswerIsStartedAgain) {
  auto r = revival({.first_pause = 1h});
  log::Capture capture;
  struct Case {
    const char* name;
    Result<void> outcome;
  } kept[] = {
      {"reconciled", Result<void>{}},
      {"refused by the supervisor", std::unexpected(ApiError(500, "RECONCILE_BROKEN", "x"))},
      {"a database failure", std::unexpected(ApiError::internal())},
      {"organisation not ready", std::unexpected(boundary::boundary_error("ORG_RUNTIME_NOT_READY"))},
  };
  for (const auto& c : kept) {
    observe(*r, c.outcome);
    EXPECT_FALSE(r->down(org)) << c.name;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(boundary->revived(), 0);
  EXPECT_TRUE(capture.events().empty());

  observe(*r, unreachable);
  EXPECT_TRUE(r->down(org));
  attempts(1);
}

TEST_F(RevivalTest, AnOutageIsLoggedOnceRetriedAfterGrowingPausesAndClosedOnce) {
  boundary->on_revive([] { return Result<void>(std::unexpected(boundary::boundary_error("BOUNDARY_REVIVE_FAILED"))); });
  log::Capture capture;
  {
    // Within the pause after a failed attempt nothing is tried again.
    auto patient = revival({.first_pause = 1h, .longest_pause = 1h});
    observe(*patient, unreachable);
    attempts(1);
    for (int i = 0; i < 5; ++i) observe(*patient, unreachable);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(boundary->revived(), 1);
    EXPECT_EQ(retries(capture), (std::vector<std::string>{"3600000"}));
  }

  auto r = revival({.first_pause = 20ms, .longest_pause = 80ms});
  capture.clear();
  for (int n = 1; n <= 5; ++n) {
    observe(*r, unreachable);
    attempts(1 + n);
    std::this_thread::sleep_for(100ms);  // longer than any pause
  }
  // A refusal, or a reconcile that never reached the supervisor, neither ends it nor logs.
  observe(*r, std::unexpected(ApiError::internal()));
  EXPECT_TRUE(r->down(org));
  EXPECT_EQ(retries(capture), (std::vector<std::string>{"20", "40", "80", "80", "80"}));
  EXPECT_EQ(capture.find("brevant_vops::runtime", outage).size(), 1u);
  EXPECT_TRUE(capture.find("brevant_vops::runtime", recovered).empty());

  observe(*r, Result<void>{});
  observe(*r, Result<void>{});
  EXPECT_FALSE(r->down(org));
  auto closed = capture.find("brevant_vops::runtime", recovered);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(*closed[0].field("kind"), "supervisor_recovered");
  ASSERT_NE(closed[0].field("outage_ms"), nullptr);

  // The next outage is a new one, logged and tried at once.
  observe(*r, unreachable);
  attempts(7);
  EXPECT_EQ(capture.find("brevant_vops::runtime", outage).size(), 2u);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::runtime::testing
