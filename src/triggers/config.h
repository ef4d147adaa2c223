#pragma once
// The trigger engine's settings, read once at start-up and then shared, unchanged, by the
// engine and (as a request extension) by every request.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "model/time.h"
#include "net/request.h"

namespace brevant_vops::triggers {

struct Config {
  // The e-mail worker's service token as the hex text it was given; the decoded bytes are not
  // kept.
  std::optional<std::string> inbox_token_hex;
  std::int64_t schedule_min_seconds = 900;
  std::int64_t schedules_per_vop = 10;
  // Fixed; no setting changes it.
  std::int64_t lease_seconds = 700;
  std::int64_t request_runs_per_day = 1000;
  std::int64_t request_failure_runs_per_minute = 60;
  // The service key endpoint secrets are derived from (VOPS_ENDPOINT_KEY), when set.
  std::optional<std::array<std::uint8_t, 32>> endpoint_key;
  std::int32_t retention_days = 3;

  // The first failed check's message; a start-up error, not an ApiError.
  static std::expected<Config, std::string> from_env();
  // One integer setting: the default text when unset or not UTF-8, then a signed 64-bit
  // decimal; "<NAME> must be a positive integer" when it does not parse.
  static std::expected<std::int64_t, std::string> number(const std::string& name,
                                                         const std::string& default_text);

  // `at` plus retention_days whole days: when receipts and inbound mail expire.
  model::Time expires(model::Time at) const;
};

// The settings installed on the request by the router, or the built-in defaults (with neither
// inbox token nor endpoint key) for a request that carries none.
std::shared_ptr<const Config> config_of(const net::Head& head);

}  // namespace brevant_vops::triggers
