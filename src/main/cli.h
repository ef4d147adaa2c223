#pragma once
// The command line: options before the command word only, at most one command.
//
//   brevant-vops [--database-url URL] [--port N] [serve | migrate | identity public-jwk]
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace brevant_vops::cli {

enum class Command { none, serve, migrate, identity_public_jwk };

struct Cli {
  std::optional<std::string> database_url;  // --database-url, else DATABASE_URL
  std::uint16_t port = 4770;                // --port, else PORT, else 4770
  Command command = Command::none;

  // The parsed command line, or the exit status after the parser has printed what it had to
  // say: 0 after help (standard output), 2 for a refused command line (standard error).
  static std::expected<Cli, int> parse(int argc, const char* const* argv);
};

}  // namespace brevant_vops::cli
