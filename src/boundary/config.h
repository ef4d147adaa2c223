#pragma once
// The boundary settings, read once at start-up when the supervisor-backed runtime is chosen.
// Only the supervisor key is used by the service itself (it derives every organisation's bearer
// token); the rest travels to the provisioning driver unchanged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant_vops::boundary {

// The import host when VOPS_IMPORT_HOST is unset: the service's own public host name in the
// deployment (the control host's default).
inline constexpr std::string_view default_import_host = "vops.brevant.com";

struct BoundaryConfig {
  // At least 32 bytes. Never logged or shown.
  std::vector<std::uint8_t> supervisor_key;
  std::string assets;
  std::string binaries;
  std::string image;
  std::string storage = "default";
  std::string prefix = "vops-org-";
  std::string import_host = std::string(default_import_host);
  std::optional<std::string> proof_controller;

  // The settings, or the message that stops start-up: "<NAME> is required", the hex decoder's
  // message, or "VOPS_SUPERVISOR_KEY requires at least 32 random bytes in hex".
  static std::expected<BoundaryConfig, std::string> from_env();
};

// Hex text in either letter case, two digits a byte; else the decoder's message.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

}  // namespace brevant_vops::boundary
