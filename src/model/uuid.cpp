/*
 * Parses, generates and prints UUIDs held as 16 raw bytes. Every text form that parse accepts is
 * reduced to 32 bare hex digits, which parse_hex32 turns into bytes. v4 fills the bytes from
 * OpenSSL's random source and stamps the version and variant bits. str writes the bytes back as
 * lowercase 8-4-4-4-12 text.
 */
#include "model/uuid.h"
#include "model/hex.h"

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

namespace brevant_vops::model {

namespace {
std::optional<Uuid> parse_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid id;
  // Each byte takes two digits, high nibble first: "1f" gives 1*16 + 15 = 31.
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(hex[2 * i]);
    int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes must sit exactly at offsets 8, 13, 18 and 23; a dash anywhere else, or a digit at one
    // of those offsets, refuses the text.
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here != (text[i] == '-')) return std::nullopt;
    if (!dash_here) hex.push_back(text[i]);
  }
  return parse_hex32(hex);
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 32) return parse_hex32(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && text.starts_with(urn))
    return parse_hyphenated(text.substr(urn.size()));
  return std::nullopt;
}

Uuid Uuid::v4() {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1)
    throw std::runtime_error("the operating system's random source failed");
  // The top nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become binary
  // 10 (the RFC 4122 variant).
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

Uuid Uuid::from_bytes(const void* sixteen_bytes) {
  Uuid id;
  std::memcpy(id.bytes.data(), sixteen_bytes, 16);
  return id;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string Uuid::str() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping in 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

void to_json(nlohmann::json& j, const Uuid& id) { j = id.str(); }

nlohmann::json id_or_null(const std::optional<Uuid>& id) {
  return id ? nlohmann::json(id->str()) : nlohmann::json(nullptr);
}

}  // namespace brevant_vops::model
