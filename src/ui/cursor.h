#pragma once
// The text form shared by the live-log and runs cursors: base64url without padding of a compact
// JSON array. Clients hand the text back unchanged, so it must survive a query string without
// escaping; what the array holds is each list's own business.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brevant_vops::ui {

// The longest cursor text any list accepts; checked before the text is decoded.
inline constexpr std::size_t cursor_max_bytes = 512;

// `array` written compactly, then encoded.
std::string encode_cursor(const nlohmann::json& array);

// The JSON array a cursor carries, or nothing when the text is too long, is not base64url
// without padding (padding, foreign characters and non-zero trailing bits refused), or is not
// exactly one JSON array.
std::optional<nlohmann::json> decode_cursor(std::string_view text);

}  // namespace brevant_vops::ui
