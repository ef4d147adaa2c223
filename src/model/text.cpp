/*
 * Decodes UTF-8 one scalar value at a time and builds the text checks on that decoder. next reads
 * forward from the front, and last finds the final sequence by backing over continuation bytes and
 * then decoding forward; char_count, has_control and trim rely on these, while lossy applies its
 * own byte-range checks so it can replace invalid parts.
 */
#include "model/text.h"

#include <algorithm>

namespace brevant_vops::model::text {

namespace {

// Above U+10FFFF, so no decoded character can equal it.
constexpr char32_t invalid = 0xFFFFFFFF;

// Decodes the character at the front of `s` and advances past it; an invalid sequence gives
// `invalid` and consumes one byte.
char32_t next(std::string_view& s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    s.remove_prefix(1);
    return b0;
  }
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte fixes the length, its payload bits and the smallest value that needs that
    // length; C0 80 decodes to 0, which is below 0x80, and is rejected as overlong.
    length = 2, c = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, minimum = 0x10000;
  } else {
    s.remove_prefix(1);
    return invalid;
  }
  if (s.size() < length) {
    s.remove_prefix(1);
    return invalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      s.remove_prefix(1);
      return invalid;
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Every failure consumes only the lead byte, so decoding resumes at the very next byte.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    s.remove_prefix(1);
    return invalid;
  }
  s.remove_prefix(length);
  return c;
}

// The character that ends `s` and its length in bytes; `invalid` with length 1 when the tail
// is not a well-formed sequence.
std::pair<char32_t, std::size_t> last(std::string_view s) {
  std::size_t start = s.size() - 1;
  // A sequence has at most four bytes, so the scan backs over no more than three continuation
  // bytes; callers pass non-empty text only.
  const std::size_t floor = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > floor && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::string_view tail = s.substr(start);
  const std::size_t length = tail.size();
  char32_t c = next(tail);
  // Leftover bytes mean the sequence at start is shorter than the tail. For C3 A9 80, "é" decodes
  // but 80 remains, so the end is invalid with length 1.
  if (c == invalid || !tail.empty()) return {invalid, 1};
  return {c, length};
}

}  // namespace

std::optional<std::size_t> char_count(std::string_view utf8) {
  std::size_t count = 0;
  while (!utf8.empty()) {
    if (next(utf8) == invalid) return std::nullopt;
    ++count;
  }
  return count;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool has_control(std::string_view utf8) {
  while (!utf8.empty()) {
    char32_t c = next(utf8);
    if (c == invalid || is_control(c)) return true;
  }
  return false;
}

std::string_view trim(std::string_view utf8) {
  while (!utf8.empty()) {
    std::string_view rest = utf8;
    char32_t c = next(rest);
    if (c == invalid || !is_white_space(c)) break;
    // The view advances only after a white-space character has decoded, so an invalid byte stops
    // the trim and stays in place.
    utf8 = rest;
  }
  while (!utf8.empty()) {
    auto [c, length] = last(utf8);
    if (c == invalid || !is_white_space(c)) break;
    utf8.remove_suffix(length);
  }
  return utf8;
}

std::string lossy(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi limit the second byte only: E0 needs A0–BF (no overlong forms), ED 80–9F (no
    // surrogates), F0 90–BF, and F4 80–8F to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < len && i + good < bytes.size()) {
      unsigned char next = byte(i + good);
      unsigned char min = good == 1 ? lo : 0x80;
      unsigned char max = good == 1 ? hi : 0xBF;
      if (next < min || next > max) break;
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += replacement;
    }
    // good counts the bytes of the valid prefix, so E2 82 followed by "A" gives one U+FFFD, and
    // "A" is then read as its own character.
    i += good;
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace brevant_vops::model::text
