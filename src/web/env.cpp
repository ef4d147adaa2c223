/*
 * Reads environment variables in three strengths: raw bytes, UTF-8 text, and required non-empty
 * text. valid_utf8 checks the text forms byte by byte without decoding code points.
 */
#include "web/env.h"

#include <cstdlib>

namespace brevant_vops::web {

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi bound only the second byte of a sequence; later bytes must lie in 0x80-0xBF. For
    // example, E0 80 80 fails because 0x80 < 0xA0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is rejected before any byte past n is read.
    if (i + len > n) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_bytes(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const std::string& name) {
  auto value = env_bytes(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> required(const std::string& name) {
  auto value = env_text(name);
  // A value that is not valid UTF-8 counts as absent, and so does an empty one; both give the same
  // message.
  if (!value || value->empty()) return std::unexpected(name + " is required; see README.md");
  return *value;
}

}  // namespace brevant_vops::web
