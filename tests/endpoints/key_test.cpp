// Endpoint secrets derived from the service key: a fixed vector computed independently, purity,
// and sensitivity to every input.
#include <gtest/gtest.h>

#include "endpoints/encoding.h"
#include "endpoints/key.h"

namespace brevant_vops::endpoints {
namespace {
namespace BV_FILE_SCOPE {

EndpointKey key() {
  EndpointKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i * 7);
  return k;
}

const auto org = *model::Uuid::parse("11111111-2222-4333-8444-555555555555");
const auto vop = *model::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const auto secret = *model::Uuid::parse("01234567-89ab-4cde-8f01-23456789abcd");

TEST(EndpointKey, DerivesTheHmacOfLabelAndIdsAsPrefixedBase64url) {
  // HMAC-SHA256(key, "brevant-vops endpoint/1" ‖ org ‖ vop ‖ secret), computed outside the
  // service.
  EXPECT_EQ(key().derive(org, vop, secret), "bve_T4wNGZXgkuzQJ-4cNve9InDzsH4ur8-d8pWJTSm1T6M");
  EXPECT_EQ(key().derive(org, vop, secret).size(), secret_length);
}

TEST(EndpointKey, EveryInputChangesTheSecret) {
  const auto base = key().derive(org, vop, secret);
  EXPECT_EQ(key().derive(org, vop, secret), base);
  for (std::size_t i = 0; i < 32; ++i) {
    auto k = key();
    k.bytes[i] ^= 1;
    EXPECT_NE(k.derive(org, vop, secret), base) << "key byte " << i;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    auto a = org, b = vop, c = secret;
    a.bytes[i] ^= 1;
    b.bytes[i] ^= 1;
    c.bytes[i] ^= 1;
    EXPECT_NE(key().derive(a, vop, secret), base) << "org byte " << i;
    EXPECT_NE(key().derive(org, b, secret), base) << "vop byte " << i;
    EXPECT_NE(key().derive(org, vop, c), base) << "secret byte " << i;
  }
  EXPECT_NE(key().derive(vop, org, secret), base) << "the ids' order matters";
}

TEST(EndpointKey, DigestIsTheSha256OfTheText) {
  const auto d = digest("bve_abc");
  std::string hex;
  for (auto b : d) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "ecd96f0076ccad9e95935be2ed9c8ef4368ae5e0ae1deaaf3693ae1bba7915be");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::endpoints
