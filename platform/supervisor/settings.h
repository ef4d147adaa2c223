#pragma once
// The supervisor's settings, from its environment (the driver sets them; nothing else is
// inherited). The supervisor keeps only the SHA-256 digest of its bearer token: the driver
// hands it the digest, so neither the process environment nor the driver's state file holds
// the token itself, and a supervisor can be started again on its port without it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "model/uuid.h"

namespace brevant_vops::supervisor {

struct Settings {
  model::Uuid org_id;
  // SHA-256 of the bearer token: VOPS_SUPERVISOR_TOKEN_SHA256 (hex), or computed from
  // VOPS_SUPERVISOR_TOKEN.
  std::string token_digest;
  std::filesystem::path state;          // VOPS_SUPERVISOR_STATE: stages and the Deno cache
  std::string deno;                     // VOPS_SUPERVISOR_DENO: the Deno binary
  std::filesystem::path bootstrap;      // VOPS_SUPERVISOR_ASSETS + "/deno/bootstrap.ts"
  std::string import_host;              // VOPS_SUPERVISOR_IMPORT_HOST, e.g. "localhost:4770"
  std::string service_url;              // VOPS_SUPERVISOR_SERVICE_URL, e.g. "http://localhost:4770"
  std::chrono::milliseconds wall_clock{60000};   // VOPS_SUPERVISOR_WALL_CLOCK_MS
  // VOPS_SUPERVISOR_VISIT_TIMEOUT_MS: how long a visit waits for the vop's answer before it is
  // abandoned with 504 RUN_WALL_CLOCK_LIMIT; default max(wall_clock, 45 s).
  std::chrono::milliseconds visit_timeout{60000};
  std::chrono::seconds idle{300};                // VOPS_SUPERVISOR_IDLE_SECONDS
  std::size_t max_processes = 16;                // VOPS_SUPERVISOR_MAX_PROCESSES
  std::chrono::milliseconds start_timeout{30000};  // VOPS_SUPERVISOR_START_TIMEOUT_MS
  std::uint16_t port = 0;                        // VOPS_SUPERVISOR_PORT (0: the system chooses)
  // VOPS_SUPERVISOR_THREADS: event loops, one thread each; default half the CPUs this process
  // may run on (its affinity mask), at least 2 and at most 64.
  int threads = 2;
  // Loopback ports of the installation (PostgreSQL, the stand-ins) that vop code must not
  // reach: VOPS_SUPERVISOR_PRIVATE_PORTS, comma-separated. The supervisor adds its own.
  std::vector<std::uint16_t> private_ports;
  // The system user vop code runs as when the supervisor runs as root:
  // VOPS_SUPERVISOR_VOP_USER, default "brevant-vop".
  std::string vop_user_name = "brevant-vop";

  // Filled in at start-up, not read from the environment.
  struct VopUser {
    uid_t uid;
    gid_t gid;
  };
  std::optional<VopUser> vop_user;   // set when the supervisor switches users for vop code
  std::filesystem::path vop_area;    // the only folder vop processes can reach (vop_area.h)

  static std::expected<Settings, std::string> from_env();
};

// The CPUs this process may run on (its affinity mask, so a `taskset` counts), at least 1.
int usable_cpus();

// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// The same into `out`, with no allocation (for every call's bearer token); false when the
// digest could not be computed.
bool sha256_into(std::string_view data, std::array<unsigned char, 32>& out);

}  // namespace brevant_vops::supervisor
