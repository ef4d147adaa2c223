// The e-mail worker's request functions on their own: the bearer check and its header rules,
// single-valued headers, record ids and the JSON media-type test.
#include <gtest/gtest.h>

#include "triggers/http/request.h"

namespace brevant_vops::testing::triggers {
namespace {
namespace BV_FILE_SCOPE {

namespace http = brevant_vops::triggers::http;
using net::Headers;

// An 80-byte token of lowercase hex digits: 64 a's followed by the 16 hex digits.
const std::string token = std::string(64, 'a') + "0123456789abcdef";

// Reduces a result to "ok" or "status message", so each case is one string comparison.
std::string outcome(const Result<void>& result) {
  if (result) return "ok";
  return std::to_string(result.error().status) + " " + result.error().body.message;
}

// Only "Bearer", one space and exactly the configured bytes pass: scheme case, extra spaces, one
// extra byte or upper-cased hex all fail. A missing or repeated header is a 400, while a DEL byte
// makes the header invalid. A session header, even empty, or a cookie refuses an otherwise right
// token.
TEST(InboxRequest, AuthorizesOnlyTheConfiguredBearerToken) {
  const std::string no_session = "401 Sign in with a current member session to continue.";
  const std::string exactly_one =
      "400 Supply exactly one inbox recipient, delivery ID and authorization header.";
  struct Case {
    std::string name;
    Headers headers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"right token", {{"authorization", "Bearer " + token}}, "ok"},
      {"missing", {}, exactly_one},
      {"twice", {{"authorization", "Bearer " + token}, {"authorization", "Bearer " + token}}, exactly_one},
      {"not header text", {{"authorization", "Bearer " + token + "\x7f"}}, "400 Invalid inbox header."},
      {"lower-case scheme", {{"authorization", "bearer " + token}}, no_session},
      {"other scheme", {{"authorization", "Basic " + token}}, no_session},
      {"short", {{"authorization", "Bear"}}, no_session},
      {"second space", {{"authorization", "Bearer  " + token}}, no_session},
      {"one more byte", {{"authorization", "Bearer " + token + "0"}}, no_session},
      {"upper-case hex", {{"authorization", "Bearer " + std::string(64, 'A') + "0123456789ABCDEF"}}, no_session},
      {"513 bytes", {{"authorization", "Bearer " + std::string(513, 'a')}}, no_session},
      {"empty token", {{"authorization", "Bearer "}}, no_session},
      {"session header", {{"authorization", "Bearer " + token}, {"x-session-token", ""}}, no_session},
      {"cookie", {{"cookie", "a=b"}, {"authorization", "Bearer " + token}}, no_session},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(http::authorized(token, c.headers)), c.expected);
  }
  // A token of exactly 512 bytes is compared, not refused for its length.
  const std::string long_token(512, 'b');
  EXPECT_EQ(outcome(http::authorized(long_token, {{"authorization", "Bearer " + long_token}})), "ok");
}

// With no configured token the answer is 503, even though empty headers would otherwise give a 400
// for the missing header.
TEST(InboxRequest, WithoutATokenNothingElseIsLookedAt) {
  auto refused = http::authorized(std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().body.code, "INBOX_NOT_CONFIGURED");
}

// The value keeps its spaces, tabs and case. A value with bytes outside ASCII, here a UTF-8 é, is
// refused.
TEST(InboxRequest, HeaderValueComesBackUnchanged) {
  auto value = http::header({{"x-vops-inbox-to", " A@b\t"}}, "x-vops-inbox-to");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, " A@b\t");
  EXPECT_FALSE(http::header({{"x-vops-inbox-to", "caf\xc3\xa9"}}, "x-vops-inbox-to"));
}

// Upper case, braces, the urn:uuid: prefix, no hyphens and the all-zero id are all accepted. A
// leading space is not trimmed and is refused.
TEST(InboxRequest, RecordIdsInEveryStandardForm) {
  for (std::string text : {"6F9619FF-8B86-D011-B42D-00CF4FC964FF",
                           "{6f9619ff-8b86-d011-b42d-00cf4fc964ff}",
                           "urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff",
                           "6f9619ff8b86d011b42d00cf4fc964ff",
                           "00000000-0000-0000-0000-000000000000"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(http::id(text));
  }
  auto spaced = http::id(" 6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().body.message, "Record IDs must be UUIDs.");
}

// Parameters and surrounding spaces are allowed, but the type is matched case-sensitively and a
// control byte is refused. A second content-type header after a JSON one does not change the
// answer, and no header means not JSON.
TEST(InboxRequest, JsonMediaTypeTest) {
  struct Case {
    Headers headers;
    bool json;
  };
  const std::vector<Case> cases = {
      {{{"content-type", "application/json"}}, true},
      {{{"content-type", "application/json; charset=utf-8"}}, true},
      {{{"content-type", "  application/json  "}}, true},
      {{{"content-type", "application/json"}, {"content-type", "text/plain"}}, true},
      {{{"content-type", "Application/JSON"}}, false},
      {{{"content-type", "text/plain"}}, false},
      {{{"content-type", "application/json\x01"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers.front().second);
    EXPECT_EQ(http::is_json(c.headers), c.json);
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::triggers
