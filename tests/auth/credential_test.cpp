// Where a member's session token is found, in which order, and when a cookie-authenticated
// write must name its own HTTPS origin.
#include <gtest/gtest.h>

#include "expect_error.h"
#include "auth/credential.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

// find_credential gets both keys, current first, and a cookie sealed under the previous secret
// still opens.
const CookieKey current = *CookieKey::from_secret(std::string(64, 'c'));
const CookieKey previous = *CookieKey::from_secret(std::string(64, 'p'));

// Builds name=value for the organisation's own cookie, sealed with that same name so that it opens
// only under it.
std::string own(std::string_view slug, std::string_view token, const CookieKey& key = current) {
  const auto name = own_cookie_name(slug);
  return name + "=" + *seal_cookie(key, name, token);
}

struct Case {
  std::string name;
  Headers headers;
  std::optional<std::string> hint;
  // Holds the expected session token when status is 0, otherwise the expected error code.
  std::string token;  // expected token, or the refusal's code
  int status = 0;     // 0: found
  bool from_cookie = false;
};

TEST(CredentialTest, FirstSourcePresentWins) {
  // Order shown by the rows: x-session-token (name in any case), then Authorization with the exact
  // scheme Bearer and one space, then the own cookie when a hint is given, then
  // brevant_auth.session_token. A present but unusable source refuses with 401 instead of falling
  // through, even an own cookie that opens under no key, while a repeated credential header or
  // cookie name refuses with 400 first.
  const std::vector<Case> cases = {
      {"session header", {{"x-session-token", "s1"}}, {}, "s1", 0, false},
      {"session header beats a malformed authorization",
       {{"authorization", "Basic x"}, {"x-session-token", "s1"}}, {}, "s1", 0, false},
      {"session header beats cookies",
       {{"x-session-token", "s1"}, {"cookie", "brevant_auth.session_token=p"}}, {}, "s1", 0, false},
      {"session header with a tab", {{"X-Session-Token", "s\t1"}}, {}, "s\t1", 0, false},
      {"empty session header", {{"x-session-token", ""}}, {}, "SESSION_REQUIRED", 401},
      {"non-ASCII session header", {{"x-session-token", "s\xc3\xa9"}}, {}, "SESSION_REQUIRED", 401},
      {"two session headers", {{"x-session-token", "a"}, {"x-session-token", "a"}}, {},
       "INVALID_REQUEST", 400},
      {"two authorization headers",
       {{"x-session-token", "a"}, {"authorization", "Bearer a"}, {"authorization", "Bearer b"}},
       {}, "INVALID_REQUEST", 400},
      {"bearer", {{"authorization", "Bearer b1"}}, {}, "b1", 0, false},
      {"bearer keeps a second space", {{"authorization", "Bearer  b1"}}, {}, " b1", 0, false},
      {"bearer beats cookies", {{"authorization", "Bearer b1"}, {"cookie", own("acme", "o")}},
       "acme", "b1", 0, false},
      {"bare bearer word", {{"authorization", "Bearer "}}, {}, "SESSION_REQUIRED", 401},
      {"lower-case scheme", {{"authorization", "bearer b1"}}, {}, "SESSION_REQUIRED", 401},
      {"other scheme", {{"authorization", "Basic b1"}}, {}, "SESSION_REQUIRED", 401},
      {"own cookie", {{"cookie", own("acme", "o1")}}, "acme", "o1", 0, true},
      {"own cookie sealed under the previous secret", {{"cookie", own("acme", "o1", previous)}},
       "acme", "o1", 0, true},
      {"own cookie beats the platform cookie",
       {{"cookie", "brevant_auth.session_token=p1; " + own("acme", "o1")}}, "acme", "o1", 0, true},
      {"own cookie that opens under no key is not skipped",
       {{"cookie", "brevant_auth.session_token=p1"},
        {"cookie", own("acme", "o1", *CookieKey::from_secret(std::string(64, 'x')))}},
       "acme", "SESSION_REQUIRED", 401},
      {"own cookie that opens to nothing", {{"cookie", own("acme", "")}}, "acme",
       "SESSION_REQUIRED", 401},
      {"another organisation's cookie falls through",
       {{"cookie", own("other", "o1") + "; brevant_auth.session_token=p1"}}, "acme", "p1", 0,
       true},
      {"no hint reads only the platform cookie",
       {{"cookie", own("acme", "o1") + "; brevant_auth.session_token=p%2B1"}}, {}, "p+1", 0, true},
      {"empty platform cookie", {{"cookie", "brevant_auth.session_token="}}, {},
       "SESSION_REQUIRED", 401},
      {"unrelated cookies only", {{"cookie", "theme=dark"}}, "acme", "SESSION_REQUIRED", 401},
      {"nothing at all", {}, "acme", "SESSION_REQUIRED", 401},
      {"a duplicate unrelated cookie",
       {{"cookie", "theme=dark; brevant_auth.session_token=p1"}, {"cookie", "theme=light"}}, {},
       "INVALID_REQUEST", 400},
      {"a trailing semicolon", {{"cookie", "brevant_auth.session_token=p1;"}}, {},
       "SESSION_REQUIRED", 401},
  };
  const std::vector<CookieKey> keys = {current, previous};
  for (const auto& c : cases) {
    Request request{.headers = c.headers, .host = "acme.auth.example"};
    // The hint is the slug whose own cookie name is looked up; another slug's cookie is just
    // unrelated, so the platform cookie is used, and without a hint the platform value is
    // percent-decoded, p%2B1 to p+1.
    auto found = find_credential(request, c.hint, keys);
    if (c.status == 0) {
      ASSERT_TRUE(found) << c.name << ": " << found.error();
      EXPECT_EQ(found->session_token, c.token) << c.name;
      EXPECT_EQ(found->from_cookie, c.from_cookie) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().status, c.status) << c.name;
      EXPECT_EQ(found.error().body.code, c.token) << c.name;
    }
  }
}

// With no keys configured, an own cookie gives 503 instead of being skipped, yet a platform cookie
// needs no key and still reads.
TEST(CredentialTest, OwnCookieNeedsConfiguredKeys) {
  Request own_only{.headers = {{"cookie", own("acme", "o1")}}, .host = "h"};
  auto refused = find_credential(own_only, "acme", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().body.code, "COOKIE_AUTH_NOT_CONFIGURED");
  EXPECT_EQ(refused.error().body.message,
            "Encrypted session cookies are not configured on this service.");

  Request platform_only{.headers = {{"cookie", "brevant_auth.session_token=p1"}}, .host = "h"};
  EXPECT_EQ(find_credential(platform_only, "acme", {})->session_token, "p1");
}

TEST(CredentialTest, RefusalTexts) {
  // Two identical Authorization headers still count as a duplicate.
  Request two{.headers = {{"authorization", "Bearer a"}, {"authorization", "Bearer a"}}, .host = "h"};
  EXPECT_TRUE(testing::same_error(find_credential(two, {}, {}).error(),
            ApiError::invalid("Supply a single authentication credential header.")));
  EXPECT_EQ(origin_required().status, 403);
  EXPECT_EQ(origin_required().body.code, "ORIGIN_REQUIRED");
  EXPECT_EQ(origin_required().body.message,
            "Cookie-authenticated changes require the matching HTTPS Origin header.");
}

TEST(CredentialTest, OriginMustBeTheHostOverHttps) {
  const std::vector<std::pair<Headers, bool>> cases = {
      {{{"origin", "https://acme.auth.example"}}, true},
      {{{"Origin", "https://acme.auth.example"}, {"origin", "https://evil.example"}}, true},
      {{{"origin", "https://evil.example"}, {"origin", "https://acme.auth.example"}}, false},
      {{{"origin", "https://acme.auth.example:443"}}, false},
      {{{"origin", "http://acme.auth.example"}}, false},
      {{{"origin", "https://ACME.auth.example"}}, false},
      {{{"origin", "https://acme.auth.example/"}}, false},
      {{{"origin", "null"}}, false},
      {{}, false},
  };
  for (const auto& [headers, allowed] : cases) {
    Request request{.headers = headers, .host = "acme.auth.example"};
    EXPECT_EQ(origin_matches(request), allowed)
        << (headers.empty() ? "no origin" : headers[0].second);
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
