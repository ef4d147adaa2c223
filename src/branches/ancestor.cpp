/*
 * Finds the merge base of two vop versions. `ancestor` loads every link row of the vop into a map,
 * and `nearest_common` walks breadth-first from each of the two versions to learn its distance to
 * every ancestor. It then ranks the ancestors the two walks share, and the store loads the winner.
 * The search itself takes only the map, so it can run without the database.
 */
#include "branches/ancestor.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <tuple>
#include <utility>

#include "db/store.h"

namespace brevant_vops::branches {

namespace {

constexpr std::string_view kSelectVopLinks =
    "SELECT version_id,parent_id,merge_parent_id FROM vop_version_links WHERE org_id=$1 AND "
    "vop_id=$2";

using Depths = std::map<model::Uuid, std::int64_t>;

// Each entry is a version reachable from `start`, mapped to its fewest edges from it; `start`
// itself maps to 0.
Depths depths_from(const LinkMap& links, const model::Uuid& start) {
  Depths depths;
  std::deque<std::pair<model::Uuid, std::int64_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [id, depth] = queue.front();
    queue.pop_front();
    // In breadth-first order the first visit to a version carries its shortest distance. Later,
    // longer paths are dropped, which also ends any cycle.
    if (!depths.emplace(id, depth).second) continue;
    auto link = links.find(id);
    if (link == links.end()) continue;
    if (link->second.parent) queue.emplace_back(*link->second.parent, depth + 1);
    if (link->second.merge_parent) queue.emplace_back(*link->second.merge_parent, depth + 1);
  }
  return depths;
}

}  // namespace

std::optional<model::Uuid> nearest_common(const LinkMap& links, const model::Uuid& a,
                                          const model::Uuid& b) {
  const Depths from_a = depths_from(links, a);
  const Depths from_b = depths_from(links, b);
  std::optional<std::tuple<std::int64_t, std::int64_t, model::Uuid>> best;
  for (const auto& [id, d1] : from_a) {
    auto other = from_b.find(id);
    if (other == from_b.end()) continue;
    const std::int64_t d2 = other->second;
    // Tuples compare member by member. X at distances 1 and 3 ranks (4,3,X), and Y at 2 and 2
    // ranks (4,2,Y), so Y wins; equal sums and maxima fall to the lower id.
    std::tuple rank{d1 + d2, std::max(d1, d2), id};
    if (!best || rank < *best) best = rank;
  }
  if (!best) return std::nullopt;
  return std::get<2>(*best);
}

boost::asio::awaitable<Result<model::Version>> ancestor(const db::Store& store, model::Uuid org_id,
                                                        model::Uuid vop_id, model::Uuid a,
                                                        model::Uuid b) {
  db::Pool pool = store.pool();
  BV_CO_TRY(auto rows, co_await pool.query(kSelectVopLinks, org_id, vop_id));
  BV_CO_TRY(auto pairs, rows.map([](const db::Row& row) {
    return std::pair{row.get<model::Uuid>("version_id"),
                     Link{row.get<std::optional<model::Uuid>>("parent_id"),
                          row.get<std::optional<model::Uuid>>("merge_parent_id")}};
  }));
  // A version with no row here has no edges, so both walks stop at it.
  LinkMap links(std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
  auto base = nearest_common(links, a, b);
  if (!base)
    co_return std::unexpected(
        ApiError(409, "NO_MERGE_BASE", "These branches have no common saved ancestor."));
  co_return co_await store.version(org_id, vop_id, *base);
}

}  // namespace brevant_vops::branches
