#pragma once
// The changes members make to a vop's branches: creating a branch, saving and restoring on one,
// and merging an immediate parent or child branch into one. Each runs in one organisation
// transaction holding the vop's row lock (so all changes of a vop run one after another), checks
// under that lock that every branch it touches is still at the version the client saw (409
// VERSION_CONFLICT otherwise), publishes exactly one new version on exactly one branch, commits,
// and then tells the runtime. On any refusal the transaction rolls back whole.
//
// The routes (branches/routes.cpp) check the caller and read the bodies first.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "branches/bodies.h"
#include "branches/merge.h"
#include "branches/records.h"
#include "error/result.h"
#include "model/author.h"
#include "model/bodies.h"
#include "model/files.h"
#include "model/uuid.h"
#include "model/version.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::branches {

// A new child of `input.parent` starting from the parent's `base_version_id`, with its preview
// label "{vop}--{name}" reserved at the platform before the commit. Returns the branch as read
// after the commit.
boost::asio::awaitable<Result<Branch>> create(const db::Store& store, model::Uuid org_id,
                                              model::Uuid vop_id, const model::Author& author,
                                              CreateBranch input);

// A new version of `branch` with the body's files; its main file is the body's, or the current
// version's when the body names none.
boost::asio::awaitable<Result<model::Version>> save(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id, const std::string& branch,
                                                    const model::Author& author,
                                                    model::SaveFiles input);

// A new version of `branch` with the files of `version_id`, any version of the vop. The caller
// is checked after the branch and the version are found, so a stale or unknown one answers
// first.
boost::asio::awaitable<Result<model::Version>> restore(const db::Store& store, model::Uuid org_id,
                                                       model::Uuid vop_id,
                                                       const std::string& branch,
                                                       model::Uuid version_id,
                                                       const std::optional<model::Author>& author,
                                                       model::RestoreVersion input);

// What a merge preview shows; nothing of it is written.
struct MergePreview {
  // The merge base the search found (not the request's field of the same name).
  model::Uuid base_version_id;
  // From the target version's files to the merged files.
  std::vector<model::FileDiff> diff;
  MergePlan plan;
  model::Uuid source_version_id;
  model::Uuid target_version_id;
};

// {"base_version_id", "diff", "plan", "source_version_id", "target_version_id"}.
void to_json(nlohmann::json& j, const MergePreview& preview);

// The merge of the branch `input.source` into `target`; the two must be parent and child.
// A preview answers the plan; a publish answers the new version of `target`, whose link has the
// source version as merge parent.
boost::asio::awaitable<Result<std::variant<MergePreview, model::Version>>> merge(
    const db::Store& store, model::Uuid org_id, model::Uuid vop_id, const std::string& target,
    const model::Author& author, Merge input);

}  // namespace brevant_vops::branches
