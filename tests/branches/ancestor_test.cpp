// The merge-base search on small version graphs. Ids are numbered so that a lower number is a
// lower id.
#include <gtest/gtest.h>

#include <array>

#include "branches/ancestor.h"

namespace brevant_vops::branches {
namespace {
namespace BV_FILE_SCOPE {

model::Uuid id(int n) {
  model::Uuid out;
  out.bytes[15] = static_cast<std::uint8_t>(n);
  return out;
}

// Each entry: version, parent (0 for none), merge parent (0 for none).
LinkMap graph(std::initializer_list<std::array<int, 3>> edges) {
  LinkMap links;
  for (const auto& [version, parent, merge_parent] : edges)
    links[id(version)] = Link{parent ? std::optional(id(parent)) : std::nullopt,
                              merge_parent ? std::optional(id(merge_parent)) : std::nullopt};
  return links;
}

TEST(AncestorTest, SmallGraphs) {
  // Linear: 1 <- 2 <- 3.
  const LinkMap linear = graph({{1, 0, 0}, {2, 1, 0}, {3, 2, 0}});
  // A child branch (20) made from 10, then one save on the parent (11).
  const LinkMap forked = graph({{10, 0, 0}, {20, 10, 0}, {11, 10, 0}});
  // The child (20, 21) merged into the parent once (12 = 11 + 20), then both went on
  // (13 on the parent, 21 on the child).
  const LinkMap merged_once =
      graph({{10, 0, 0}, {20, 10, 0}, {11, 10, 0}, {12, 11, 20}, {21, 20, 0}, {13, 12, 0}});
  // Criss-cross: 30 and 40 both from 1; 31 merges 40 into 30, 41 merges 30 into 40.
  const LinkMap criss_cross = graph({{1, 0, 0}, {30, 1, 0}, {40, 1, 0}, {31, 30, 40}, {41, 40, 30}});
  // Two candidates of summed depth 4: 50 at depths 2 and 2, 5 (a lower id) at 1 and 3.
  const LinkMap tie_on_sum = graph({{5, 0, 0},  {50, 0, 0},  {60, 61, 5},  {61, 50, 0},
                                    {70, 71, 72}, {71, 50, 0}, {72, 73, 0}, {73, 5, 0}});
  // Two histories of one vop that never meet; 99 has no link row at all.
  const LinkMap disjoint = graph({{1, 0, 0}, {2, 1, 0}, {8, 0, 0}, {9, 8, 0}});

  struct Case {
    const char* name;
    const LinkMap& links;
    int a, b;
    int base;  // 0: none
  };
  const Case cases[] = {
      {"the same version twice", linear, 3, 3, 3},
      {"linear, either order", linear, 3, 1, 1},
      {"linear, the other order", linear, 1, 3, 1},
      {"fast-forward", linear, 2, 3, 2},
      {"fork: the branch point", forked, 11, 20, 10},
      {"second merge in the same direction: the child version merged last", merged_once, 13, 21, 20},
      {"criss-cross: equal ranks, the lower id", criss_cross, 31, 41, 30},
      {"equal sums: the smaller larger depth", tie_on_sum, 60, 70, 50},
      {"disjoint histories", disjoint, 2, 9, 0},
      {"a version without a link row", disjoint, 99, 2, 0},
      {"a version without a link row, twice", disjoint, 99, 99, 99},
  };
  for (const auto& c : cases) {
    auto got = nearest_common(c.links, id(c.a), id(c.b));
    if (c.base == 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, id(c.base)) << c.name;
    }
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::branches
