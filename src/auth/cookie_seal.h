#pragma once
// The service's own encrypted session cookie, sealed here and opened here, by the visitor
// sign-in and by member authentication alike. A sealed value is standard base64 with padding
// of nonce (12 bytes) ‖ AES-256-GCM ciphertext ‖ tag (16 bytes); the AES key is the second
// half of a 64-byte cookie key and the cookie's name is the associated data, so a value cannot
// be moved to a cookie of another organisation.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.h"

namespace brevant_vops::auth {

struct CookieKey {
  std::array<std::uint8_t, 64> bytes{};

  // The first 64 bytes of a cookie secret; nothing when the secret is shorter.
  static std::optional<CookieKey> from_secret(std::string_view secret);
};

// "__zn2_session_" followed by the organisation's slug (its address label), byte for byte.
std::string own_cookie_name(std::string_view org_slug);
// The platform's own session cookie, read only.
inline constexpr std::string_view PLATFORM_COOKIE_NAME = "brevant_auth.session_token";

// A fresh random nonce each time. 500 INTERNAL_ERROR only if the random source or the cipher
// fails.
Result<std::string> seal_cookie(const CookieKey& key, std::string_view name, std::string_view plaintext);
// The plaintext when the value was sealed under this key for this name and is UTF-8 text.
std::optional<std::string> open_cookie(const CookieKey& key, std::string_view name,
                                       std::string_view sealed);

// The `set-cookie` text of the own session cookie for a vop host: the sealed session token,
// Path "/", Max-Age the lifetime capped at the largest signed 64-bit value, Secure, HttpOnly,
// SameSite Lax, and no Domain, so that the cookie belongs to the exact host.
Result<std::string> session_cookie(const CookieKey& key, std::string_view org_slug,
                           std::string_view session_token, std::uint64_t ttl_seconds);

}  // namespace brevant_vops::auth
