/*
 * Reads the service's default limits from environment variables at start-up, lays an
 * organisation's org_limits rows over them, checks every field's range, and builds the 429 and 500
 * refusals that quote those limits. from_env reads each variable in turn and stops at the first
 * failure, then validates the whole set. effective queries the rows, applies them one by one
 * through apply, and validates only once all of them are laid. The refusal builders put the limit
 * and the count into both the message and the details.
 */
#include "limits/runtime_limits.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "model/decimal.h"
#include "model/text.h"

namespace brevant_vops::limits {

namespace {

constexpr std::string_view SELECT_OVERRIDES = "SELECT name,value FROM org_limits WHERE org_id=$1";

constexpr std::string_view out_of_range_message =
    "This organisation has a limit set to a value this service cannot run with, so nothing that "
    "depends on it can start. Ask Brevant to correct the organisation's limits.";

// The variable's text, or nothing when it is unset or not UTF-8.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  // A value that char_count rejects is handled as if unset, so the fallback then applies.
  if (!model::text::char_count(text)) return std::nullopt;
  return text;
}

template <class T>
std::expected<T, std::string> read(const char* name, std::optional<std::string_view> fallback) {
  auto text = variable(name);
  // An unset variable takes the fallback text, which is parsed like any set value. With no
  // fallback, an unset variable is a start-up error.
  if (!text) {
    if (!fallback) return std::unexpected(fmt::format("{} is required (VOPS-2C-D3)", name));
    text = std::string(*fallback);
  }
  auto value = model::parse_decimal<T>(*text);
  // Any text that parse_decimal rejects for T gets this one message, whatever the cause.
  if (!value) return std::unexpected(fmt::format("{} must be a positive integer", name));
  return *value;
}

ApiError out_of_range(nlohmann::json details) {
  return ApiError(500, "ORG_LIMIT_OUT_OF_RANGE", out_of_range_message).details(std::move(details));
}

}  // namespace

std::expected<RuntimeLimits, std::string> RuntimeLimits::from_env() {
  RuntimeLimits out;
  auto vops = read<std::int64_t>("VOPS_LIMIT_VOPS_PER_ORG", "50");
  if (!vops) return std::unexpected(vops.error());
  out.vops_per_org = *vops;
  auto seconds = read<std::uint64_t>("VOPS_LIMIT_RUN_SECONDS", "60");
  if (!seconds) return std::unexpected(seconds.error());
  // Checked before multiplying so the milliseconds cannot wrap; validate then caps them at 600000,
  // that is 600 seconds. For example, 60 gives 60000.
  if (*seconds > std::numeric_limits<std::uint64_t>::max() / 1000)
    return std::unexpected(std::string("VOPS_LIMIT_RUN_SECONDS is too large"));
  out.wall_clock_ms = *seconds * 1000;
  // Has no fallback, like VOPS_LOG_RING_LINES below, so start-up fails when it is unset. The other
  // variables' fallbacks match the struct's member initialisers.
  auto per_run = read<std::uint64_t>("VOPS_LIMIT_LOG_LINES_PER_RUN", std::nullopt);
  if (!per_run) return std::unexpected(per_run.error());
  out.log_lines_per_run = *per_run;
  auto per_day = read<std::uint64_t>("VOPS_LIMIT_LOG_LINES_PER_DAY", "100000");
  if (!per_day) return std::unexpected(per_day.error());
  out.log_lines_per_day = *per_day;
  auto ring = read<std::uint64_t>("VOPS_LOG_RING_LINES", std::nullopt);
  if (!ring) return std::unexpected(ring.error());
  out.log_ring_lines = *ring;
  auto retention = read<std::int32_t>("VOPS_LOG_RETENTION_DAYS", "3");
  if (!retention) return std::unexpected(retention.error());
  out.log_retention_days = *retention;
  auto inbox = read<std::int64_t>("VOPS_LIMIT_INBOX_MESSAGES_PER_HOUR", "60");
  if (!inbox) return std::unexpected(inbox.error());
  out.inbox_messages_per_hour = *inbox;
  auto endpoint = read<std::int64_t>("VOPS_LIMIT_ENDPOINT_REQUESTS_PER_MINUTE", "120");
  if (!endpoint) return std::unexpected(endpoint.error());
  out.endpoint_requests_per_minute = *endpoint;
  // Range checks run on the whole set only after every variable has parsed, so a parse failure is
  // reported before any range failure.
  if (auto checked = validate(out, "Runtime limits are outside their supported ranges"); !checked)
    return std::unexpected(checked.error());
  return out;
}

std::expected<void, std::string> RuntimeLimits::validate(const RuntimeLimits& l,
                                                         std::string_view message) {
  // The ring needs at least two lines while every other count needs at least one. wall_clock_ms is
  // the only field with an upper bound.
  const bool ok = l.vops_per_org >= 1 && l.wall_clock_ms >= 1 && l.wall_clock_ms <= 600'000 &&
                  l.log_lines_per_run >= 1 && l.log_lines_per_day >= 1 && l.log_ring_lines >= 2 &&
                  l.log_retention_days >= 1 && l.inbox_messages_per_hour >= 1 &&
                  l.endpoint_requests_per_minute >= 1;
  if (!ok) return std::unexpected(std::string(message));
  return {};
}

boost::asio::awaitable<Result<RuntimeLimits>> RuntimeLimits::effective(RuntimeLimits service,
                                                                       db::Pool pool,
                                                                       model::Uuid org_id) {
  // Passes the pool as a db::Queryable so that the other overload holds the whole logic.
  co_return co_await effective(std::move(service), static_cast<db::Queryable&>(pool), org_id);
}

boost::asio::awaitable<Result<RuntimeLimits>> RuntimeLimits::effective(RuntimeLimits service,
                                                                       db::Queryable& on,
                                                                       model::Uuid org_id) {
  BV_CO_TRY(auto rows, co_await on.query(SELECT_OVERRIDES, org_id));
  struct Override {
    std::string name;
    std::int64_t value;
  };
  // A failure while reading a row is returned through BV_CO_TRY before any override is applied.
  BV_CO_TRY(auto overrides, rows.map([](const db::Row& r) {
    return Override{r.get<std::string>("name"), r.get<std::int64_t>("value")};
  }));
  RuntimeLimits out = service;
  // Rows are applied in the order returned, and the first unknown name or negative unsigned value
  // ends the read. A name appearing twice would leave the later row's value.
  for (const auto& o : overrides) BV_CO_TRY_VOID(apply(out, o.name, o.value));
  // The message is discarded. On failure the details list every override row of the organisation,
  // not just the one out of range, because validate does not say which field failed.
  if (!validate(out, "")) {
    auto listed = nlohmann::json::array();
    for (const auto& o : overrides) listed.push_back({{"name", o.name}, {"value", o.value}});
    co_return std::unexpected(out_of_range({{"limits", listed}, {"org_id", org_id.str()}}));
  }
  co_return out;
}

Result<void> RuntimeLimits::apply(RuntimeLimits& limits, std::string_view name,
                                  std::int64_t value) {
  // A negative value is refused here because the cast would wrap it to a huge unsigned number, for
  // example -1 to 18446744073709551615, which validate's lower bounds would accept.
  auto unsigned_field = [&](std::uint64_t& field) -> Result<void> {
    if (value < 0)
      return std::unexpected(out_of_range({{"limit", std::string(name)}, {"value", value}}));
    field = static_cast<std::uint64_t>(value);
    return ok();
  };
  if (name == "vops_per_org") {
    // Signed fields take the value unchanged; a zero or negative one is refused later by validate
    // in effective.
    limits.vops_per_org = value;
  } else if (name == "wall_clock_ms") {
    return unsigned_field(limits.wall_clock_ms);
  } else if (name == "log_lines_per_run") {
    return unsigned_field(limits.log_lines_per_run);
  } else if (name == "log_lines_per_day") {
    return unsigned_field(limits.log_lines_per_day);
  } else if (name == "log_ring_lines") {
    return unsigned_field(limits.log_ring_lines);
  } else if (name == "log_retention_days") {
    // A huge positive override means "keep for ever" and is held at the largest value; a huge
    // negative one must stay negative, so the range check still refuses it.
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    limits.log_retention_days = value > hi   ? hi
                                : value < lo ? lo
                                             : static_cast<std::int32_t>(value);
  } else if (name == "inbox_messages_per_hour") {
    limits.inbox_messages_per_hour = value;
  } else if (name == "endpoint_requests_per_minute") {
    limits.endpoint_requests_per_minute = value;
  } else {
    // Lists every accepted name from names, so the details show the names the stored one could
    // have been.
    auto known = nlohmann::json::array();
    for (auto n : names) known.push_back(std::string(n));
    return std::unexpected(
        ApiError(500, "ORG_LIMIT_UNKNOWN",
                 "This organisation has a limit stored under a name this service does not read, "
                 "so it is having no effect. Ask Brevant to remove it.")
            .details({{"known", known}, {"name", std::string(name)}}));
  }
  return ok();
}

Result<void> RuntimeLimits::admit(const RuntimeLimits& limits, std::int64_t current) {
  // For example, with the default of 50, a count of 49 is admitted and 50 is refused.
  if (current < limits.vops_per_org) return ok();
  return std::unexpected(
      ApiError(429, "VOPS_PER_ORG_LIMIT",
               fmt::format("This organisation already has {} vops: the limit is {} — delete one "
                           "you no longer use, or ask Brevant to raise the limit for this "
                           "organisation.",
                           current, limits.vops_per_org))
          .details({{"action", "Delete a vop or ask Brevant to raise this organisation's limit."},
                    {"current", current},
                    {"limit", "vops per org"},
                    {"maximum", limits.vops_per_org}}));
}

ApiError RuntimeLimits::inbox_rate_refusal(const RuntimeLimits& limits, std::int64_t current) {
  return ApiError(429, "INBOX_RATE_LIMIT",
                  fmt::format("This vop has already had {} emails this hour: the limit is {} an "
                              "hour — the sender should try again later, or ask Brevant to raise "
                              "the limit for this organisation.",
                              current, limits.inbox_messages_per_hour))
      .details({{"action",
                 "Wait for the hour to pass and send it again, or ask Brevant to raise the limit "
                 "for this organisation."},
                {"current", current},
                {"limit", "emails to one vop in an hour"},
                {"maximum", limits.inbox_messages_per_hour},
                {"window", "1 hour"}});
}

ApiError RuntimeLimits::endpoint_rate_refusal(const RuntimeLimits& limits, std::int64_t current,
                                              std::int64_t seconds) {
  // For example, 0 seconds becomes 1 and 90 becomes 60. The same delay goes into the message, the
  // details and the retry-after.
  const std::int64_t delay = std::clamp<std::int64_t>(seconds, 1, 60);
  return ApiError(429, "ENDPOINT_RATE_LIMIT",
                  fmt::format("This vop has already served {} requests to its endpoint this "
                              "minute: the limit is {} a minute — send this one again in {} "
                              "seconds, or ask Brevant to raise the limit for this organisation.",
                              current, limits.endpoint_requests_per_minute, delay))
      .details({{"action",
                 "Send it again after the seconds given, or ask Brevant to raise the limit for "
                 "this organisation."},
                {"current", current},
                {"limit", "requests one vop serves through its endpoint in a minute"},
                {"maximum", limits.endpoint_requests_per_minute},
                {"retry_after_seconds", delay},
                {"window", "1 minute"}})
      .with_retry_after(delay);
}

// nlohmann::json objects are ordered by key, so the output is sorted regardless of the order
// written here.
void to_json(nlohmann::json& j, const RuntimeLimits& l) {
  j = {{"endpoint_requests_per_minute", l.endpoint_requests_per_minute},
       {"inbox_messages_per_hour", l.inbox_messages_per_hour},
       {"log_lines_per_day", l.log_lines_per_day},
       {"log_lines_per_run", l.log_lines_per_run},
       {"log_retention_days", l.log_retention_days},
       {"log_ring_lines", l.log_ring_lines},
       {"vops_per_org", l.vops_per_org},
       {"wall_clock_ms", l.wall_clock_ms}};
}

}  // namespace brevant_vops::limits
