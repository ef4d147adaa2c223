#pragma once
// How a call reaches a vop's endpoint: the secret in the address, or a signature over the
// request made with the secret. The pieces the front door checks a call with, and its two
// refusals. No secret, signature or body ever reaches a log.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "endpoints/key.h"
#include "error/api_error.h"
#include "model/uuid.h"

namespace brevant_vops::endpoints {

inline constexpr std::string_view secret_prefix_path = "/__vops/e/";
inline constexpr std::string_view signature_header = "x-vops-signature";

struct SecretPath {
  std::string_view secret;
  // What the vop sees as its path: from the first "/" after the secret on, "/" when none.
  std::string_view rest;
};

// The secret and the rest of a secret-address path; nothing for any other path.
std::optional<SecretPath> secret_path(std::string_view path);

struct Signature {
  std::int64_t t = 0;
  std::array<std::uint8_t, 32> v1{};
};

// "t=<seconds>,v1=<64 hex digits>": the first valid `t` and `v1` win, other parts are ignored;
// nothing unless both were found.
std::optional<Signature> parse(std::string_view header);

// The bytes a signature covers; nothing when the method or the target holds a line feed.
std::optional<std::string> message(std::string_view method, std::string_view target,
                                   std::int64_t t, std::span<const std::uint8_t> body);

// Within `tolerance_seconds` of the server's clock, either way.
bool fresh(std::int64_t t, std::int64_t server_time);

// HMAC-SHA256 of `signed_message` keyed with the secret text, compared in constant time.
bool verifies(std::string_view secret, std::string_view signed_message,
              const std::array<std::uint8_t, 32>& v1);

// 401 ENDPOINT_TIMESTAMP_STALE.
ApiError stale(std::int64_t t, std::int64_t server_time);
// 401 ENDPOINT_CREDENTIAL_REQUIRED: one answer for every credential failure, so a sender cannot
// tell an unknown secret from a revoked one or from a missing key.
ApiError refused();

// The vop's secrets were minted under another endpoint key: one warning, no secret value.
void wrong_service_key(const model::Uuid& org_id, const model::Uuid& vop_id);

}  // namespace brevant_vops::endpoints
