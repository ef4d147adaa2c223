#pragma once
// Decimal integers as settings and headers write them: an optional "+" (and "-" for signed
// types), then one or more ASCII digits and nothing else, within the width of T. Stricter than
// std::from_chars alone, which takes no "+" and stops quietly at the first other byte.
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace brevant_vops::model {

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate towards the sign so the most negative value parses without overflow.
  T value = 0;
  for (char c : text) {
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::nullopt;
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

}  // namespace brevant_vops::model
