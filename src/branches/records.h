#pragma once
// The branches of a vop and the links of its versions.
//
// `main` is the vop's canonical line: a trigger on `vops` creates it with the vop and keeps its
// pointer equal to the vop's current version, and its host label is the vop's own name. Every
// other branch is a child of another branch with its own current version and the preview
// label "{vop}--{branch}". Each inserted version gets one immutable link row (written by a
// trigger on `versions`) naming its branch, its parent, an optional merge parent and an
// optional approver; `settings` tells that trigger what to write for the versions a
// transaction inserts from then on. Without settings a version is linked to `main`, with
// `main`'s current version as parent.
//
// The reads run on the pool outside any transaction and see committed rows only.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/transaction.h"
#include "error/result.h"
#include "model/author.h"
#include "model/row.h"
#include "model/uuid.h"
#include "model/version.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::branches {

// One row of `vop_branches`.
struct Branch {
  std::string name;
  // Absent exactly for `main`.
  std::optional<std::string> parent;
  std::string preview_label;
  // Absent only inside the transaction that creates the branch, before its first publish.
  std::optional<model::Uuid> current_version_id;

  static constexpr auto columns() {
    return model::columns(model::column("name", &Branch::name),
                          model::column("parent", &Branch::parent),
                          model::column("preview_label", &Branch::preview_label),
                          model::column("current_version_id", &Branch::current_version_id));
  }

  template <model::RowLike R>
  static model::Decoded<Branch> from_row(const R& row) {
    return model::read_row<Branch>(row);
  }

  bool operator==(const Branch&) const = default;
};

// {"current_version_id", "name", "parent", "preview_label"}.
void to_json(nlohmann::json& j, const Branch& branch);

// The branch of the live vop; 404 NOT_FOUND for a missing or deleted vop and a missing branch.
boost::asio::awaitable<Result<Branch>> get(const db::Store& store, model::Uuid org_id,
                                           model::Uuid vop_id, std::string name);

// The branch's current version; 500 INTERNAL_ERROR for a branch without one.
boost::asio::awaitable<Result<model::Version>> head(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id, std::string name);

// The versions saved on the branch (not those inherited from its parent), newest first.
boost::asio::awaitable<Result<std::vector<model::Version>>> versions(const db::Store& store,
                                                                     model::Uuid org_id,
                                                                     model::Uuid vop_id,
                                                                     std::string name);

// The same versions as the database renders the whole row in JSON, each with its link's
// "branch", "approver_id" and "approver_client".
boost::asio::awaitable<Result<nlohmann::json>> version_entries(const db::Store& store,
                                                               model::Uuid org_id,
                                                               model::Uuid vop_id,
                                                               std::string name);

// Every branch of the live vop: `main` first, then the others oldest first, ties by name.
boost::asio::awaitable<Result<std::vector<Branch>>> list(const db::Store& store,
                                                         model::Uuid org_id, model::Uuid vop_id);

// How the versions inserted later in `tx` are linked: their branch, an explicit parent (none:
// the branch's current version at the insert), a merge parent and an approver (author id and
// client). Call it after the vop and branch locks are taken and before the insert.
boost::asio::awaitable<Result<void>> settings(db::Transaction& tx, const std::string& branch,
                                              const std::optional<model::Uuid>& parent,
                                              const std::optional<model::Uuid>& merge_parent,
                                              const std::optional<model::Author>& approver);

}  // namespace brevant_vops::branches
