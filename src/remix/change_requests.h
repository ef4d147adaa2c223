#pragma once
// Change requests: a frozen snapshot of a vop's files proposed from one branch to another, kept
// with the target vop until a member of the target's organisation applies it (remix/apply.h).
//
// A child branch proposes to its parent in the same vop; the `main` branch of a remix proposes
// to `main` of its source, which may be another organisation's. The request carries the base
// the merge starts from: for a child, the merge base with the parent; for a remix, the source
// version it was copied from.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/result.h"
#include "json/record.h"
#include "model/author.h"
#include "model/uuid.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::remix {

// The body of POST change-requests.
struct Proposal {
  // The proposing branch of the vop in the path.
  std::string branch;
  // The branch's current version as the proposer reviewed it.
  model::Uuid source_version_id;
  // Stored exactly as sent; 1–200 bytes with something besides white space.
  std::string title;

  static constexpr auto json_fields() {
    return json::fields(json::required("branch", &Proposal::branch),
                        json::required("source_version_id", &Proposal::source_version_id),
                        json::required("title", &Proposal::title));
  }

  bool operator==(const Proposal&) const = default;
};

// Records the request with its target under the proposing vop's row lock, with the
// "change_request.proposed" event on the target. {"id", "target_branch", "target_org_id",
// "target_vop_id"}.
boost::asio::awaitable<Result<nlohmann::json>> propose(const db::Store& store, model::Uuid org_id,
                                                       model::Uuid vop_id, Proposal proposal,
                                                       const model::Author& author);

// {"change_requests": the vop's incoming requests without their files, newest first}.
boost::asio::awaitable<Result<nlohmann::json>> list(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id);

}  // namespace brevant_vops::remix
