/*
 * Looks up `Request` headers by a linear scan that compares names with ASCII-only case folding, so
 * "Content-Type" matches "content-type", and values come back in header order. It also holds small
 * text predicates shared by authentication.
 */
#include "auth/auth.h"

#include "model/text.h"

namespace brevant_vops::auth {

std::vector<std::string_view> Request::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) out.emplace_back(value);
  }
  return out;
}

std::optional<std::string_view> Request::first(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::size_t Request::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) ++n;
  }
  return n;
}

// Every method except GET and HEAD counts as writing, including OPTIONS and unknown methods. The
// comparison is case-sensitive, so "get" also counts as writing.
bool writes(std::string_view method) { return method != "GET" && method != "HEAD"; }

// Tab is the only control byte allowed; any byte of 0x7F or above fails. Empty text passes.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Only A to Z are folded, so bytes outside ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace brevant_vops::auth
