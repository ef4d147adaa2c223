// The start-up check that keeps the service's identity keys out of the platform's key set and
// insists that the platform's set is sound.
#include <gtest/gtest.h>

#include "identity/encoding.h"
#include "identity/signer.h"
#include "keys.h"

namespace brevant_vops::identity {
namespace {
namespace BV_FILE_SCOPE {

using testing::key_files;
using testing::read_text;

IdentitySigner load(const std::string& path) { return std::move(*IdentitySigner::from_pem(read_text(path))); }

std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().body.code; }

TEST(PlatformSeparationTest, TableOfPlatformKeySets) {
  auto own = load(key_files().pkcs8);
  const json::Value mine = own.public_jwk();
  const json::Value platform = load(key_files().other).public_jwk();
  const std::string auth_kid = platform["kid"];
  auto with = [](json::Value v, const char* name, json::Value value) {
    v[name] = std::move(value);
    return v;
  };
  std::string huge(1025, '\xA5');
  huge[0] = '\x01';
  json::Value oversized = with(platform, "n", base64url(huge));

  struct Case {
    std::string name;
    json::Value document;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"sound", {{"auth_kid", auth_kid}, {"keys", {platform}}}, "ok"},
      {"other members ignored", {{"auth_kid", auth_kid}, {"keys", {platform}}, {"x", 1}}, "ok"},
      {"no auth_kid", {{"keys", {platform}}}, "IDENTITY_JWKS_INVALID"},
      {"empty auth_kid", {{"auth_kid", ""}, {"keys", {platform}}}, "IDENTITY_JWKS_INVALID"},
      {"auth_kid not text", {{"auth_kid", 3}, {"keys", {platform}}}, "IDENTITY_JWKS_INVALID"},
      {"keys not an array", {{"auth_kid", auth_kid}, {"keys", platform}}, "IDENTITY_JWKS_INVALID"},
      {"not an object", json::Value::array({platform}), "IDENTITY_JWKS_INVALID"},
      {"empty keys", {{"auth_kid", auth_kid}, {"keys", json::Value::array()}}, "IDENTITY_JWKS_INVALID"},
      {"auth_kid names no key", {{"auth_kid", std::string(64, 'a')}, {"keys", {platform}}},
       "IDENTITY_JWKS_INVALID"},
      {"auth_kid is ours", {{"auth_kid", own.kid()}, {"keys", {platform}}}, "IDENTITY_KEY_REUSES_AUTH"},
      {"our key published", {{"auth_kid", auth_kid}, {"keys", {platform, mine}}},
       "IDENTITY_KEY_IN_PLATFORM_JWKS"},
      // Found by its material before the platform key's own (wrong) kid is judged.
      {"our n and e under another kid",
       {{"auth_kid", auth_kid}, {"keys", {platform, with(mine, "kid", "k2")}}},
       "IDENTITY_KEY_IN_PLATFORM_JWKS"},
      {"our kid on other material",
       {{"auth_kid", auth_kid}, {"keys", {platform, with(platform, "kid", own.kid())}}},
       "IDENTITY_KEY_IN_PLATFORM_JWKS"},
      {"kid repeated", {{"auth_kid", auth_kid}, {"keys", {platform, platform}}}, "IDENTITY_JWKS_INVALID"},
      {"kid does not match the key",
       {{"auth_kid", "k1"}, {"keys", {with(platform, "kid", "k1")}}}, "IDENTITY_JWKS_INVALID"},
      {"kid missing", {{"auth_kid", auth_kid}, {"keys", {platform, json::Value{{"kty", "RSA"}}}}},
       "IDENTITY_JWKS_INVALID"},
      {"key not an object", {{"auth_kid", auth_kid}, {"keys", {platform, "key"}}}, "IDENTITY_JWKS_INVALID"},
      {"8192-bit key", {{"auth_kid", auth_kid}, {"keys", {platform, oversized}}}, "IDENTITY_JWKS_INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(own.validate_platform_separation(c.document)), c.code) << c.name;
}

TEST(PlatformSeparationTest, ThePreviousKeyMayNotBePublishedEither) {
  auto other = load(key_files().other);
  auto own = std::move(*load(key_files().pkcs8).with_previous_public_jwk(other.public_jwk()));
  json::Value document = {{"auth_kid", other.kid()}, {"keys", {other.public_jwk()}}};
  auto result = own.validate_platform_separation(document);
  ASSERT_FALSE(result);
  // The previous key's kid is the platform's auth_kid: that is named first.
  EXPECT_EQ(result.error().debug(),
            ApiError(503, "IDENTITY_KEY_REUSES_AUTH",
                     "Vops cannot publish the platform auth key; use separate current and previous "
                     "identity keys.")
                .debug());
}

TEST(PlatformSeparationTest, RefusalTexts) {
  auto own = load(key_files().pkcs8);
  auto invalid = own.validate_platform_separation(json::Value::object());
  EXPECT_EQ(invalid.error().debug(),
            ApiError(503, "IDENTITY_JWKS_INVALID",
                     "The platform JWKS must contain auth_kid and unique, valid RS256 signing keys; "
                     "update auth and its signer config.")
                .debug());
  auto platform = load(key_files().other).public_jwk();
  auto published = own.validate_platform_separation(
      {{"auth_kid", platform["kid"]}, {"keys", {platform, own.public_jwk()}}});
  EXPECT_EQ(published.error().debug(),
            ApiError(503, "IDENTITY_KEY_IN_PLATFORM_JWKS",
                     "A vops identity key is published in the platform JWKS. Remove it from auth; "
                     "ADDITIONAL_JWKS_SIGNERS must remain unset for vops (D31).")
                .debug());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::identity
