#pragma once
// The three-way merge of two lines of work of one vop, as pure functions: no lock, no input or
// output. Every merge of the service (a branch into its parent or child, a change request into
// its target) computes its result here, and nothing is ever merged silently: wherever the two
// sides disagree the plan carries a conflict, and a plan is published only after `resolve` has
// been given an explicit resolution for exactly its conflicting paths.
//
//   auto plan = branches::plan(base, target, source);        // preview: show it as JSON
//   BV_TRY(auto ready, branches::resolve(std::move(plan), std::move(resolutions),
//                                        std::move(resolved_main_file)));
//   // publish ready.main_file and ready.files
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.h"
#include "model/files.h"
#include "model/version.h"

namespace brevant_vops::branches {

// The pseudo-path of a conflict about which file is the main file.
inline constexpr std::string_view main_file_conflict = "@main_file";

// One path on which the two sides disagree.
struct Conflict {
  // A file path, or "@main_file".
  std::string path;
  // The path's content in each snapshot (for "@main_file": that snapshot's main file path);
  // nothing where the snapshot lacks the path.
  std::optional<std::string> base;
  std::optional<std::string> target;
  std::optional<std::string> source;
  // The three sides between conflict markers, as a person would edit them.
  std::string markers;

  bool operator==(const Conflict&) const = default;
};

struct MergePlan {
  // The merged files. A path in conflict holds the target's content when the target has it
  // and is left out otherwise; both paths of a file/directory clash stay.
  model::FileSet files;
  std::string main_file;
  // Per-path conflicts in path order, then the main-file conflict, then the clashes.
  std::vector<Conflict> conflicts;

  bool operator==(const MergePlan&) const = default;
};

// A resolution per conflicting path: the new content, or nothing to delete the path.
using Resolutions = std::map<std::string, std::optional<std::string>, std::less<>>;

// {"base", "markers", "path", "source", "target"}, a missing side null.
void to_json(nlohmann::json& j, const Conflict& conflict);
// {"conflicts", "files", "main_file"}.
void to_json(nlohmann::json& j, const MergePlan& plan);

// Merges `source` into `target`, both descended from `base`. Never fails.
MergePlan plan(const model::Version& base, const model::Version& target,
               const model::Version& source);

// One conflict with its marker text: "<<<<<<< target\n", the target side ("[deleted]" when
// missing), "\n||||||| base\n", the base side ("[absent]"), "\n=======\n", the source side
// ("[deleted]") and "\n>>>>>>> source\n".
Conflict conflict(std::string_view path, const std::optional<std::string>& base,
                  const std::optional<std::string>& target,
                  const std::optional<std::string>& source);

// The plan with every conflict resolved and its files checked as a save's would be; or
// 409 MERGE_CONFLICT (details {"plan": the unresolved plan}) unless the resolutions name exactly
// the conflicting paths and `resolved_main_file` is given exactly when the main file conflicts;
// 400 INVALID_REQUEST when a clean plan is given resolutions, when a resolution still holds a
// conflict marker line, or when the resulting files are refused by `model::file_set`.
Result<MergePlan> resolve(MergePlan plan, std::optional<Resolutions> resolutions,
                          std::optional<std::string> resolved_main_file);

// Whether a resolution's text still holds a line that a conflict marker would leave behind.
bool holds_marker_line(std::string_view text);

}  // namespace brevant_vops::branches
