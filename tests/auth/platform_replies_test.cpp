// Reading the platform's session-check and membership replies, and the texts sent to it.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "auth/platform_replies.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

// The lowercase hyphenated form that str() yields; the minimal reply below supplies the same id in
// upper case without hyphens.
constexpr std::string_view org = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// read_me needs a boolean valid, a UUID org_id and a token_type. Missing or null optional fields
// become nullopt and unknown members are ignored. A wrongly typed field, a non-UUID workspace_id,
// a duplicated key or any text after the object makes the whole reply unreadable.
TEST(PlatformRepliesTest, MeReadsOrIsUnreadable) {
  const std::string full = R"({"valid":true,"org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
    "member_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","org_slug":"acme","email":"a@b.c",
    "token_type":"session","workspace_id":null,"project_id":null,"extra":{"x":[1,2]}})";
  auto me = read_me(full);
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->valid);
  EXPECT_EQ(me->org_id.str(), org);
  EXPECT_EQ(me->member_id->str(), "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f");
  EXPECT_EQ(me->org_slug, "acme");
  EXPECT_EQ(me->email, "a@b.c");
  EXPECT_EQ(me->workspace_id, std::nullopt);

  auto minimal = read_me(R"({"valid":false,"org_id":"6F1C2D3E4A5B4C6D8E7F0A1B2C3D4E5F","token_type":"x"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->member_id, std::nullopt);
  EXPECT_EQ(minimal->email, std::nullopt);

  const std::vector<std::string> unreadable = {
      "",
      "[]",
      R"({"valid":true,"org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"})",  // no token_type
      R"({"valid":"true","org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","token_type":"jwt"})",
      R"({"valid":true,"org_id":null,"token_type":"jwt"})",
      R"({"valid":true,"org_id":"acme","token_type":"jwt"})",
      R"({"valid":true,"org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","token_type":"jwt","email":5})",
      R"({"valid":true,"org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","token_type":"jwt","workspace_id":"w"})",
      R"({"valid":true,"valid":true,"org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","token_type":"jwt"})",
      R"({"valid":true,"org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","token_type":"jwt"} {})",
  };
  for (const auto& body : unreadable) EXPECT_FALSE(read_me(body)) << body;
}

// member_id, email and role must all be present as strings, and a repeated key is refused. The
// email is kept exactly as sent, with its upper-case "A".
TEST(PlatformRepliesTest, ActiveMemberNeedsAllThree) {
  auto active = read_active_member(
      R"({"member_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","email":"A@b.c","role":"owner","x":1})");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->email, "A@b.c");
  EXPECT_EQ(active->role, "owner");
  EXPECT_FALSE(read_active_member(R"({"member_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","email":"a"})"));
  EXPECT_FALSE(read_active_member(
      R"({"member_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","email":"a","role":null})"));
  EXPECT_FALSE(read_active_member(
      R"({"member_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","email":"a","role":"x","role":"y"})"));
}

// Accepted labels run from 1 to 63 characters of lowercase letters, digits and hyphens, with no
// hyphen at either end; 64 characters is already too long.
TEST(PlatformRepliesTest, SlugsAreDnsLabels) {
  for (const std::string& ok : {std::string("a"), std::string("acme"), std::string("a-1"), std::string("0rg"), std::string(63, 'a')}) {
    EXPECT_TRUE(dns_label(ok)) << ok;
  }
  for (const std::string& bad : {std::string(), std::string("Acme"), std::string("-a"), std::string("a-"), std::string("a_b"), std::string("a.b"), std::string(64, 'a')}) {
    EXPECT_FALSE(dns_label(bad)) << bad;
  }
}

// The org id is normalised to lowercase with hyphens. In the address a space becomes "+", while
// "+" and "@" become %2B and %40. In form_encode "~" and "/" are escaped too, and non-ASCII text
// is escaped byte by byte in upper-case hex.
TEST(PlatformRepliesTest, LookupPathFormEncodesTheAddress) {
  EXPECT_EQ(lookup_path(*model::Uuid::parse("6F1C2D3E4A5B4C6D8E7F0A1B2C3D4E5F"), "Ada Lovelace+x@b.c"),
            "/v1/orgs/6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f/members/lookup?email=Ada+Lovelace%2Bx%40b.c");
  EXPECT_EQ(form_encode("*-._~/é"), "*-._%7E%2F%C3%A9");
}

// Only ASCII letters fold; the two non-ASCII byte sequences in the last check are compared as
// their bytes and stay unequal.
TEST(PlatformRepliesTest, EmailsCompareIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(equal_ignoring_ascii_case("Ada@B.c", "ada@b.C"));
  EXPECT_FALSE(equal_ignoring_ascii_case("ada@b.c", "ada@b.cc"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xc3\x89@b.c", "\xc3\xa9@b.c"));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
