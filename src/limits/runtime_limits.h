#pragma once
// The per-organisation bounds of what vops may do. The service defaults come from the
// environment (read only when the supervisor-backed runtime is chosen); an organisation may lay
// overrides over them, one `org_limits` row per field. Every refusal of a limit carries the
// details `limit`, `current`, `maximum` and `action`; rate limits add `window`.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::db {
class Pool;
class Queryable;
}  // namespace brevant_vops::db

namespace brevant_vops::limits {

struct RuntimeLimits {
  std::int64_t vops_per_org = 50;
  std::uint64_t wall_clock_ms = 60'000;
  std::uint64_t log_lines_per_run = 0;
  std::uint64_t log_lines_per_day = 100'000;
  std::uint64_t log_ring_lines = 0;
  std::int32_t log_retention_days = 3;
  std::int64_t inbox_messages_per_hour = 60;
  std::int64_t endpoint_requests_per_minute = 120;

  // The field names in declared order: also the only names `org_limits` may use.
  static constexpr std::array<std::string_view, 8> names = {"vops_per_org",
                                                            "wall_clock_ms",
                                                            "log_lines_per_run",
                                                            "log_lines_per_day",
                                                            "log_ring_lines",
                                                            "log_retention_days",
                                                            "inbox_messages_per_hour",
                                                            "endpoint_requests_per_minute"};

  // The service defaults, or the message that stops start-up.
  static std::expected<RuntimeLimits, std::string> from_env();
  // Every field within its supported range, else `message`.
  static std::expected<void, std::string> validate(const RuntimeLimits& limits,
                                                   std::string_view message);

  // The organisation's limits: `service` with each of its `org_limits` rows laid over it, then
  // checked. 500 ORG_LIMIT_UNKNOWN / ORG_LIMIT_OUT_OF_RANGE, or the shared database mapping.
  // Reads one statement on a pooled connection of its own.
  static boost::asio::awaitable<Result<RuntimeLimits>> effective(RuntimeLimits service,
                                                                 db::Pool pool, model::Uuid org_id);
  // The same read on a connection the caller already holds (an open transaction), so a caller
  // inside a transaction never waits for a second pooled connection.
  static boost::asio::awaitable<Result<RuntimeLimits>> effective(RuntimeLimits service,
                                                                 db::Queryable& on,
                                                                 model::Uuid org_id);

  // One override by its exact name.
  static Result<void> apply(RuntimeLimits& limits, std::string_view name, std::int64_t value);

  // Admits while `current` live vops are fewer than `vops_per_org`; else 429 VOPS_PER_ORG_LIMIT.
  static Result<void> admit(const RuntimeLimits& limits, std::int64_t current);
  // 429 INBOX_RATE_LIMIT, always.
  static ApiError inbox_rate_refusal(const RuntimeLimits& limits, std::int64_t current);
  // 429 ENDPOINT_RATE_LIMIT with the delay (held between 1 and 60) as retry-after, always.
  static ApiError endpoint_rate_refusal(const RuntimeLimits& limits, std::int64_t current,
                                        std::int64_t seconds);

  bool operator==(const RuntimeLimits&) const = default;
};

// An object of the eight fields, keys in ascending order.
void to_json(nlohmann::json& j, const RuntimeLimits& limits);

}  // namespace brevant_vops::limits
