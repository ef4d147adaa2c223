#pragma once
// Endpoint secrets are never drawn at random or stored: each is derived from the service's
// endpoint key and three ids, so the vop front door can derive a stored secret again (to check
// a presented one, or to verify a signature) from nothing but the row's ids.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/uuid.h"

namespace brevant_vops::endpoints {

// Marks a text as an endpoint secret; differs from the bypass-token prefix so neither kind is
// ever mistaken for the other.
inline constexpr std::string_view secret_prefix = "bve_";
// What the HMAC is keyed over before the ids; 23 ASCII bytes. Changing it invalidates every
// secret ever minted.
inline constexpr std::string_view derivation_label = "brevant-vops endpoint/1";
// Prefix plus 43 base64url characters.
inline constexpr std::size_t secret_length = 47;
// The most live endpoint secrets one vop may hold: minting refuses beyond it, and the guide
// tells senders the same number.
inline constexpr std::int64_t secrets_per_vop = 5;

struct EndpointKey {
  std::array<std::uint8_t, 32> bytes{};

  // The secret text: the prefix, then base64url without padding of
  // HMAC-SHA256(key, label ‖ org id ‖ vop id ‖ secret id), each id as its 16 raw bytes in
  // text order. The same inputs always give the same 47 characters.
  std::string derive(const model::Uuid& org_id, const model::Uuid& vop_id,
                     const model::Uuid& secret_id) const;

  // The key as the trigger settings carry it (absent when VOPS_ENDPOINT_KEY is unset).
  static std::optional<EndpointKey> from(const std::optional<std::array<std::uint8_t, 32>>& bytes) {
    if (!bytes) return std::nullopt;
    return EndpointKey{*bytes};
  }

  bool operator==(const EndpointKey&) const = default;
};

// SHA-256 of the text's bytes: the `token_hash` stored for a secret.
std::array<std::uint8_t, 32> digest(std::string_view secret);

}  // namespace brevant_vops::endpoints
