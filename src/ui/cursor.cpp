/*
 * Encodes a JSON array as base64url text for list cursors and reverses it, refusing overlong text
 * before decoding, text that does not decode, and anything but one JSON array.
 */
#include "ui/cursor.h"

#include "auth/base64.h"
#include "json/strict.h"

namespace brevant_vops::ui {

std::string encode_cursor(const nlohmann::json& array) {
  return auth::base64url_encode(json::write(array));
}

std::optional<nlohmann::json> decode_cursor(std::string_view text) {
  if (text.size() > cursor_max_bytes) return std::nullopt;
  auto bytes = auth::base64url_decode(text);
  if (!bytes) return std::nullopt;
  auto value = json::parse_strict(*bytes);
  if (!value || !value->is_array()) return std::nullopt;
  return std::move(*value);
}

}  // namespace brevant_vops::ui
