#pragma once
// One file of a request body. Read only as an element of a body's `files`, by the same rules
// as the body around it (json/record.h); its path is checked later by model::file_set.
#include <string>

#include "json/record.h"

namespace brevant_vops::model {

struct FileInput {
  std::string path;
  // The whole text; may be empty.
  std::string content;

  static constexpr auto json_fields() {
    return json::fields(json::required("path", &FileInput::path),
                        json::required("content", &FileInput::content));
  }

  bool operator==(const FileInput&) const = default;
};

}  // namespace brevant_vops::model
