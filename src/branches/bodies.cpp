/*
 * Reads the merge body. One reader turns the resolutions object into path-to-content entries. The
 * whole-body parse checks `preview` for null on the raw value and then hands the rest to the
 * generic record reader.
 */
#include "branches/bodies.h"

#include <utility>

namespace brevant_vops::json {

Read<branches::Resolutions> FieldReader<branches::Resolutions>::read(Value&& v) {
  if (!v.is_object()) return detail::fail("expected an object of strings or nulls");
  branches::Resolutions out;
  // The parsed value is consumed and each string moved out. The first member that is neither a
  // string nor null stops the read, and the error names its path.
  for (auto& [path, content] : v.get_ref<Value::object_t&>()) {
    if (content.is_null()) {
      out.emplace(path, std::nullopt);
    } else if (content.is_string()) {
      out.emplace(path, std::move(content.get_ref<std::string&>()));
    } else {
      return detail::fail("expected a string or null for \"" + path + "\"");
    }
  }
  return out;
}

}  // namespace brevant_vops::json

namespace brevant_vops::branches {

json::Read<Merge> Merge::parse_whole(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  // The position of `preview` in the positional form.
  constexpr std::size_t preview_element = 3;
  // Both the object form and the positional array form are checked before the record reader sees
  // the value. An array of four or fewer elements has no preview to check.
  const bool null_preview =
      (value->is_object() && value->contains("preview") && (*value)["preview"].is_null()) ||
      (value->is_array() && value->size() > preview_element && (*value)[preview_element].is_null());
  if (null_preview) return json::detail::fail("preview must be true or false");
  return json::read<Merge>(std::move(*value));
}

}  // namespace brevant_vops::branches
