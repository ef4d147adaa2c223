#pragma once
// The merge base of two versions of a vop: their common ancestor nearest to both in the
// two-parent version graph that `vop_version_links` records (each version names its parent
// and, for a merge, its merge parent).
//
//   BV_CO_TRY(model::Version base, co_await branches::ancestor(store, org, vop, a, b));
#include <map>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "model/version.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::branches {

// The edges out of one version, towards older versions.
struct Link {
  std::optional<model::Uuid> parent;
  std::optional<model::Uuid> merge_parent;
};

using LinkMap = std::map<model::Uuid, Link>;

// The common ancestor of `a` and `b` (either may be the other's ancestor, or the same
// version) with the least summed distance, then the least larger distance, then the lowest id;
// nothing when the two share no ancestor. A version without a link row has no edges. The walk
// has no depth limit; each walk visits a version once.
std::optional<model::Uuid> nearest_common(const LinkMap& links, const model::Uuid& a,
                                          const model::Uuid& b);

// Reads every link of the vop through the pool (outside any transaction of the caller), then
// loads the merge base with `Store::version`. 409 NO_MERGE_BASE when there is none; the
// refusals of `Store::version` pass through.
boost::asio::awaitable<Result<model::Version>> ancestor(const db::Store& store, model::Uuid org_id,
                                                        model::Uuid vop_id, model::Uuid a,
                                                        model::Uuid b);

}  // namespace brevant_vops::branches
