/*
 * Reads environment variables in layers: raw bytes, then text that must be valid UTF-8, then a
 * required setting that must also be non-empty, each built on the one before.
 */
#include "config/env.h"

#include <cstdlib>

namespace brevant_vops::config {

std::optional<std::string> env_bytes(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const std::string& name) {
  auto value = env_bytes(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> required(const std::string& name) {
  auto value = env_text(name);
  // Unset, invalid UTF-8 and empty all give the same message.
  if (!value || value->empty()) return std::unexpected(name + " is required; see README.md");
  return *value;
}

}  // namespace brevant_vops::config
