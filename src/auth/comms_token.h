#pragma once
// Verification of the messaging service's HS256 tokens, without input or output. The refusal
// order is part of the contract: the claimed audience routes a token first, verification
// (shape, algorithm, signature, strict claims, expiry, issuer, audience) comes next, then the
// colleague's display name, then the lifetime and identifier checks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "error/result.h"

namespace brevant_vops::auth {

inline constexpr std::string_view COMMS_ISSUER = "brevant-comms";
inline constexpr std::string_view COLLEAGUE_AUDIENCE = "brevant-vops-colleague";
inline constexpr std::string_view SERVICE_AUDIENCE = "brevant-vops-service";
inline constexpr std::string_view SERVICE_PURPOSE = "read_runs";
inline constexpr std::int64_t LONGEST_TOKEN_LIFETIME = 60;

// The shared HMAC key: the bytes of COMMS_VOPS_SIGNING_KEY_HEX.
struct CommsKey {
  std::string bytes;

  // 400 INVALID_REQUEST "… must be hex." for an odd length or a character that is no hex
  // digit; "… requires at least 32 random bytes." for fewer than 32 bytes.
  static Result<CommsKey> from_hex(std::string_view text);
};

// HMAC-SHA256 of the message, raw 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// The `aud` claim of the token's payload when it is a string, read without verifying anything:
// it only decides which verification runs.
std::optional<std::string> claimed_audience(std::string_view token);

// The whole check of a colleague token at `now` (Unix seconds): 401 COLLEAGUE_TOKEN_INVALID,
// or 422 AUTHOR_LABEL_INVALID for a display name that cannot be recorded. The label comes back
// trimmed.
Result<Colleague> check_colleague_token(std::string_view token, const CommsKey& key,
                                        std::int64_t now);
// The whole check of a service capability: 401 SERVICE_CAPABILITY_INVALID.
Result<ServiceCap> check_service_token(std::string_view token, const CommsKey& key,
                                       std::int64_t now);

// The colleague's display name as it is stored: white space removed at both ends, then the
// author-label rule (422 AUTHOR_LABEL_INVALID).
Result<std::string> colleague_label(std::string_view claimed);

}  // namespace brevant_vops::auth
