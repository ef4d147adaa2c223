#pragma once
// The request bodies of the branch routes, read by the one strict reader (json/record.h).
// Saves and restores on a branch take the vop's own `model::SaveFiles` and
// `model::RestoreVersion`.
#include <optional>
#include <string>
#include <string_view>

#include "branches/merge.h"
#include "json/record.h"
#include "model/uuid.h"

namespace brevant_vops::branches {

struct CreateBranch {
  std::string name;
  // An existing branch of the vop; the new branch starts from its `base_version_id`.
  std::string parent;
  // The parent's current version as the caller last saw it.
  model::Uuid base_version_id;

  static constexpr auto json_fields() {
    return json::fields(json::required("name", &CreateBranch::name),
                        json::required("parent", &CreateBranch::parent),
                        json::required("base_version_id", &CreateBranch::base_version_id));
  }

  bool operator==(const CreateBranch&) const = default;
};

// The merge of the branch `source` into the branch of the path.
struct Merge {
  std::string source;
  // The target's (the path's branch) current version as the caller last saw it.
  model::Uuid base_version_id;
  // The source's current version as the caller last saw it.
  model::Uuid source_version_id;
  // Absent is false; null is refused (see parse_whole).
  bool preview = false;
  // Absent and null alike: none. Each value is the new content, or null to delete the path.
  std::optional<Resolutions> resolutions;
  std::optional<std::string> resolved_main_file;

  static constexpr auto json_fields() {
    return json::fields(json::required("source", &Merge::source),
                        json::required("base_version_id", &Merge::base_version_id),
                        json::required("source_version_id", &Merge::source_version_id),
                        json::trailing("preview", &Merge::preview),
                        json::trailing("resolutions", &Merge::resolutions),
                        json::trailing("resolved_main_file", &Merge::resolved_main_file));
  }

  // The strict reader, plus the one rule it has no word for: `preview` may be absent but not
  // null.
  static json::Read<Merge> parse_whole(std::string_view bytes);

  bool operator==(const Merge&) const = default;
};

}  // namespace brevant_vops::branches

namespace brevant_vops::json {

// An object whose every member is a string or null.
template <>
struct FieldReader<branches::Resolutions> {
  static Read<branches::Resolutions> read(Value&& v);
};

}  // namespace brevant_vops::json
