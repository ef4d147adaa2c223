/*
 * Writes a Trigger as JSON through the shared column writer.
 */
#include "model/trigger.h"

#include "model/columns_json.h"

namespace brevant_vops::model {

void to_json(nlohmann::json& j, const Trigger& trigger) { j = detail::columns_json(trigger); }

}  // namespace brevant_vops::model
