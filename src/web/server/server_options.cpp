/*
 * Reads the three connection timeouts from the environment into ServerOptions, each as whole
 * seconds from 1 to 86400; an unset variable keeps its default, and the first invalid one ends the
 * read with a message naming it.
 */
#include <charconv>

#include "config/env.h"
#include "web/server/server.h"

namespace brevant_vops::web {

namespace {

constexpr long max_seconds = 86400;

// Unset keeps `current`; otherwise plain decimal digits from 1 to 86400.
std::expected<std::chrono::milliseconds, std::string> seconds_setting(
    const std::string& name, std::chrono::milliseconds current) {
  auto text = config::env_bytes(name);
  if (!text) return current;
  long value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // A leading sign is refused even though from_chars would parse "-5" into a long.
  const bool digits_only = !text->empty() && (*text)[0] != '-' && (*text)[0] != '+';
  // The end check refuses trailing text: "30s" parses as 30 but stops before 's', so it fails.
  if (!digits_only || ec != std::errc() || end != text->data() + text->size() || value < 1 ||
      value > max_seconds)
    return std::unexpected(name + " must be a whole number of seconds from 1 to 86400");
  // Converts to milliseconds: "30" becomes 30000 ms.
  return std::chrono::seconds(value);
}

}  // namespace

std::expected<ServerOptions, std::string> ServerOptions::from_env() {
  ServerOptions options;
  auto idle = seconds_setting("VOPS_HTTP_IDLE_TIMEOUT_SECONDS", options.idle_timeout);
  if (!idle) return std::unexpected(idle.error());
  auto header = seconds_setting("VOPS_HTTP_HEADER_TIMEOUT_SECONDS", options.header_timeout);
  if (!header) return std::unexpected(header.error());
  auto body = seconds_setting("VOPS_HTTP_BODY_TIMEOUT_SECONDS", options.body_timeout);
  if (!body) return std::unexpected(body.error());
  options.idle_timeout = *idle;
  options.header_timeout = *header;
  options.body_timeout = *body;
  return options;
}

}  // namespace brevant_vops::web
