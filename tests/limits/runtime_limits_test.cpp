// The runtime limits: reading the service defaults from the environment, the organisation's
// overrides, admission and the rate refusals.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/schema_fixture.h"
#include "limits/runtime_limits.h"
#include "support/async.h"
#include "support/database.h"
#include "support/environment.h"
#include "support/suite_pool.h"

namespace brevant_vops::limits {
namespace {
namespace BV_FILE_SCOPE {

// Every variable the suite touches. Environment is given all of them so that no value from the
// host leaks into a case.
const char* const all_variables[] = {"VOPS_LIMIT_VOPS_PER_ORG",
                                     "VOPS_LIMIT_RUN_SECONDS",
                                     "VOPS_LIMIT_LOG_LINES_PER_RUN",
                                     "VOPS_LIMIT_LOG_LINES_PER_DAY",
                                     "VOPS_LOG_RING_LINES",
                                     "VOPS_LOG_RETENTION_DAYS",
                                     "VOPS_LIMIT_INBOX_MESSAGES_PER_HOUR",
                                     "VOPS_LIMIT_ENDPOINT_REQUESTS_PER_MINUTE"};

// Sets exactly the given variables of this suite for the life of the object.
class Environment : public testing::ScopedEnvironment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values)
      : ScopedEnvironment({std::begin(all_variables), std::end(all_variables)}, values) {}
};

// emplace does not overwrite, so a value the caller already gave wins:
// required({{"VOPS_LOG_RING_LINES","1"}}) keeps "1" while adding the run-lines default of 500.
std::map<std::string, std::string> required(std::map<std::string, std::string> more = {}) {
  more.emplace("VOPS_LIMIT_LOG_LINES_PER_RUN", "500");
  more.emplace("VOPS_LOG_RING_LINES", "2");
  return more;
}

TEST(RuntimeLimitsFromEnv, DefaultsFillWhatIsNotSet) {
  Environment env(required());
  auto limits = RuntimeLimits::from_env();
  ASSERT_TRUE(limits) << limits.error();
  // wall_clock_ms is the run-seconds limit in milliseconds, so the 60000 here means 60 seconds.
  // Keys are listed as the JSON object orders them, alphabetically.
  EXPECT_EQ(nlohmann::json(*limits), (nlohmann::json{{"endpoint_requests_per_minute", 120},
                                                     {"inbox_messages_per_hour", 60},
                                                     {"log_lines_per_day", 100000},
                                                     {"log_lines_per_run", 500},
                                                     {"log_retention_days", 3},
                                                     {"log_ring_lines", 2},
                                                     {"vops_per_org", 50},
                                                     {"wall_clock_ms", 60000}}));
}

TEST(RuntimeLimitsFromEnv, EachFailureNamesItsVariableOrTheGroup) {
  const std::string ranges = "Runtime limits are outside their supported ranges";
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: accepted
  } cases[] = {
      {{{"VOPS_LOG_RING_LINES", "2"}}, "VOPS_LIMIT_LOG_LINES_PER_RUN is required (VOPS-2C-D3)"},
      {{{"VOPS_LIMIT_LOG_LINES_PER_RUN", "5"}}, "VOPS_LOG_RING_LINES is required (VOPS-2C-D3)"},
      {required({{"VOPS_LOG_RING_LINES", "1"}}), ranges},
      {required({{"VOPS_LIMIT_RUN_SECONDS", "600"}}), ""},
      {required({{"VOPS_LIMIT_RUN_SECONDS", "601"}}), ranges},
      {required({{"VOPS_LIMIT_RUN_SECONDS", "0"}}), ranges},
      {required({{"VOPS_LIMIT_RUN_SECONDS", "+60"}}), ""},
      {required({{"VOPS_LIMIT_RUN_SECONDS", "-5"}}),
       "VOPS_LIMIT_RUN_SECONDS must be a positive integer"},
      {required({{"VOPS_LIMIT_RUN_SECONDS", " 60"}}),
       "VOPS_LIMIT_RUN_SECONDS must be a positive integer"},
      {required({{"VOPS_LIMIT_RUN_SECONDS", "18446744073709552"}}),
       "VOPS_LIMIT_RUN_SECONDS is too large"},
      {required({{"VOPS_LIMIT_VOPS_PER_ORG", "-1"}}), ranges},
      {required({{"VOPS_LIMIT_VOPS_PER_ORG", ""}}),
       "VOPS_LIMIT_VOPS_PER_ORG must be a positive integer"},
      {required({{"VOPS_LIMIT_VOPS_PER_ORG", "+"}}),
       "VOPS_LIMIT_VOPS_PER_ORG must be a positive integer"},
      {required({{"VOPS_LOG_RETENTION_DAYS", "2147483648"}}),
       "VOPS_LOG_RETENTION_DAYS must be a positive integer"},
      {required({{"VOPS_LIMIT_LOG_LINES_PER_DAY", "1e3"}}),
       "VOPS_LIMIT_LOG_LINES_PER_DAY must be a positive integer"},
      // Not UTF-8: read as unset, so the default stands.
      {required({{"VOPS_LIMIT_INBOX_MESSAGES_PER_HOUR", "\xff"}}), ""},
      // The first failure in the table's order wins.
      {{{"VOPS_LIMIT_RUN_SECONDS", "x"}}, "VOPS_LIMIT_RUN_SECONDS must be a positive integer"},
  };
  // Each iteration's Environment ends with the iteration, before the next case sets its own.
  for (const auto& c : cases) {
    Environment env(c.env);
    auto got = RuntimeLimits::from_env();
    std::string shown;
    // The map iterates in key order, so the failure message lists the variables sorted.
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << shown << got.error();
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error(), c.expected) << shown;
    }
  }
  Environment env(required({{"VOPS_LIMIT_RUN_SECONDS", "600"}}));
  // Traces the conversion: 600 seconds times 1000 gives 600000 ms.
  EXPECT_EQ(RuntimeLimits::from_env()->wall_clock_ms, 600000u);
}

// A default RuntimeLimits allows 50 vops. The argument is the current count, so 49 is admitted and
// 50 is refused, since one more would exceed the limit.
TEST(RuntimeLimits, AdmitRefusesAtTheLimit) {
  RuntimeLimits limits;
  EXPECT_TRUE(RuntimeLimits::admit(limits, 49));
  auto refused = RuntimeLimits::admit(limits, 50);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().body.code, "VOPS_PER_ORG_LIMIT");
  EXPECT_EQ(refused.error().body.message,
            "This organisation already has 50 vops: the limit is 50 — delete one you no longer "
            "use, or ask Brevant to raise the limit for this organisation.");
  EXPECT_EQ(
      refused.error().body.details,
      (nlohmann::json{{"action", "Delete a vop or ask Brevant to raise this organisation's limit."},
                      {"current", 50},
                      {"limit", "vops per org"},
                      {"maximum", 50}}));
  // A count limit gives no retry delay, unlike the endpoint rate below.
  EXPECT_EQ(refused.error().retry_after, std::nullopt);
}

TEST(RuntimeLimits, RateRefusals) {
  RuntimeLimits limits;
  // The count passed in is echoed in the message, here 61 against the default of 60 an hour.
  auto inbox = RuntimeLimits::inbox_rate_refusal(limits, 61);
  EXPECT_EQ(inbox.status, 429);
  EXPECT_EQ(inbox.body.message,
            "This vop has already had 61 emails this hour: the limit is 60 an hour — the sender "
            "should try again later, or ask Brevant to raise the limit for this organisation.");
  EXPECT_EQ(inbox.body.details["window"], "1 hour");
  EXPECT_EQ(inbox.body.details["limit"], "emails to one vop in an hour");
  EXPECT_EQ(inbox.retry_after, std::nullopt);

  struct Case {
    std::int64_t seconds;
    std::int64_t delay;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {30, 30}, {60, 60}, {75, 60}};
  for (const auto& c : cases) {
    auto e = RuntimeLimits::endpoint_rate_refusal(limits, 120, c.seconds);
    EXPECT_EQ(e.body.code, "ENDPOINT_RATE_LIMIT");
    EXPECT_EQ(e.retry_after, c.delay) << c.seconds;
    EXPECT_EQ(e.body.details["retry_after_seconds"], c.delay) << c.seconds;
    EXPECT_EQ(e.body.message,
              fmt::format("This vop has already served 120 requests to its endpoint this minute: "
                          "the limit is 120 a minute — send this one again in {} seconds, or ask "
                          "Brevant to raise the limit for this organisation.",
                          c.delay));
  }
  // nlohmann::json objects keep keys sorted, so this fixes the exact set of detail keys rather
  // than any insertion order.
  auto e = RuntimeLimits::endpoint_rate_refusal(limits, 120, 5);
  std::vector<std::string> keys;
  for (auto& [k, v] : e.body.details.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "current", "limit", "maximum",
                                            "retry_after_seconds", "window"}));
}

// apply sets one limit by its exact, case-sensitive name. A value wider than the field saturates,
// 5e9 becoming 2147483647, while a huge negative value must stay below 1 so that the range check
// still refuses it. A directly negative ring size is refused at once, and an unknown name gives
// status 500 listing all 8 known names.
TEST(RuntimeLimits, ApplyByExactName) {
  RuntimeLimits l;
  EXPECT_TRUE(RuntimeLimits::apply(l, "wall_clock_ms", 1234));
  EXPECT_EQ(l.wall_clock_ms, 1234u);
  EXPECT_TRUE(RuntimeLimits::apply(l, "log_retention_days", 5'000'000'000));
  EXPECT_EQ(l.log_retention_days, 2147483647);
  EXPECT_TRUE(RuntimeLimits::apply(l, "log_retention_days", -5'000'000'000));
  EXPECT_LT(l.log_retention_days, 1) << "a huge negative override must still fail the range check";
  auto negative = RuntimeLimits::apply(l, "log_ring_lines", -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().body.code, "ORG_LIMIT_OUT_OF_RANGE");
  EXPECT_EQ(negative.error().body.details,
            (nlohmann::json{{"limit", "log_ring_lines"}, {"value", -1}}));
  auto unknown = RuntimeLimits::apply(l, "Vops_per_org", 3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 500);
  EXPECT_EQ(unknown.error().body.code, "ORG_LIMIT_UNKNOWN");
  EXPECT_EQ(unknown.error().body.message,
            "This organisation has a limit stored under a name this service does not read, so it "
            "is having no effect. Ask Brevant to remove it.");
  EXPECT_EQ(unknown.error().body.details["name"], "Vops_per_org");
  EXPECT_EQ(unknown.error().body.details["known"].size(), 8u);
  EXPECT_EQ(unknown.error().body.details["known"][7], "endpoint_requests_per_minute");
}

// Uses the suite's shared database, pool and I/O runner, db_, pool_ and io_, from PoolSuite.
class EffectiveLimits : public testing::PoolSuite {
 protected:
  // An organisation with the given overrides (written as the schema allows them).
  static model::Uuid org_with(const std::map<std::string, std::int64_t>& overrides) {
    auto id = model::Uuid::v4();
    testing::schema::Session s(db_->url());
    s.exec("SET app.service_role = 'service'");
    s.exec("INSERT INTO orgs (id, slug) VALUES ('" + id.str() + "', '" +
           testing::schema::new_label("org") + "')");
    // Each override becomes one org_limits row, recorded as set by a member with a fresh random
    // id.
    for (const auto& [name, value] : overrides)
      s.exec("INSERT INTO org_limits (org_id, name, value, set_by_kind, set_by_id) VALUES ('" +
             id.str() + "', '" + name + "', " + std::to_string(value) + ", 'member', '" +
             model::Uuid::v4().str() + "')");
    return id;
  }
  // effective lays the organisation's stored overrides over these service limits. The call is
  // driven to completion on io_ so that the test gets a plain Result.
  static Result<RuntimeLimits> effective(model::Uuid org) {
    RuntimeLimits service;
    service.log_lines_per_run = 10;
    service.log_ring_lines = 10;
    return io_->run(RuntimeLimits::effective(service, *pool_, org));
  }

};

TEST_F(EffectiveLimits, OverridesLayOverTheServiceLimits) {
  auto plain = effective(org_with({})).value();
  EXPECT_EQ(plain.vops_per_org, 50);
  auto custom = effective(org_with({{"vops_per_org", 3}, {"log_retention_days", 9}})).value();
  EXPECT_EQ(custom.vops_per_org, 3);
  EXPECT_EQ(custom.log_retention_days, 9);
  // A limit with no override keeps the service value.
  EXPECT_EQ(custom.wall_clock_ms, 60000u);
}

TEST_F(EffectiveLimits, AResultOutOfRangeListsEveryOverride) {
  // 900000 ms is 900 seconds, beyond the 600-second maximum that from_env accepts, so the merged
  // limits fail their range check.
  auto org = org_with({{"wall_clock_ms", 900000}, {"vops_per_org", 2}});
  auto got = effective(org);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 500);
  EXPECT_EQ(got.error().body.code, "ORG_LIMIT_OUT_OF_RANGE");
  EXPECT_EQ(got.error().body.message,
            "This organisation has a limit set to a value this service cannot run with, so "
            "nothing that depends on it can start. Ask Brevant to correct the organisation's "
            "limits.");
  EXPECT_EQ(got.error().body.details["org_id"], org.str());
  auto listed = got.error().body.details["limits"];
  // Both overrides are listed, including the in-range vops_per_org of 2, not just the one that
  // broke the range.
  ASSERT_EQ(listed.size(), 2u);
  std::map<std::string, std::int64_t> seen;
  // The order of the list is not asserted, so the entries are gathered into a map before
  // comparing.
  for (const auto& entry : listed) seen[entry["name"]] = entry["value"];
  EXPECT_EQ(seen,
            (std::map<std::string, std::int64_t>{{"vops_per_org", 2}, {"wall_clock_ms", 900000}}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::limits
