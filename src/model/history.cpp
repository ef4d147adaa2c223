/*
 * Serializes a history event as the JSON object of its columns.
 */
#include "model/history.h"

#include "model/columns_json.h"

namespace brevant_vops::model {

void to_json(nlohmann::json& j, const HistoryEvent& event) { j = detail::columns_json(event); }

}  // namespace brevant_vops::model
