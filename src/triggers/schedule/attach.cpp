#include "triggers/schedule/attach.h"

namespace brevant_vops::triggers::schedule {

json::Read<Attach> Attach::parse(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  // The record reader also takes a positional array; this body is an object only.
  if (!value->is_object()) return std::unexpected(json::ReadError{"the body is not an object"});
  return json::read<Attach>(std::move(*value));
}

}  // namespace brevant_vops::triggers::schedule
