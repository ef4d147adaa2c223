#pragma once
// The byte encodings of identity statements and JWKs: base64url without padding and lowercase
// hex.
#include <optional>
#include <string>
#include <string_view>

namespace brevant_vops::identity {

std::string base64url(std::string_view bytes);

// Strict: only the URL-safe alphabet, no padding, no stray bits after the last whole byte.
// JWK members are compared as text, so a lax decoder would let two spellings name one key.
std::optional<std::string> base64url_decode(std::string_view text);

std::string lower_hex(std::string_view bytes);

}  // namespace brevant_vops::identity
