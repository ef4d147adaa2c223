/*
 * Reads the supervisor's settings from environment variables into a Settings value, and provides
 * the SHA-256 helpers used for its bearer token. Settings::from_env checks the variables in a
 * fixed order and returns the first problem as a message, so start-up fails on one clear error.
 * number() gives every numeric variable the same parsing, default and range rules. The token is
 * kept only as a raw 32-byte digest, either decoded from hex or hashed here, and sha256_into
 * reuses one digest context per thread, so checking a request's token allocates nothing.
 */
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <sched.h>

#include <openssl/evp.h>

namespace brevant_vops::supervisor {

namespace {

// An unset variable and one set to the empty string are treated alike, so an empty assignment
// falls back to the default just as leaving the variable out does.
std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The whole text must be digits. from_chars stops at the first non-digit, so "60s" leaves end
// short of the text and is refused, as are a leading sign or space. The fallback is returned as it
// is, without the range check.
std::expected<std::uint64_t, std::string> number(const char* name, std::uint64_t fallback,
                                                 std::uint64_t low, std::uint64_t high) {
  auto text = var(name);
  if (!text) return fallback;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < low || value > high)
    return std::unexpected(std::string(name) + " must be a whole number from " +
                           std::to_string(low) + " to " + std::to_string(high));
  return value;
}

}  // namespace

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity mask cannot be read the count is 1, and CPU_COUNT is also floored at 1, so
  // callers can halve or divide the result without a zero case.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() costs more than hashing a token.
const EVP_MD* sha256_method() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at the same time. If the fetch returns null, every call falls back to EVP_sha256().
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method ? method : EVP_sha256();
}

}  // namespace

bool sha256_into(std::string_view data, std::array<unsigned char, 32>& out) {
  // One context per thread, reset for each digest rather than allocated for it.
  struct ContextOwner {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~ContextOwner() { EVP_MD_CTX_free(context); }
  };
  thread_local ContextOwner owner;
  unsigned int len = 0;
  EVP_MD_CTX* context = owner.context;
  // Init_ex2 resets the reused context for a fresh digest. The length check turns any digest that
  // is not 32 bytes into false, so out is either fully written or the call fails.
  return context && EVP_DigestInit_ex2(context, sha256_method(), nullptr) == 1 &&
         EVP_DigestUpdate(context, data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(context, out.data(), &len) == 1 && len == out.size();
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  // On failure the result is empty rather than 32 bytes. An empty token_digest never matches,
  // because authorised() requires the presented digest to have the same size.
  if (!sha256_into(data, digest)) return std::string();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::expected<Settings, std::string> Settings::from_env() {
  Settings s;
  auto org = var("VOPS_SUPERVISOR_ORG_ID");
  auto parsed = org ? model::Uuid::parse(*org) : std::nullopt;
  if (!parsed) return std::unexpected("VOPS_SUPERVISOR_ORG_ID must be a UUID");
  s.org_id = *parsed;

  if (auto digest = var("VOPS_SUPERVISOR_TOKEN_SHA256")) {
    if (digest->size() != 64) return std::unexpected("VOPS_SUPERVISOR_TOKEN_SHA256 must be 64 hex digits");
    // Each byte comes from two hex digits, 32 bytes in all. Base-16 from_chars accepts either case
    // but no sign or 0x prefix, and the end check refuses a pair such as "a-" where only one digit
    // was read.
    for (std::size_t i = 0; i < 64; i += 2) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(digest->data() + i, digest->data() + i + 2, value, 16);
      if (ec != std::errc() || end != digest->data() + i + 2)
        return std::unexpected("VOPS_SUPERVISOR_TOKEN_SHA256 must be 64 hex digits");
      s.token_digest.push_back(static_cast<char>(value));
    }
  } else if (auto token = var("VOPS_SUPERVISOR_TOKEN"); token && token->size() >= 32) {
    s.token_digest = sha256(*token);
  } else {
    return std::unexpected("VOPS_SUPERVISOR_TOKEN_SHA256 (or VOPS_SUPERVISOR_TOKEN) is required");
  }

  auto state = var("VOPS_SUPERVISOR_STATE");
  if (!state) return std::unexpected("VOPS_SUPERVISOR_STATE is required");
  s.state = *state;
  auto deno = var("VOPS_SUPERVISOR_DENO");
  if (!deno) return std::unexpected("VOPS_SUPERVISOR_DENO is required");
  s.deno = *deno;
  auto assets = var("VOPS_SUPERVISOR_ASSETS");
  if (!assets) return std::unexpected("VOPS_SUPERVISOR_ASSETS is required");
  // Checked here, so a missing bootstrap fails at start-up rather than on the first deploy, which
  // copies it into each stage.
  s.bootstrap = std::filesystem::path(*assets) / "deno" / "bootstrap.ts";
  if (!std::filesystem::is_regular_file(s.bootstrap))
    return std::unexpected("no deno/bootstrap.ts under VOPS_SUPERVISOR_ASSETS");
  s.import_host = var("VOPS_SUPERVISOR_IMPORT_HOST").value_or("");
  s.service_url = var("VOPS_SUPERVISOR_SERVICE_URL").value_or("");
  while (!s.service_url.empty() && s.service_url.back() == '/') s.service_url.pop_back();

  auto wall = number("VOPS_SUPERVISOR_WALL_CLOCK_MS", 60000, 1, 600000);
  if (!wall) return std::unexpected(wall.error());
  s.wall_clock = std::chrono::milliseconds(*wall);
  // By default the run-time limit, but never under 45 s: the service gives up on a call after
  // max(its limit + 5 s, 50 s), and answering first tells the visitor that the vop overran, not
  // that the supervisor is gone.
  const auto visit_default = std::max<std::uint64_t>(*wall, 45000);
  auto visit = number("VOPS_SUPERVISOR_VISIT_TIMEOUT_MS", visit_default, 1, 600000);
  if (!visit) return std::unexpected(visit.error());
  s.visit_timeout = std::chrono::milliseconds(*visit);
  auto idle = number("VOPS_SUPERVISOR_IDLE_SECONDS", 300, 1, 86400);
  if (!idle) return std::unexpected(idle.error());
  s.idle = std::chrono::seconds(*idle);
  auto max = number("VOPS_SUPERVISOR_MAX_PROCESSES", 16, 1, 4096);
  if (!max) return std::unexpected(max.error());
  s.max_processes = *max;
  auto start = number("VOPS_SUPERVISOR_START_TIMEOUT_MS", 30000, 100, 600000);
  if (!start) return std::unexpected(start.error());
  s.start_timeout = std::chrono::milliseconds(*start);
  auto port = number("VOPS_SUPERVISOR_PORT", 0, 0, 65535);
  if (!port) return std::unexpected(port.error());
  s.port = static_cast<std::uint16_t>(*port);
  // Each visit is a short burst of work on the thread of its connection, and the vop's own
  // process and the service need CPUs for the same visit: loops on half the CPUs (two at
  // least) served more visits on eight cores than loops on all of them, which mostly woke each
  // other.
  const auto cpus = static_cast<std::uint64_t>(std::min(usable_cpus(), 128));
  auto threads = number("VOPS_SUPERVISOR_THREADS", std::max<std::uint64_t>(2, cpus / 2), 1, 64);
  if (!threads) return std::unexpected(threads.error());
  s.threads = static_cast<int>(*threads);

  if (auto ports = var("VOPS_SUPERVISOR_PRIVATE_PORTS")) {
    std::string_view rest = *ports;
    // Each item is the text up to the next comma. "5432,6379," is accepted, because the trailing
    // comma leaves rest empty and ends the loop. "5432,,6379" and ",5432" contain an empty item,
    // which from_chars refuses.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      unsigned value = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
      if (ec != std::errc() || end != item.data() + item.size() || value < 1 || value > 65535)
        return std::unexpected("VOPS_SUPERVISOR_PRIVATE_PORTS must list ports from 1 to 65535, separated by commas");
      s.private_ports.push_back(static_cast<std::uint16_t>(value));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (auto user = var("VOPS_SUPERVISOR_VOP_USER")) s.vop_user_name = *user;
  return s;
}

}  // namespace brevant_vops::supervisor
