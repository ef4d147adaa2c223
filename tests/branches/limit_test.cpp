// The branch limit as the variable's text sets it.
#include <gtest/gtest.h>

#include "branches/limit.h"

namespace brevant_vops::branches {
namespace {
namespace BV_FILE_SCOPE {

// Each case passes one variable text to branch_limit. An unset variable gives the default of 100.
// Zero, negatives, words, spaces, decimals, more than one sign and any value past the int64
// maximum are refused; 9223372036854775808 is one above that maximum.
TEST(BranchLimitTest, Values) {
  struct Case {
    std::optional<std::string_view> value;
    std::int64_t limit;  // 0: refused
  };
  const Case cases[] = {
      {std::nullopt, 100}, {"1", 1},    {"+5", 5},   {"007", 7},
      {"9223372036854775807", 9223372036854775807}, {"0", 0},  {"-3", 0},
      {"ten", 0},          {"", 0},     {" 5", 0},   {"5 ", 0},  {"+", 0},
      {"++5", 0},          {"+-5", 0},  {"5.0", 0},  {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    auto got = branch_limit(c.value);
    const std::string shown = c.value ? "\"" + std::string(*c.value) + "\"" : "unset";
    // A zero limit in the table marks a refusal, and every refused text must give the same 503,
    // code and message.
    if (c.limit == 0) {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().status, 503) << shown;
      EXPECT_EQ(got.error().body.code, "BRANCH_LIMIT_NOT_CONFIGURED") << shown;
      EXPECT_EQ(got.error().body.message, "VOPS_LIMIT_BRANCHES_PER_VOP must be a positive integer.");
    } else {
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(*got, c.limit) << shown;
    }
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::branches
