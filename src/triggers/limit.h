#pragma once
// The refusal every trigger limit produces.
#include <cstdint>
#include <string_view>

#include "error/api_error.h"

namespace brevant_vops::triggers {

// 429 TRIGGER_LIMIT with details action, current, limit, maximum. Checks nothing itself.
ApiError limit(std::string_view limit, std::int64_t current, std::int64_t maximum,
               std::string_view action);

}  // namespace brevant_vops::triggers
