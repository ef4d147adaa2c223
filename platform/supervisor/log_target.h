#pragma once
#include <string_view>

namespace brevant_vops::supervisor {

// Every line the supervisor logs carries this target.
inline constexpr std::string_view log_target = "brevant_vops::supervisor";

}  // namespace brevant_vops::supervisor
