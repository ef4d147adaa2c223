/*
 * Builds the trigger settings from environment variables at start-up and stops at the first bad
 * value, with a message that names it. Integer limits come from Config::number with built-in
 * default texts, are checked for range together, and are then copied into the Config. The endpoint
 * key and the inbox token are hex texts checked through hex_decode. config_of hands each request
 * the installed Config, or else the defaults.
 */
#include "triggers/config.h"

#include <charconv>
#include <limits>

#include "model/decimal.h"
#include "model/hex.h"
#include "config/env.h"
#include "net/request.h"

namespace brevant_vops::triggers {

namespace {

// Two hex digits make one byte, high digit first: "1f" gives 1*16+15 = 31. An odd length or any
// non-hex character yields nullopt.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = model::hex_digit(text[i]);
    int lo = model::hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::expected<std::int64_t, std::string> Config::number(const std::string& name,
                                                        const std::string& default_text) {
  std::string text = config::env_text(name).value_or(default_text);
  auto value = model::parse_decimal<std::int64_t>(text);
  // The sign is not judged here; from_env refuses values below 1 afterwards.
  if (!value) return std::unexpected(name + " must be a positive integer");
  return *value;
}

std::expected<Config, std::string> Config::from_env() {
  Config config;
  auto schedule_min = number("VOPS_LIMIT_SCHEDULE_MIN_SECONDS", "900");
  if (!schedule_min) return std::unexpected(schedule_min.error());
  auto schedules = number("VOPS_LIMIT_SCHEDULES_PER_VOP", "10");
  if (!schedules) return std::unexpected(schedules.error());
  // Retention is read directly as a 32-bit integer, not through number, so its message is written
  // out here.
  auto retention = model::parse_decimal<std::int32_t>(config::env_text("VOPS_LOG_RETENTION_DAYS").value_or("3"));
  if (!retention) return std::unexpected("VOPS_LOG_RETENTION_DAYS must be a positive integer");
  auto inbox = config::env_text("VOPS_INBOX_TOKEN_HEX");
  auto endpoint = config::env_text("VOPS_ENDPOINT_KEY");
  // An empty value counts as unset; any other value must be exactly 64 hex characters, which
  // decode to the 32 key bytes.
  if (endpoint && !endpoint->empty()) {
    auto bytes = endpoint->size() == 64 ? hex_decode(*endpoint) : std::nullopt;
    if (!bytes) return std::unexpected("VOPS_ENDPOINT_KEY must be 64 hexadecimal characters");
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    config.endpoint_key = key;
  }
  auto runs = number("VOPS_LIMIT_REQUEST_RUNS_PER_DAY", "1000");
  if (!runs) return std::unexpected(runs.error());
  auto failures = number("VOPS_LIMIT_REQUEST_FAILURE_RUNS_PER_MINUTE", "60");
  if (!failures) return std::unexpected(failures.error());

  // A limit of 0 or below, or a retention outside 1 to 36500 days, stops start-up here.
  if (*schedule_min < 1 || *schedules < 1 || *runs < 1 || *failures < 1 || *retention < 1 ||
      *retention > 36500)
    return std::unexpected("Trigger limits must be positive and retention at most 36500 days");
  if (inbox) {
    // The token needs at most 512 hex characters and at least 32 decoded bytes, so an empty token
    // fails. Only the text is kept.
    auto bytes = inbox->size() <= 512 ? hex_decode(*inbox) : std::nullopt;
    if (!bytes || bytes->size() < 32)
      return std::unexpected("VOPS_INBOX_TOKEN_HEX must encode between 32 and 256 bytes");
  }

  config.inbox_token_hex = std::move(inbox);
  config.schedule_min_seconds = *schedule_min;
  config.schedules_per_vop = *schedules;
  config.retention_days = *retention;
  config.request_runs_per_day = *runs;
  config.request_failure_runs_per_minute = *failures;
  config.lease_seconds = 700;
  return config;
}

model::Time Config::expires(model::Time at) const {
  // Widened to 64 bits before multiplying: the default of 3 days adds 259200 seconds.
  return at + std::chrono::seconds(std::int64_t{retention_days} * 86400);
}

std::shared_ptr<const Config> config_of(const net::Head& head) {
  if (auto installed = head.extensions.get<Config>()) return installed;
  return std::make_shared<const Config>();
}

}  // namespace brevant_vops::triggers
