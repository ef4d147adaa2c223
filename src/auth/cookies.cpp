/*
 * Turns the `cookie` header values of a request into one map from decoded name to decoded value,
 * stopping at the first malformed or repeated piece. `read_cookies` checks each whole value for
 * visible ASCII, cuts it at each ";", trims spaces and tabs, and percent-decodes name and value
 * through `percent_decode`, which relies on `hex_value`; the map itself refuses a second entry for
 * any name.
 */
#include "auth/cookies.h"

#include "auth/auth.h"

namespace brevant_vops::auth {

namespace {

// Value of one hex digit in either case, or -1, which `percent_decode` reads as "no escape here".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

ApiError duplicate() {
  return ApiError::invalid("Duplicate authentication cookies must be cleared before signing in again.");
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the "%": "%41" gives "A", while "%4" at the very end or
    // "%zz" is copied byte for byte.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> read_cookies(const std::vector<std::string_view>& values) {
  std::map<std::string, std::string> cookies;
  for (auto value : values) {
    if (!visible_ascii(value)) return std::unexpected(ApiError::unauthenticated());
    std::size_t start = 0;
    while (true) {
      const auto end = value.find(';', start);
      // A trailing ";" leaves an empty last piece, which is refused below as a piece that does not
      // read.
      const auto piece = trim(value.substr(start, end == std::string_view::npos ? end : end - start));
      const auto eq = piece.find('=');
      if (piece.empty() || eq == std::string_view::npos) {
        return std::unexpected(ApiError::unauthenticated());
      }
      const auto raw_name = trim(piece.substr(0, eq));
      if (raw_name.empty()) return std::unexpected(ApiError::unauthenticated());
      auto name = percent_decode(raw_name);
      auto decoded = percent_decode(trim(piece.substr(eq + 1)));
      if (!valid_utf8(name) || !valid_utf8(decoded)) {
        return std::unexpected(ApiError::unauthenticated());
      }
      // Names are compared after decoding, so "a" and "%61" in one request collide as duplicates.
      if (!cookies.emplace(std::move(name), std::move(decoded)).second) {
        return std::unexpected(duplicate());
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return cookies;
}

}  // namespace brevant_vops::auth
