/*
 * Thin wrappers over OpenSSL's one-shot SHA-256, HMAC and random generator. Each takes spans and
 * fills a fixed 32-byte array, or the caller's buffer, so callers never handle OpenSSL contexts or
 * lengths.
 */
#include "endpoints/encoding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace brevant_vops::endpoints {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  // Views the text's characters as bytes, so the digest covers exactly those bytes and no
  // terminator.
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       out.data(), &length);
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes signals success only with 1; every other return becomes false.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace brevant_vops::endpoints
