#pragma once
// UUIDs as the service handles them: written as lowercase hyphenated text, read in any of the
// four standard text forms.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brevant_vops::model {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 32 hex digits; 8-4-4-4-12; the same in curly braces; the same after "urn:uuid:".
  // Hex digits in either case; every version, the nil UUID too.
  static std::optional<Uuid> parse(std::string_view text);
  // A random (version 4) UUID from the operating system's random source.
  static Uuid v4();
  static Uuid from_bytes(const void* sixteen_bytes);

  bool is_nil() const;
  // Lowercase hyphenated.
  std::string str() const;

  auto operator<=>(const Uuid&) const = default;
};

void to_json(nlohmann::json& j, const Uuid& id);
// An optional id as JSON: its text, or null.
nlohmann::json id_or_null(const std::optional<Uuid>& id);

}  // namespace brevant_vops::model

template <>
struct std::hash<brevant_vops::model::Uuid> {
  std::size_t operator()(const brevant_vops::model::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes) h = h * 131 + b;
    return h;
  }
};
