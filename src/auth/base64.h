#pragma once
// The two base64 forms authentication reads and writes. Both decoders are strict: a text that
// another encoder could not have written (wrong padding, bits set past the last byte, foreign
// characters) is refused rather than read one way or another.
#include <optional>
#include <string>
#include <string_view>

namespace brevant_vops::auth {

// RFC 4648 section 5 without padding, as JWS segments are written.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// RFC 4648 section 4 with padding, as sealed cookie values are written.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace brevant_vops::auth
