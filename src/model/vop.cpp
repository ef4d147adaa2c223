/*
 * Writes a Vop as JSON through the shared column writer, and assembles its switched-off state from
 * the separate disabled columns.
 */
#include "model/vop.h"

#include "model/columns_json.h"

namespace brevant_vops::model {

std::optional<Disabled> Vop::disabled() const {
  // A partly filled set of these columns counts as not switched off.
  if (!disabled_reason || !disabled_at || !disabled_by_kind || !disabled_by_id) return std::nullopt;
  return Disabled{*disabled_reason, disabled_by_label, *disabled_by_id, *disabled_at,
                  *disabled_by_kind};
}

void to_json(nlohmann::json& j, const Vop& vop) { j = detail::columns_json(vop); }

}  // namespace brevant_vops::model
