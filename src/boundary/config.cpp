/*
 * Reads the boundary settings from the environment once and stops at the first problem with a
 * single message. The supervisor key must be present, valid hex and at least 32 bytes after
 * decoding. The three runtime names are then required in a fixed order. The remaining settings are
 * optional overrides of the defaults in `BoundaryConfig`.
 */
#include "boundary/config.h"

#include <fmt/format.h>

#include "config/env.h"
#include "model/hex.h"

namespace brevant_vops::boundary {

namespace {

// Unset, empty and non-UTF-8 values all count as missing.
std::expected<std::string, std::string> required(const std::string& name) {
  auto value = config::env_text(name);
  if (!value || value->empty()) return std::unexpected(name + " is required");
  return *value;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  // Characters are checked before length, so "zz1" reports position 0 and not an odd count. For
  // example, "0aFF" decodes to {0x0A, 0xFF}. Empty text decodes to no bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (model::hex_digit(text[i]) < 0)
      return std::unexpected(fmt::format("Invalid character at position {} in hex text", i));
  }
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits in hex text"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(model::hex_digit(text[i]) * 16 + model::hex_digit(text[i + 1])));
  return out;
}

std::expected<BoundaryConfig, std::string> BoundaryConfig::from_env() {
  BoundaryConfig config;
  auto key_text = required("VOPS_SUPERVISOR_KEY");
  if (!key_text) return std::unexpected(key_text.error());
  auto key = decode_hex(*key_text);
  if (!key) return std::unexpected(key.error());
  // The key is measured in decoded bytes: 64 hex digits give 32 bytes and pass, while 62 digits
  // give 31 and are refused.
  if (key->size() < 32)
    return std::unexpected(std::string("VOPS_SUPERVISOR_KEY requires at least 32 random bytes in hex"));
  config.supervisor_key = std::move(*key);

  // Pointers to members let one loop fill three fields; the list order decides which missing name
  // is reported first.
  for (auto [name, field] : {std::pair{"VOPS_RUNTIME_ASSETS", &BoundaryConfig::assets},
                             std::pair{"VOPS_RUNTIME_BINARIES", &BoundaryConfig::binaries},
                             std::pair{"VOPS_RUNTIME_IMAGE", &BoundaryConfig::image}}) {
    auto value = required(name);
    if (!value) return std::unexpected(value.error());
    config.*field = std::move(*value);
  }
  // Set to the empty text, these stay empty: only an unset (or non-UTF-8) value takes the
  // default.
  if (auto v = config::env_text("VOPS_RUNTIME_STORAGE")) config.storage = std::move(*v);
  if (auto v = config::env_text("VOPS_CONTAINER_PREFIX")) config.prefix = std::move(*v);
  if (auto v = config::env_text("VOPS_IMPORT_HOST")) config.import_host = std::move(*v);
  // Kept as optional, so an unset value stays distinct from one set to the empty text.
  config.proof_controller = config::env_text("VOPS_PROOF_CONTROLLER");
  return config;
}

}  // namespace brevant_vops::boundary
