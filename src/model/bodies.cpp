/*
 * Gives three request bodies a reader that works on an already parsed JSON value, each passing the
 * value to the generic json::read for its own type.
 */
#include "model/bodies.h"

namespace brevant_vops::model {

json::Read<CreateVop> CreateVop::from_value(json::Value value) {
  return json::read<CreateVop>(std::move(value));
}

json::Read<SaveFiles> SaveFiles::from_value(json::Value value) {
  return json::read<SaveFiles>(std::move(value));
}

json::Read<RestoreVersion> RestoreVersion::from_value(json::Value value) {
  return json::read<RestoreVersion>(std::move(value));
}

}  // namespace brevant_vops::model
