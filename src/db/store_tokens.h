#pragma once
// The text form of bypass tokens, shared with the vop front door that recognises them.
#include <string_view>

namespace brevant_vops::db {

// Marks a text as a bypass token: 4 ASCII characters, then 43 base64url characters of 32 random
// bytes. Differs from the endpoint-secret prefix (endpoints::secret_prefix).
inline constexpr std::string_view bypass_token_prefix = "bvb_";
inline constexpr std::size_t bypass_token_length = 47;

}  // namespace brevant_vops::db
