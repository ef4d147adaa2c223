/*
 * Computes a three-way merge of file sets and then applies a member's resolutions to it. `plan`
 * collects every path found in the base, target or source and merges each path on its own. It then
 * chooses the main file and flags paths that would be both a file and a directory's prefix. Each
 * conflict carries all three sides and a marker text. `resolve` accepts only resolutions that name
 * exactly the conflicting paths, plus a main file exactly when the main file is itself a conflict.
 * It applies them, refuses leftover marker lines, and rebuilds the file set.
 */
#include "branches/merge.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace brevant_vops::branches {

namespace {

using Side = std::optional<std::string>;

Side merge_side_of(const model::FileSet& files, const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

nlohmann::json merge_side_json(const Side& side) {
  return side ? nlohmann::json(*side) : nlohmann::json(nullptr);
}

// What the merged file set holds for one path, and whether the path conflicts.
struct PathOutcome {
  Side merged;
  bool conflicts = false;
};

// A side is empty when the path is absent from that version. Some cases, as (base, target, source)
// giving (merged, conflict): ("a","a","b") gives ("b", no); ("a",absent,"b") gives (deleted, yes);
// ("a","c",absent) gives ("c", yes); (absent,"x","y") gives ("x", yes). Whenever there is a
// conflict, the target's side is kept.
PathOutcome merge_path(const Side& b, const Side& t, const Side& s) {
  if (!b) {
    if (t && s) return {t, *s != *t};
    return {t ? t : s, false};
  }
  if (!t && !s) return {std::nullopt, false};
  if (!s) return {*t == *b ? std::nullopt : t, *t != *b};
  if (!t) return {std::nullopt, *s != *b};
  if (*s == *t) return {t, false};
  if (*t == *b) return {s, false};
  if (*s == *b) return {t, false};
  return {t, true};
}

ApiError unresolved(const MergePlan& plan) {
  nlohmann::json details = {{"plan", plan}};
  return ApiError(409, "MERGE_CONFLICT",
                  "Review every conflicting file and supply an explicit resolution. No version "
                  "was published.")
      .details(std::move(details));
}

}  // namespace

void to_json(nlohmann::json& j, const Conflict& conflict) {
  j = nlohmann::json{{"base", merge_side_json(conflict.base)},
                     {"markers", conflict.markers},
                     {"path", conflict.path},
                     {"source", merge_side_json(conflict.source)},
                     {"target", merge_side_json(conflict.target)}};
}

void to_json(nlohmann::json& j, const MergePlan& plan) {
  auto files = nlohmann::json::object();
  // The files become a JSON object keyed by path.
  for (const auto& [path, content] : plan.files) files[path] = content;
  auto conflicts = nlohmann::json::array();
  for (const auto& c : plan.conflicts) conflicts.push_back(c);
  j = nlohmann::json{
      {"conflicts", std::move(conflicts)}, {"files", std::move(files)}, {"main_file", plan.main_file}};
}

Conflict conflict(std::string_view path, const Side& base, const Side& target,
                  const Side& source) {
  // In the marker text, a missing target or source reads "[deleted]" and a missing base reads
  // "[absent]".
  std::string markers = "<<<<<<< target\n";
  markers += target ? *target : "[deleted]";
  markers += "\n||||||| base\n";
  markers += base ? *base : "[absent]";
  markers += "\n=======\n";
  markers += source ? *source : "[deleted]";
  markers += "\n>>>>>>> source\n";
  return Conflict{std::string(path), base, target, source, std::move(markers)};
}

MergePlan plan(const model::Version& base, const model::Version& target,
               const model::Version& source) {
  MergePlan out;
  // The ordered set visits each path once and in sorted order, so both files and conflicts come
  // out sorted by path.
  std::set<std::string, std::less<>> paths;
  for (const auto* files : {&base.files, &target.files, &source.files})
    for (const auto& [path, content] : *files) paths.insert(path);

  for (const auto& path : paths) {
    Side b = merge_side_of(base.files, path);
    Side t = merge_side_of(target.files, path);
    Side s = merge_side_of(source.files, path);
    auto outcome = merge_path(b, t, s);
    if (outcome.merged) out.files.emplace(path, *outcome.merged);
    if (outcome.conflicts) out.conflicts.push_back(conflict(path, b, t, s));
  }

  const auto& b = base.main_file;
  const auto& t = target.main_file;
  const auto& s = source.main_file;
  bool main_conflict = false;
  // For example, with base "index.html", target "index.html" and source "app.html", only the
  // source changed it, so "app.html" wins. If target and source each changed it differently, the
  // target's choice stays and the main file conflicts.
  if (t == s || s == b) {
    out.main_file = t;
  } else if (t == b) {
    out.main_file = s;
  } else {
    out.main_file = t;
    main_conflict = true;
  }
  // A main file that the merge removed conflicts too, once.
  if (main_conflict || !out.files.contains(out.main_file))
    out.conflicts.push_back(conflict(main_file_conflict, b, t, s));

  // For example, "docs" and "docs/a.md" both in the merged files put both paths here, even when
  // neither conflicted by content.
  std::set<std::string, std::less<>> clashes;
  for (const auto& [path, content] : out.files) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string prefix = path.substr(0, slash);
      if (out.files.contains(prefix)) {
        clashes.insert(path);
        clashes.insert(std::move(prefix));
      }
    }
  }
  // A clashing path already listed as a conflict is not added a second time.
  for (const auto& path : clashes) {
    bool listed = false;
    for (const auto& c : out.conflicts) listed = listed || c.path == path;
    if (!listed)
      out.conflicts.push_back(conflict(path, merge_side_of(base.files, path),
                                       merge_side_of(target.files, path),
                                       merge_side_of(source.files, path)));
  }
  return out;
}

bool holds_marker_line(std::string_view text) {
  std::size_t start = 0;
  // The `<=` also checks the empty line after a final line feed, and the single empty line of
  // empty text.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // Only a line that a line feed ended loses its carriage return.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == "=======") return true;
    if (line.size() >= 8 &&
        (line.starts_with("<<<<<<< ") || line.starts_with(">>>>>>> ") || line.starts_with("||||||| ")))
      return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

Result<MergePlan> resolve(MergePlan plan, std::optional<Resolutions> resolutions,
                          std::optional<std::string> resolved_main_file) {
  std::set<std::string, std::less<>> conflicting;
  bool main_conflicts = false;
  for (const auto& c : plan.conflicts) {
    if (c.path == main_file_conflict) {
      main_conflicts = true;
    } else {
      conflicting.insert(c.path);
    }
  }
  std::set<std::string, std::less<>> named;
  if (resolutions)
    for (const auto& [path, resolution] : *resolutions) named.insert(path);

  // For example, conflicts on "a.css" and the main file need resolutions naming exactly "a.css"
  // and a resolved main file. Naming an extra path, or leaving one out, is incomplete.
  const bool complete = named == conflicting && resolved_main_file.has_value() == main_conflicts;
  if (!complete) {
    // With conflicts, any mismatch (including no resolutions at all) answers 409 with the plan.
    // Without conflicts, only a resolution that names something can mismatch, and that answer is
    // invalid input.
    if (!plan.conflicts.empty()) return std::unexpected(unresolved(plan));
    return std::unexpected(
        ApiError::invalid("Resolutions may only name files that conflict in this merge."));
  }

  if (resolutions) {
    for (auto& [path, resolution] : *resolutions) {
      // A null resolution deletes the path from the merged files.
      if (!resolution) {
        plan.files.erase(path);
        continue;
      }
      if (holds_marker_line(*resolution))
        return std::unexpected(
            ApiError::invalid("Remove conflict markers before publishing your resolution."));
      plan.files.insert_or_assign(path, std::move(*resolution));
    }
  }
  if (resolved_main_file) plan.main_file = std::move(*resolved_main_file);

  std::vector<model::FileInput> inputs;
  inputs.reserve(plan.files.size());
  for (auto& [path, content] : plan.files) inputs.push_back({path, std::move(content)});
  // The file set is built again against the final main file, and any refusal from it is passed on.
  // The conflicts are cleared only once that has succeeded.
  BV_TRY(auto files, model::file_set(std::move(inputs), plan.main_file));
  plan.files = std::move(files);
  plan.conflicts.clear();
  return plan;
}

}  // namespace brevant_vops::branches
