// How `cookie` headers are read for member authentication: every piece must read, and a name
// may appear once across all headers.
#include <gtest/gtest.h>

#include "expect_error.h"
#include "auth/cookies.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

struct Case {
  std::vector<std::string_view> headers;
  int status;  // 0: read
  std::map<std::string, std::string> cookies = {};
};

TEST(CookiesTest, ReadsOrRefusesEachHeaderSet) {
  const std::vector<Case> cases = {
      {{}, 0, {}},
      {{"a=1"}, 0, {{"a", "1"}}},
      {{"a=1; b=2"}, 0, {{"a", "1"}, {"b", "2"}}},
      {{"a=1;b=2", "c=3"}, 0, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {{"  a = 1 \t"}, 0, {{"a", "1"}}},
      {{"a="}, 0, {{"a", ""}}},
      {{"a=x=y"}, 0, {{"a", "x=y"}}},
      {{"a%20b=%41%zz%4"}, 0, {{"a b", "A%zz%4"}}},
      {{"a=1+2"}, 0, {{"a", "1+2"}}},
      {{"a=1;"}, 401},           // the empty piece after a trailing ";"
      {{"a=1;;b=2"}, 401},
      {{""}, 401},
      {{"a"}, 401},
      {{"=1"}, 401},
      {{" =1"}, 401},
      {{"a=%ff"}, 401},          // not UTF-8 once decoded
      {{"a=\x01"}, 401},         // not visible ASCII
      {{"a=\xc3\xa9"}, 401},
      {{"a=1; a=2"}, 400},
      {{"a=1", "a=2"}, 400},
      {{"x=1; b=2; x=3"}, 400},
      {{"a=1; a=2;"}, 400},      // pieces are read in order: the repeat comes first
      {{"a=1;", "a=2"}, 401},
      {{"%61=1; a=2"}, 400},     // names compare once decoded
  };
  for (const auto& c : cases) {
    auto read = read_cookies(c.headers);
    std::string shown;
    for (auto h : c.headers) shown += "[" + std::string(h) + "]";
    if (c.status == 0) {
      ASSERT_TRUE(read.has_value()) << shown << " " << read.error();
      EXPECT_EQ(*read, c.cookies) << shown;
    } else {
      ASSERT_FALSE(read.has_value()) << shown;
      EXPECT_EQ(read.error().status, c.status) << shown;
    }
  }
}

TEST(CookiesTest, RefusalsSayWhatToDo) {
  EXPECT_TRUE(testing::same_error(read_cookies({"a=1; a=1"}).error(),
            ApiError::invalid("Duplicate authentication cookies must be cleared before signing in again.")));
  EXPECT_TRUE(testing::same_error(read_cookies({"a"}).error(), ApiError::unauthenticated()));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
