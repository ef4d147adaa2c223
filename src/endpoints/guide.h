#pragma once
// What a member is shown about sending to a vop's endpoint: the signature scheme and the guide
// built around it. Senders write code against these texts, so they change only together with
// the checks of the vop front door.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "endpoints/key.h"

namespace brevant_vops::endpoints {

// The first line of every signed message: names the scheme and its version. 16 ASCII bytes.
inline constexpr std::string_view signed_first_line = "vops-signature/1";
// How far a signature's `t` may be from the server's clock, either way, inclusive.
inline constexpr std::int64_t tolerance_seconds = 300;

// The signed message with its parts as placeholders.
std::string signed_template();

// The signature scheme, as shown in the credential refusal and in the guide.
nlohmann::json scheme();

// The scheme with the secret address of the vop and an example sender. `base` is the vop's
// HTTPS origin followed by "/__vops/e/".
nlohmann::json guide(std::string_view base);

}  // namespace brevant_vops::endpoints
