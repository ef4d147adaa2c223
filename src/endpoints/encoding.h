#pragma once
// The digests and random bytes behind the credentials minted for vops: the endpoint secrets here
// and the bypass tokens of the control-plane store.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brevant_vops::endpoints {

// SHA-256 of the bytes.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view text);

// HMAC-SHA256 (RFC 2104) of `message` under `key`.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message);

// `n` bytes from the operating system's random source; false when it could not deliver.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace brevant_vops::endpoints
