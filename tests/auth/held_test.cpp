// The platform's refusal of a label, and the reply of the sign-on exchange.
#include <gtest/gtest.h>

#include "auth/platform_hosting.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

// held_kind falls back to app for any body it cannot read or whose details.owner_kind is not
// exactly the string vop; vop becomes deleted_vop only when tombstoned is the JSON boolean true,
// so a string "true" or an upper-case VOP does not count, and other top-level members are ignored.
TEST(HeldTest, KindFromTheRefusalBody) {
  const std::vector<std::pair<std::string, Held::Kind>> cases = {
      {"", Held::Kind::app},
      {"not json", Held::Kind::app},
      {"[]", Held::Kind::app},
      {R"({"details":"vop"})", Held::Kind::app},
      {R"({"details":{"owner_kind":"app"}})", Held::Kind::app},
      {R"({"details":{"owner_kind":"VOP","tombstoned":true}})", Held::Kind::app},
      {R"({"details":{"owner_kind":5}})", Held::Kind::app},
      {R"({"details":{"owner_kind":"vop"}})", Held::Kind::vop},
      {R"({"details":{"owner_kind":"vop","tombstoned":false}})", Held::Kind::vop},
      {R"({"details":{"owner_kind":"vop","tombstoned":"true"}})", Held::Kind::vop},
      {R"({"details":{"owner_kind":"vop","tombstoned":true},"error":"x"})", Held::Kind::deleted_vop},
  };
  for (const auto& [body, kind] : cases) EXPECT_EQ(held_kind(body), kind) << body;
}

TEST(HeldTest, RefusalNamesTheLabelAskedFor) {
  const struct {
    Held::Kind kind;
    std::string code, message, details;
  } cases[] = {
      {Held::Kind::app, "ADDRESS_HELD_BY_APP",
       "'shop' is already the address of an app in this organisation. Choose another name for this vop.",
       R"({"label":"shop","owner_kind":"app","tombstoned":false})"},
      {Held::Kind::vop, "ADDRESS_HELD_BY_VOP",
       "'shop' is already the address of another vop in this organisation. Choose another name.",
       R"({"label":"shop","owner_kind":"vop","tombstoned":false})"},
      {Held::Kind::deleted_vop, "ADDRESS_HELD_BY_DELETED_VOP",
       "'shop' belonged to a vop that was deleted. A vop address is never reused, so choose another name.",
       R"({"label":"shop","owner_kind":"vop","tombstoned":true})"},
  };
  for (const auto& c : cases) {
    // Each kind gives a 409 with no retry_after whose message quotes the label asked for and whose
    // details repeat label, owner_kind and tombstoned.
    auto error = Held::refusal(c.kind, "shop");
    EXPECT_EQ(error.status, 409);
    EXPECT_EQ(error.body.code, c.code);
    EXPECT_EQ(error.body.message, c.message);
    EXPECT_EQ(error.body.details.dump(), c.details);
    EXPECT_EQ(error.retry_after, std::nullopt);
  }
}

TEST(HeldTest, SignInReplyNeedsAllSevenMembersOnce) {
  // The reply needs member_id, org_id, org_slug, vop_id, session_token, host_aud and
  // session_ttl_seconds, each once; unknown members such as extra are ignored, and the TTL takes
  // the whole unsigned 64-bit range, up to 18446744073709551615.
  const std::string good =
      R"({"member_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f",)"
      R"("org_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","org_slug":"acme",)"
      R"("vop_id":"11111111-1111-4111-8111-111111111111","session_token":"s",)"
      R"("host_aud":"h.acme.example","session_ttl_seconds":18446744073709551615,"extra":true})";
  auto in = read_vop_sign_in(good);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->session_ttl_seconds, UINT64_MAX);
  EXPECT_EQ(in->host_aud, "h.acme.example");
  EXPECT_EQ(in->vop_id.str(), "11111111-1111-4111-8111-111111111111");

  // Swaps the first occurrence of from in the good reply, so each refused body differs from it in
  // one place.
  auto replace = [&](std::string_view from, std::string_view to) {
    auto s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The TTL must be written as a non-negative integer, so -1, 1.5, 3600.0 and the string "3600"
  // all fail, as do a missing TTL, a repeated org_slug, a vop_id that is no UUID, and a body that
  // is not an object.
  const std::vector<std::string> refused = {
      replace("18446744073709551615", "-1"),
      replace("18446744073709551615", "1.5"),
      replace("18446744073709551615", "3600.0"),
      replace("18446744073709551615", "\"3600\""),
      replace(",\"session_ttl_seconds\":18446744073709551615", ""),
      replace("\"org_slug\":\"acme\"", "\"org_slug\":\"acme\",\"org_slug\":\"acme\""),
      replace("\"vop_id\":\"11111111-1111-4111-8111-111111111111\"", "\"vop_id\":\"v\""),
      "not json",
      "[]",
  };
  for (const auto& body : refused) EXPECT_FALSE(read_vop_sign_in(body)) << body;
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
