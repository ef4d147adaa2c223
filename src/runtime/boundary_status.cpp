/*
 * Serialises a boundary status to a JSON object, writing null for an absent step or reason and
 * leaving the time's encoding to `model::time_json`.
 */
#include "runtime/boundary_status.h"

#include <nlohmann/json.hpp>

namespace brevant_vops::runtime {

void to_json(nlohmann::json& j, const BoundaryStatus& status) {
  j = {{"runtime_reason", status.runtime_reason ? nlohmann::json(*status.runtime_reason) : nullptr},
       {"runtime_state", status.runtime_state},
       {"runtime_step", status.runtime_step ? nlohmann::json(*status.runtime_step) : nullptr},
       {"runtime_updated_at", model::time_json(status.runtime_updated_at)}};
}

}  // namespace brevant_vops::runtime
