/*
 * Writes a Version as JSON through the shared column writer.
 */
#include "model/version.h"

#include "model/columns_json.h"

namespace brevant_vops::model {

void to_json(nlohmann::json& j, const Version& version) { j = detail::columns_json(version); }

}  // namespace brevant_vops::model
