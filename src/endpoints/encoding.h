#pragma once
// The byte encodings that credentials minted for vops are written in. Small and pure; shared by
// the endpoint secrets here and the bypass tokens of the control-plane store.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brevant_vops::endpoints {

// RFC 4648 base64url ("-" and "_" for 62 and 63) without "=" padding: 32 bytes give 43
// characters.
std::string base64url(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view text);

// HMAC-SHA256 (RFC 2104) of `message` under `key`.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message);

// `n` bytes from the operating system's random source; false when it could not deliver.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace brevant_vops::endpoints
