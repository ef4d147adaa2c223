/*
 * Builds, compares and stores the path-to-content maps of versions. file_set checks a request's
 * files and produces the map; diff walks two maps in step; file_set_from_json and file_set_json
 * convert a map from and to the JSON object kept for each version.
 */
#include "model/files.h"

#include <nlohmann/json.hpp>

#include "error/api_error.h"
#include "model/validate.h"

namespace brevant_vops::model {

namespace {
nlohmann::json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}
}  // namespace

void to_json(nlohmann::json& j, const FileDiff& diff) {
  j = nlohmann::json{{"after", optional_text(diff.after)},
                     {"before", optional_text(diff.before)},
                     {"kind", diff.kind},
                     {"path", diff.path}};
}

Result<FileSet> file_set(std::vector<FileInput> files, std::string_view main_file) {
  BV_TRY_VOID(validate_path(main_file));
  FileSet set;
  for (auto& file : files) {
    BV_TRY_VOID(validate_path(file.path));
    if (file.content.find('\0') != std::string::npos) {
      return std::unexpected(ApiError::invalid("Text files cannot contain NUL bytes."));
    }
    // second is false when the path already has an entry; the map keeps the first file's content
    // and the whole save fails.
    if (!set.try_emplace(std::move(file.path), std::move(file.content)).second) {
      return std::unexpected(ApiError::invalid("A save cannot contain the same file path twice."));
    }
  }
  if (!set.contains(main_file)) {
    return std::unexpected(ApiError::invalid("The main request file must exist in this save."));
  }
  for (const auto& [key, content] : set) {
    const std::string_view path = key;
    // Each slash marks a parent directory: for "a/b/c.txt" the prefixes "a" and "a/b" are looked
    // up, and finding either one as a file fails the set.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (set.contains(path.substr(0, slash))) {
        return std::unexpected(ApiError::invalid("A path cannot be both a file and a directory."));
      }
    }
  }
  return set;
}

std::vector<FileDiff> diff(const FileSet& before, const FileSet& after) {
  std::vector<FileDiff> out;
  auto b = before.begin();
  auto a = after.begin();
  // A merge over two sorted maps: the smaller key is reported as removed or added, and equal keys
  // are compared, so each map is walked once and the output stays in ascending path order.
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      out.push_back({b->first, "removed", b->second, std::nullopt});
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      out.push_back({a->first, "added", std::nullopt, a->second});
      ++a;
    } else {
      // Unchanged content gives no entry, but both iterators still advance.
      if (b->second != a->second) out.push_back({b->first, "modified", b->second, a->second});
      ++b;
      ++a;
    }
  }
  return out;
}

std::expected<FileSet, DatabaseFailure> file_set_from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(DatabaseFailure{"", "version files are not a JSON object"});
  }
  FileSet files;
  for (const auto& [path, content] : value.items()) {
    if (!content.is_string()) {
      return std::unexpected(DatabaseFailure{"", "version files hold a value that is not a string"});
    }
    // The keys of a nlohmann object are unique, so emplace never meets a repeated path here.
    files.emplace(path, content.get<std::string>());
  }
  return files;
}

nlohmann::json file_set_json(const FileSet& files) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, content] : files) out[path] = content;
  return out;
}

}  // namespace brevant_vops::model
