// The store credential: minted deterministically in its fixed layout, verified for its own
// vop in any UUID spelling, and refused when altered, foreign or malformed.
#include <gtest/gtest.h>

#include "auth/base64.h"
#include "store/vop_store.h"
#include "web/control/router.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

static_assert(credential_prefix == web::STORE_CREDENTIAL_PREFIX,
              "the router must recognise what the vop store mints");

const auto org = *model::Uuid::parse("11111111-2222-4333-8444-555555555555");
const auto vop = *model::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const auto other_vop = *model::Uuid::parse("01234567-89ab-4cde-8f01-23456789abcd");

std::shared_ptr<const secrets::SecretKey> key(std::uint8_t first = 0) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(first + i);
  return std::make_shared<const secrets::SecretKey>(bytes);
}

std::shared_ptr<const VopStore> store_with(std::shared_ptr<const secrets::SecretKey> k) {
  return *VopStore::create(db::Pool(), std::move(k), std::nullopt, std::nullopt, std::nullopt);
}

std::string brief(const ApiError& e) {
  return std::to_string(e.status) + " " + e.body.code + " " + e.body.message;
}

const std::string invalid =
    "401 INVALID_STORE_CREDENTIAL The store credential is invalid for this vop.";

TEST(StoreCredential, IsOneDeterministicLineOfTheFixedLayout) {
  const auto vops = store_with(key());
  auto minted = vops->capability(org, vop);
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->size(), credential_length);
  EXPECT_EQ(minted->substr(0, 71),
            "vsc1_11111111222243338444555555555555.aaaaaaaabbbb4ccc8dddeeeeeeeeeeee.");
  EXPECT_EQ(*vops->capability(org, vop), *minted);
  EXPECT_NE(*vops->capability(org, other_vop), *minted);
  EXPECT_NE(*store_with(key(1))->capability(org, vop), *minted);
  // The tag is HMAC-SHA256 under the key of "vop-cap/1{org}/{vop}", computed outside the
  // service.
  EXPECT_EQ(minted->substr(71), "4hHn0_nHiadj3fUWnQXYDAIcKF8U1vVpKa1EvJBv8hU");
}

TEST(StoreCredential, VerifiesForItsOwnVopInAnyUuidSpelling) {
  const auto vops = store_with(key());
  const auto minted = *vops->capability(org, vop);
  const auto signature = minted.substr(71);
  for (const std::string& text : {minted, "vsc1_" + org.str() + "." + vop.str() + "." + signature,
                                  "vsc1_{11111111-2222-4333-8444-555555555555}.urn:uuid:AAAAAAAA-"
                                  "BBBB-4CCC-8DDD-EEEEEEEEEEEE." +
                                      signature}) {
    auto verified = vops->verify_capability(text, vop);
    ASSERT_TRUE(verified) << text << ": " << verified.error();
    EXPECT_EQ(*verified, org);
  }
}

TEST(StoreCredential, RefusesAlteredForeignAndMalformedText) {
  const auto vops = store_with(key());
  const auto minted = *vops->capability(org, vop);
  const auto head = minted.substr(0, 71);
  const auto signature = minted.substr(71);
  auto changed = minted;
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  auto raw = *auth::base64url_decode(signature);
  const auto short_signature = auth::base64url_encode(raw.substr(0, 31));
  const auto padded = auth::base64url_encode(raw.substr(0, 31)) + "=";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a changed signature character", changed},
      {"a fourth part", minted + ".x"},
      {"an empty signature", head},
      {"an empty vop part", "vsc1_11111111222243338444555555555555.." + signature},
      {"a 31-byte signature", head + short_signature},
      {"a padded signature", head + padded},
      {"another prefix", "vsc2_" + minted.substr(5)},
      {"the prefix alone", "vsc1_"},
      {"shorter than the prefix", "vsc"},
      {"nothing", ""},
      {"minted by another key", *store_with(key(7))->capability(org, vop)},
      {"another organisation named", "vsc1_0123456789ab4cde8f0123456789abcd" + minted.substr(37)},
      {"an organisation that is no UUID", "vsc1_x." + minted.substr(38)},
  };
  for (const auto& [label, text] : cases) {
    auto verified = vops->verify_capability(text, vop);
    ASSERT_FALSE(verified) << label;
    EXPECT_EQ(brief(verified.error()), invalid) << label;
  }

  auto foreign = vops->verify_capability(minted, other_vop);
  ASSERT_FALSE(foreign) << "vop A's credential on vop B's path";
  EXPECT_EQ(brief(foreign.error()), invalid);
}

TEST(StoreCredential, WithoutAKeyNothingIsMintedOrAccepted) {
  const auto minted = *store_with(key())->capability(org, vop);
  const auto keyless = store_with(nullptr);
  const std::string not_configured =
      "503 SECRETS_NOT_CONFIGURED Configure the service's 32-byte VOPS_SECRET_KEY; no secret "
      "value was returned.";
  EXPECT_EQ(brief(keyless->capability(org, vop).error()), not_configured);
  EXPECT_EQ(brief(keyless->verify_capability(minted, vop).error()), not_configured);
  // A malformed credential is refused as such before the key is needed.
  EXPECT_EQ(brief(keyless->verify_capability("vsc1_x", vop).error()), invalid);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
