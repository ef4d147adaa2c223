/*
 * Test helpers build signed compact tokens: each of the header and payload is base64url-encoded,
 * the two are joined with a dot, and an HMAC-SHA256 of that text over a fixed test key is
 * appended. The claim builders give complete colleague and service claim sets for a chosen issue
 * time, and bearer forms the matching Authorization value.
 */
#pragma once
// Minting the messaging service's tokens inside tests, the way platform/mint_token.py does.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/base64.h"
#include "auth/colleague_bearer.h"
#include "auth/comms_token.h"

namespace brevant_vops::auth::testing {

// The same test key in two spellings: 64 hex "a" digits are the 32 bytes of 0xaa held in
// key_bytes.
inline const std::string key_hex(64, 'a');
inline const std::string key_bytes(32, '\xaa');

inline std::string segment(std::string_view json_text) { return base64url_encode(json_text); }

// Header and payload as raw JSON text, so that tests can send what a JSON library never writes.
inline std::string sign_raw(std::string_view header, std::string_view payload,
                            std::string_view key = key_bytes) {
  // The MAC covers the encoded segments as joined text, not the raw JSON.
  const auto signed_part = segment(header) + "." + segment(payload);
  return signed_part + "." + base64url_encode(hmac_sha256(key, signed_part));
}

// The alg value only goes into the header, while the signature is always HMAC-SHA256. Passing
// another alg therefore yields a correctly signed token that claims a different algorithm.
inline std::string sign(const nlohmann::json& claims, std::string_view alg = "HS256",
                        std::string_view key = key_bytes) {
  return sign_raw(nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump(), claims.dump(), key);
}

// exp is iat + 60, so these claims live for 60 seconds from the chosen issue time.
inline nlohmann::json colleague_claims(std::int64_t iat) {
  return {{"iss", "brevant-comms"},
          {"aud", "brevant-vops-colleague"},
          {"colleague_id", "5b0c7d1e-2f3a-4b5c-8d6e-7f8091a2b3c4"},
          {"org_id", "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"},
          {"run_id", "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d"},
          {"room_id", "8b9c0d1e-2f3a-4b4c-8d5e-6f7a8b9c0d1e"},
          {"autonomy", "act"},
          {"iat", iat},
          {"exp", iat + 60},
          {"jti", "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f"}};
}

inline nlohmann::json service_claims(std::int64_t iat) {
  return {{"iss", "brevant-comms"},
          {"aud", "brevant-vops-service"},
          {"org_id", "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"},
          {"purpose", "read_runs"},
          {"iat", iat},
          {"exp", iat + 60},
          {"jti", "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f"}};
}

// Puts the colleague prefix in front of the token, after "Bearer ".
inline std::string bearer(std::string_view token) {
  return "Bearer " + std::string(COLLEAGUE_TOKEN_PREFIX) + std::string(token);
}

}  // namespace brevant_vops::auth::testing
