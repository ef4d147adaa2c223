// Verification of colleague tokens and service capabilities at a fixed clock, in the order in
// which refusals are given.
#include <gtest/gtest.h>

#include "expect_error.h"
#include "json_edit.h"
#include "auth/comms_token.h"
#include "tokens.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::with;
using testing::without;
using testing::colleague_claims;
using testing::service_claims;
using testing::sign;
using testing::sign_raw;

// Fixed clock passed to every check, so each iat and exp below is written relative to it and no
// result depends on wall time.
constexpr std::int64_t now = 1'800'000'000;
// Parsed once for the whole file and dereferenced without a check, so testing::key_hex has to meet
// the rules pinned in KeyText: even-length hex of at least 64 digits.
const CommsKey key = *CommsKey::from_hex(testing::key_hex);

struct Case {
  std::string name;
  std::string token;
  int status;  // 0: accepted
};

TEST(CommsTokenTest, ColleagueRefusalsInOrder) {
  // colleague_claims(t) sets iat to t and exp to t + 60 (ColleagueClaimsAreRead reads exp now + 59
  // from t = now - 1), so this base has a 60-second lifetime ending at now + 50.
  const auto base = colleague_claims(now - 10);
  // Header for the sign_raw rows, which sign hand-written payload text so that duplicate keys,
  // float numbers and trailing text reach the checker as written instead of being re-serialised.
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // A token whose payload segment uses the standard base64 alphabet instead of base64url, yet is
  // signed over exactly that text with the right key, so only the encoding of the segment can
  // cause its refusal.
  const std::string padded_payload = [&] {
    const auto h = testing::segment(header);
    const auto p = base64_encode(base.dump());  // standard alphabet with "=" padding
    auto signed_part = h + "." + p;
    return signed_part + "." + base64url_encode(hmac_sha256(testing::key_bytes, signed_part));
  }();
  // Baseline for the damaged rows; the signature-changed row swaps its last two characters between
  // AA and BA, which always gives text different from this one.
  const auto good = sign(base);
  // The time rows fix the window: exp strictly after now, iat not after now, and exp - iat at most
  // 60, so iat now - 1 with exp now + 60 (61 s) fails while iat now with exp now + 60 passes, and
  // iat INT64_MIN must be refused although exp - iat overflows. Other rows require an integer iat,
  // each claim once, only white space after the JSON, a string aud, autonomy exactly act, observe
  // or draft, and non-nil ids except approved_handle, while braced upper-case and urn:uuid UUID
  // forms pass.
  const std::vector<Case> cases = {
      {"a valid token", good, 0},
      {"iat equal to now", sign(with(base, {{"iat", now}, {"exp", now + 60}})), 0},
      {"iat one second ahead", sign(with(base, {{"iat", now + 1}, {"exp", now + 61}})), 401},
      {"exp equal to now", sign(with(base, {{"iat", now - 60}, {"exp", now}})), 401},
      {"exp equal to now with a blank label",
       sign(with(base, {{"iat", now - 60}, {"exp", now}, {"colleague_label", "  "}})), 422},
      {"exp before now with a blank label",
       sign(with(base, {{"iat", now - 61}, {"exp", now - 1}, {"colleague_label", "  "}})), 401},
      {"a lifetime of 61 seconds", sign(with(base, {{"iat", now - 1}, {"exp", now + 60}})), 401},
      {"iat equal to exp", sign(with(base, {{"iat", now + 5}, {"exp", now + 5}})), 401},
      {"a lifetime that overflows",
       sign(with(base, {{"iat", INT64_MIN}, {"exp", now + 5}})), 401},
      {"nbf", sign(with(base, {{"nbf", now - 10}})), 401},
      {"sub", sign(with(base, {{"sub", "x"}})), 401},
      {"aud as an array", sign(with(base, {{"aud", json::array({"brevant-vops-colleague"})}})), 401},
      {"the service audience", sign(with(base, {{"aud", "brevant-vops-service"}})), 401},
      {"another issuer", sign(with(base, {{"iss", "brevant-chat"}})), 401},
      {"no jti", sign(without(base, "jti")), 401},
      {"alg none", sign(base, "none"), 401},
      {"alg HS512", sign(base, "HS512"), 401},
      {"signed with another key", sign(base, "HS256", std::string(32, 'x')), 401},
      {"signature changed", good.substr(0, good.size() - 2) + (good.ends_with("AA") ? "BA" : "AA"), 401},
      {"payload with base64 padding", padded_payload, 401},
      {"two segments", good.substr(0, good.rfind('.')), 401},
      {"four segments", good + ".x", 401},
      {"iat with a fraction", sign_raw(header, with(base, {{"iat", now - 9.5}}).dump()), 401},
      {"iat written as a float", sign_raw(header, with(base, {{"iat", double(now - 10)}}).dump()), 401},
      {"exp as text", sign(with(base, {{"exp", std::to_string(now + 30)}})), 401},
      {"a repeated claim",
       sign_raw(header, base.dump().substr(0, base.dump().size() - 1) + R"(,"autonomy":"act"})"), 401},
      {"text after the claims", sign_raw(header, base.dump() + " x"), 401},
      {"white space after the claims", sign_raw(header, base.dump() + " \n"), 0},
      {"a header that is no object", sign_raw("[]", base.dump()), 401},
      {"autonomy Act", sign(with(base, {{"autonomy", "Act"}})), 401},
      {"autonomy acting", sign(with(base, {{"autonomy", "acting"}})), 401},
      {"observe", sign(with(base, {{"autonomy", "observe"}})), 0},
      {"draft", sign(with(base, {{"autonomy", "draft"}})), 0},
      {"a blank label and an unknown autonomy",
       sign(with(base, {{"autonomy", "acting"}, {"colleague_label", ""}})), 422},
      {"a label of control characters", sign(with(base, {{"colleague_label", "a\x01" "b"}})), 422},
      {"a nil colleague", sign(with(base, {{"colleague_id", "00000000-0000-0000-0000-000000000000"}})), 401},
      {"a nil run with a blank label",
       sign(with(base, {{"run_id", "00000000-0000-0000-0000-000000000000"}, {"colleague_label", " "}})), 422},
      {"a nil jti", sign(with(base, {{"jti", "00000000000000000000000000000000"}})), 401},
      {"an id that is no UUID", sign(with(base, {{"room_id", "room-1"}})), 401},
      {"ids in the other UUID forms",
       sign(with(base, {{"room_id", "{8B9C0D1E-2F3A-4B4C-8D5E-6F7A8B9C0D1E}"},
                        {"run_id", "urn:uuid:7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d"}})), 0},
      {"asked by null", sign(with(base, {{"asked_by_member_id", nullptr}})), 0},
      {"asked by nil", sign(with(base, {{"asked_by_member_id", "00000000-0000-0000-0000-000000000000"}})), 401},
      {"approved handle nil", sign(with(base, {{"approved_handle", "00000000-0000-0000-0000-000000000000"}})), 0},
      {"approved handle that is no UUID", sign(with(base, {{"approved_handle", "p-1"}})), 401},
      {"label of the wrong type", sign(with(base, {{"colleague_label", 5}})), 401},
  };
  // Runs every row against the same key and clock; refusal rows use ASSERT_FALSE so error() is
  // never read from an accepted result, and the message after EXPECT_TRUE is only evaluated when
  // that check fails.
  for (const auto& c : cases) {
    auto checked = check_colleague_token(c.token, key, now);
    if (c.status == 0) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().status, c.status) << c.name;
      // Only 422 maps to AUTHOR_LABEL_INVALID; the rows show a blank label winning over exp equal
      // to now, an unknown autonomy and a nil run id, while exp before now is refused as 401
      // first.
      EXPECT_EQ(checked.error().body.code,
                c.status == 422 ? "AUTHOR_LABEL_INVALID" : "COLLEAGUE_TOKEN_INVALID")
          << c.name;
    }
  }
}

// Reads an accepted token back: the label loses its surrounding spaces and tab, a UUID sent in
// upper case is printed by str() in lower case, an absent approved_handle is nullopt, and exp is
// now - 1 + 60 = now + 59.
TEST(CommsTokenTest, ColleagueClaimsAreRead) {
  auto claims = with(colleague_claims(now - 1),
                     {{"colleague_label", "  Ada bot \t"},
                      {"asked_by_member_id", "0C9D8E7F-6A5B-4C3D-9E2F-1A0B9C8D7E6F"}});
  auto colleague = check_colleague_token(sign(claims), key, now);
  ASSERT_TRUE(colleague) << colleague.error();
  EXPECT_EQ(colleague->colleague_label, "Ada bot");
  EXPECT_EQ(colleague->colleague_id.str(), "5b0c7d1e-2f3a-4b5c-8d6e-7f8091a2b3c4");
  EXPECT_EQ(colleague->org_id.str(), "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
  EXPECT_EQ(colleague->asked_by_member_id->str(), "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f");
  EXPECT_EQ(colleague->approved_handle, std::nullopt);
  EXPECT_EQ(colleague->autonomy, "act");
  EXPECT_EQ(colleague->exp, now + 59);
}

// Service capabilities share the colleague time window but take a closed set of claims: an extra
// autonomy claim, a missing or different purpose, the colleague audience, a nil org_id or a nil
// jti are each refused.
TEST(CommsTokenTest, ServiceCapabilityChecks) {
  const auto base = service_claims(now - 10);
  const std::vector<Case> cases = {
      {"a valid capability", sign(base), 0},
      {"exp equal to now", sign(with(base, {{"iat", now - 60}, {"exp", now}})), 401},
      {"a lifetime of 61 seconds", sign(with(base, {{"iat", now - 1}, {"exp", now + 60}})), 401},
      {"iat ahead", sign(with(base, {{"iat", now + 1}, {"exp", now + 30}})), 401},
      {"another purpose", sign(with(base, {{"purpose", "write_runs"}})), 401},
      {"the colleague audience", sign(with(base, {{"aud", "brevant-vops-colleague"}})), 401},
      {"an extra claim", sign(with(base, {{"autonomy", "act"}})), 401},
      {"no purpose", sign(without(base, "purpose")), 401},
      {"a nil organisation", sign(with(base, {{"org_id", "00000000-0000-0000-0000-000000000000"}})), 401},
      {"a nil jti", sign(with(base, {{"jti", "00000000-0000-0000-0000-000000000000"}})), 401},
      {"signed with another key", sign(base, "HS256", std::string(32, 'x')), 401},
  };
  for (const auto& c : cases) {
    auto checked = check_service_token(c.token, key, now);
    if (c.status == 0) {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error();
      EXPECT_EQ(checked->org_id.str(), "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
    } else {
      ASSERT_FALSE(checked) << c.name;
      // Every service refusal is the same 401 with one code and message, so the whole error is
      // compared, details and retry_after included.
      EXPECT_TRUE(testing::same_error(
          checked.error(), ApiError(401, "SERVICE_CAPABILITY_INVALID",
                                    "The comms service capability is invalid or expired. Mint a "
                                    "fresh one for this read.")))
          << c.name;
    }
  }
}

// claimed_audience only decodes the second dot-separated segment and reads a string aud, checking
// neither signature, algorithm, key nor expiry, so an alg none token still yields its audience; a
// lone segment, a non-string or missing aud, bad base64 and non-JSON give nullopt, while a missing
// third segment does not.
TEST(CommsTokenTest, ClaimedAudienceReadsWithoutVerifying) {
  const auto forged = sign(service_claims(0), "none", "wrong key");
  EXPECT_EQ(claimed_audience(forged), "brevant-vops-service");
  EXPECT_EQ(claimed_audience("x." + testing::segment(R"({"aud":"a"})")), "a");
  EXPECT_EQ(claimed_audience(testing::segment(R"({"aud":"a"})")), std::nullopt);
  EXPECT_EQ(claimed_audience("x." + testing::segment(R"({"aud":["a"]})") + ".y"), std::nullopt);
  EXPECT_EQ(claimed_audience("x." + testing::segment(R"({"iss":"a"})") + ".y"), std::nullopt);
  EXPECT_EQ(claimed_audience("x.!!!.y"), std::nullopt);
  EXPECT_EQ(claimed_audience("x." + testing::segment("not json") + ".y"), std::nullopt);
}

// 64 hex digits, or 32 bytes, is the minimum: 62 valid digits (31 bytes) get the length error,
// whereas 63 digits, a trailing newline, a 0x prefix or a non-hex g get the hex error, so an odd
// length counts as bad hex rather than short; either letter case passes.
TEST(CommsTokenTest, KeyText) {
  const std::string hex_error = "COMMS_VOPS_SIGNING_KEY_HEX must be hex.";
  const std::string short_error = "COMMS_VOPS_SIGNING_KEY_HEX requires at least 32 random bytes.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(64, 'a'), ""},
      {std::string(64, 'F'), ""},
      {std::string(128, '0'), ""},
      {std::string(62, 'a'), short_error},
      {"", short_error},
      {std::string(63, 'a'), hex_error},
      {std::string(64, 'a') + "\n", hex_error},
      {"0x" + std::string(64, 'a'), hex_error},
      {std::string(63, 'a') + "g", hex_error},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = CommsKey::from_hex(text);
    if (error.empty()) {
      EXPECT_TRUE(parsed) << text;
    } else {
      ASSERT_FALSE(parsed) << text;
      EXPECT_TRUE(testing::same_error(parsed.error(), ApiError::invalid(error))) << text;
    }
  }
  // Digits are read pairwise in order, so 00ff gives bytes 0x00 then 0xff; the expected string is
  // built with an explicit length because it starts with a NUL byte.
  EXPECT_EQ(CommsKey::from_hex("00ff" + std::string(60, '1'))->bytes.substr(0, 2),
            std::string("\x00\xff", 2));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
