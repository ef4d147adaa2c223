#pragma once
// File sets and their differences. A file set maps path to content in ascending byte order
// of the path (std::string compares bytes as unsigned), and every version stores its whole
// file set as one JSON object. Lookups take a string_view without copying the path.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.h"
#include "model/file_input.h"

namespace brevant_vops::model {

using FileSet = std::map<std::string, std::string, std::less<>>;

// One changed path between two file sets.
struct FileDiff {
  std::string path;
  // "added", "removed" or "modified".
  std::string kind;
  std::optional<std::string> before;
  std::optional<std::string> after;

  bool operator==(const FileDiff&) const = default;
};

void to_json(nlohmann::json& j, const FileDiff& diff);

// The file set of a body's files, checked in this order: the main path, then each file in
// list order (path, NUL bytes, repeated path; the first bad file decides), then that the main
// file is among them, then that no path is also a directory of another. 400 INVALID_REQUEST.
Result<FileSet> file_set(std::vector<FileInput> files, std::string_view main_file);

// Every path whose content differs, in ascending byte order of paths.
std::vector<FileDiff> diff(const FileSet& before, const FileSet& after);

// The stored JSON object of a version's files; anything but an object of strings fails as a
// decoding failure of the database client.
std::expected<FileSet, DatabaseFailure> file_set_from_json(const nlohmann::json& value);
nlohmann::json file_set_json(const FileSet& files);

}  // namespace brevant_vops::model
