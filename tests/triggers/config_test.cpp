// The trigger settings from the environment: defaults, the per-variable and group refusals, and
// the order that decides which refusal a start with several bad values reports.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "triggers/config.h"
#include "net/request.h"
#include "net/response.h"

namespace brevant_vops::triggers {
namespace {
namespace BV_FILE_SCOPE {

// Tests Config::from_env: the defaults, accepted values, the refusal message for each bad value,
// and which message wins when several values are bad. read_with clears every name in `variables`,
// sets only the given ones, reads, then clears them again, so no case sees another's settings; a
// variable left out of this list would not be cleared between cases. Two further tests cover
// expires, which adds the retention days to a time, and config_of, which takes the Config
// installed in a request head's extensions or falls back to defaults.
const std::vector<std::string> variables = {
    "VOPS_LIMIT_SCHEDULE_MIN_SECONDS", "VOPS_LIMIT_SCHEDULES_PER_VOP",
    "VOPS_LOG_RETENTION_DAYS",         "VOPS_INBOX_TOKEN_HEX",
    "VOPS_ENDPOINT_KEY",               "VOPS_LIMIT_REQUEST_RUNS_PER_DAY",
    "VOPS_LIMIT_REQUEST_FAILURE_RUNS_PER_MINUTE"};

std::expected<Config, std::string> read_with(const std::map<std::string, std::string>& env) {
  for (const auto& name : variables) ::unsetenv(name.c_str());
  // The overwrite flag 1 replaces any value that the earlier unset did not remove.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  auto config = Config::from_env();
  for (const auto& name : variables) ::unsetenv(name.c_str());
  return config;
}

TEST(TriggerConfigTest, DefaultsWithoutAnySetting) {
  auto config = read_with({});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->schedule_min_seconds, 900);
  EXPECT_EQ(config->schedules_per_vop, 10);
  EXPECT_EQ(config->request_runs_per_day, 1000);
  EXPECT_EQ(config->request_failure_runs_per_minute, 60);
  EXPECT_EQ(config->retention_days, 3);
  // lease_seconds is not among the variables read here, so only its default is checked.
  EXPECT_EQ(config->lease_seconds, 700);
  EXPECT_FALSE(config->inbox_token_hex);
  EXPECT_FALSE(config->endpoint_key);
}

TEST(TriggerConfigTest, AcceptedValues) {
  // "+60" shows that a leading plus is accepted; 36500 is the highest retention allowed; 512 hex
  // characters encode 256 bytes, the inbox token's upper bound.
  auto config = read_with({{"VOPS_LIMIT_SCHEDULE_MIN_SECONDS", "+60"},
                           {"VOPS_LOG_RETENTION_DAYS", "36500"},
                           {"VOPS_INBOX_TOKEN_HEX", std::string(512, 'A')},
                           {"VOPS_ENDPOINT_KEY", "00ff" + std::string(60, 'E')}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->schedule_min_seconds, 60);
  EXPECT_EQ(config->retention_days, 36500);
  EXPECT_EQ(config->inbox_token_hex, std::string(512, 'A'));
  ASSERT_TRUE(config->endpoint_key);
  // The 64 characters decode to 32 bytes: "00ff" gives the first two and the upper-case E's give
  // 0xee, so hex case does not matter.
  EXPECT_EQ((*config->endpoint_key)[0], 0x00);
  EXPECT_EQ((*config->endpoint_key)[1], 0xff);
  EXPECT_EQ((*config->endpoint_key)[31], 0xee);

  // An empty key counts as unset rather than as an invalid key.
  EXPECT_TRUE(read_with({{"VOPS_ENDPOINT_KEY", ""}})->endpoint_key == std::nullopt);
  // 64 characters, 32 bytes, is the inbox token's lower bound.
  EXPECT_TRUE(read_with({{"VOPS_INBOX_TOKEN_HEX", std::string(64, 'a')}}));
}

TEST(TriggerConfigTest, Refusals) {
  const std::string group = "Trigger limits must be positive and retention at most 36500 days";
  const std::string inbox = "VOPS_INBOX_TOKEN_HEX must encode between 32 and 256 bytes";
  const std::string endpoint = "VOPS_ENDPOINT_KEY must be 64 hexadecimal characters";
  std::string not_hex(64, 'a');
  not_hex.back() = 'g';
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Values that parse but are out of range (0, -5, 36501) get the shared group message, while
  // values that fail to parse (leading space, unit suffix, empty, lone plus, too large) name their
  // variable. Inbox tokens of 62 characters (31 bytes), 514 characters (257 bytes) or odd length
  // are refused. In the last three cases, a parse error beats a bad endpoint key, the group check
  // beats a bad inbox token, and a bad endpoint key beats a request limit that does not parse.
  const std::vector<Case> cases = {
      {{{"VOPS_LIMIT_SCHEDULES_PER_VOP", "0"}}, group},
      {{{"VOPS_LIMIT_SCHEDULES_PER_VOP", "-5"}}, group},
      {{{"VOPS_LIMIT_SCHEDULE_MIN_SECONDS", " 900"}}, "VOPS_LIMIT_SCHEDULE_MIN_SECONDS must be a positive integer"},
      {{{"VOPS_LIMIT_SCHEDULE_MIN_SECONDS", "15m"}}, "VOPS_LIMIT_SCHEDULE_MIN_SECONDS must be a positive integer"},
      {{{"VOPS_LIMIT_REQUEST_RUNS_PER_DAY", ""}}, "VOPS_LIMIT_REQUEST_RUNS_PER_DAY must be a positive integer"},
      {{{"VOPS_LIMIT_REQUEST_FAILURE_RUNS_PER_MINUTE", "+"}},
       "VOPS_LIMIT_REQUEST_FAILURE_RUNS_PER_MINUTE must be a positive integer"},
      {{{"VOPS_LIMIT_SCHEDULES_PER_VOP", "9223372036854775808"}},
       "VOPS_LIMIT_SCHEDULES_PER_VOP must be a positive integer"},
      {{{"VOPS_LOG_RETENTION_DAYS", "36501"}}, group},
      {{{"VOPS_LOG_RETENTION_DAYS", "0"}}, group},
      {{{"VOPS_LOG_RETENTION_DAYS", "4294967296"}}, "VOPS_LOG_RETENTION_DAYS must be a positive integer"},
      {{{"VOPS_ENDPOINT_KEY", std::string(63, 'a')}}, endpoint},
      {{{"VOPS_ENDPOINT_KEY", std::string(65, 'a')}}, endpoint},
      {{{"VOPS_ENDPOINT_KEY", not_hex}}, endpoint},
      {{{"VOPS_INBOX_TOKEN_HEX", ""}}, inbox},
      {{{"VOPS_INBOX_TOKEN_HEX", std::string(62, 'a')}}, inbox},
      {{{"VOPS_INBOX_TOKEN_HEX", std::string(65, 'a')}}, inbox},
      {{{"VOPS_INBOX_TOKEN_HEX", std::string(514, 'a')}}, inbox},
      // The order of the checks decides which of several faults is reported.
      {{{"VOPS_LIMIT_SCHEDULE_MIN_SECONDS", "x"}, {"VOPS_ENDPOINT_KEY", "x"}},
       "VOPS_LIMIT_SCHEDULE_MIN_SECONDS must be a positive integer"},
      {{{"VOPS_LIMIT_SCHEDULES_PER_VOP", "0"}, {"VOPS_INBOX_TOKEN_HEX", "x"}}, group},
      {{{"VOPS_ENDPOINT_KEY", "x"}, {"VOPS_LIMIT_REQUEST_RUNS_PER_DAY", "x"}}, endpoint},
  };
  for (const auto& c : cases) {
    auto config = read_with(c.env);
    // Only the first variable of a case is printed on failure.
    ASSERT_FALSE(config) << c.env.begin()->first << "=" << c.env.begin()->second;
    EXPECT_EQ(config.error(), c.message) << c.env.begin()->first << "=" << c.env.begin()->second;
  }
}

TEST(TriggerConfigTest, ExpiryAddsRetentionInWholeDays) {
  Config config;
  auto at = model::parse_time("2026-03-01T10:00:00Z");
  ASSERT_TRUE(at);
  // A default Config keeps receipts for 3 days, so ten o'clock on the 1st expires at ten o'clock
  // on the 4th.
  EXPECT_EQ(model::format_time(config.expires(*at)), "2026-03-04T10:00:00Z");
}

TEST(TriggerConfigTest, ConfigOfPrefersTheInstalledSettings) {
  net::Head bare;
  auto defaults = config_of(bare);
  EXPECT_EQ(defaults->schedule_min_seconds, 900);
  EXPECT_FALSE(defaults->inbox_token_hex);

  Config installed;
  installed.schedules_per_vop = 3;
  auto shared = std::make_shared<const Config>(installed);
  net::Head routed;
  routed.extensions.insert<Config>(shared);
  // With a Config installed, the very same shared object is returned, not a copy.
  EXPECT_EQ(config_of(routed), shared);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::triggers
