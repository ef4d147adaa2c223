/*
 * Builds the 429 TRIGGER_LIMIT refusal. Its details name the limit, the suggested action, the
 * current figure and the maximum, all taken from the caller.
 */
#include "triggers/limit.h"

#include <nlohmann/json.hpp>

namespace brevant_vops::triggers {

ApiError limit(std::string_view limit, std::int64_t current, std::int64_t maximum,
               std::string_view action) {
  nlohmann::json details = {{"action", std::string(action)},
                            {"current", current},
                            {"limit", std::string(limit)},
                            {"maximum", maximum}};
  return ApiError(429, "TRIGGER_LIMIT", "A named trigger limit refused this operation.")
      .details(std::move(details));
}

}  // namespace brevant_vops::triggers
