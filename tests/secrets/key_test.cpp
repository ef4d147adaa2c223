// The service key and sealed values: the key's text form, the sealed layout against a vector
// computed outside the service, and every way a sealed value must refuse to open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/key.h"
#include "secrets/secret_store.h"

namespace brevant_vops::secrets {
namespace {
namespace BV_FILE_SCOPE {

const auto org = *model::Uuid::parse("11111111-2222-4333-8444-555555555555");
const auto vop = *model::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const auto group = *model::Uuid::parse("01234567-89ab-4cde-8f01-23456789abcd");

// The key bytes equal their index, so byte i is i, giving the key 00 01 … 1f that the known vector
// below was computed under.
std::array<std::uint8_t, key_size> counting() {
  std::array<std::uint8_t, key_size> bytes{};
  for (std::size_t i = 0; i < key_size; ++i) bytes[i] = std::uint8_t(i);
  return bytes;
}

// Reads two hex digits per byte, high digit first; the loop needs i + 1 < size, so an odd trailing
// digit is dropped, e.g. "0a0" yields the single byte 0x0a.
Sealed from_hex_bytes(std::string_view hex) {
  Sealed out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Every refusal to open must look the same to a caller, the generic internal error, so no distinct
// code tells which check failed; ASSERT_FALSE returns only from this helper, so a caller's loop
// goes on to its next case.
void expect_internal(const Result<std::string>& r, const std::string& label) {
  ASSERT_FALSE(r) << label;
  EXPECT_EQ(r.error(), ApiError::internal()) << label;
}

// Each pair is read high nibble first, so "0a" is 10 and not 160, and upper and lower case digits
// mix freely; the result must equal counting() byte for byte.
TEST(SecretKey, FromHexReadsMixedCaseDigitsHighNibbleFirst) {
  auto key = SecretKey::from_hex("000102030405060708090a0B0c0D0e0F101112131415161718191A1b1C1d1E1f");
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::ranges::equal(key->bytes(), counting()));
}

// Every malformed key text yields the same 503 with empty details, so the error never echoes any
// of the text it was given.
TEST(SecretKey, FromHexRefusesEverythingButSixtyFourDigits) {
  // Each case is built from 64 valid digits so that only its named defect differs; several are
  // still 64 bytes long (a newline in place of a digit, a leading 0x, a blank, two non-ASCII
  // bytes), so length alone cannot pass them and every character must be checked.
  const std::string good(64, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"63 digits", good.substr(1)},
      {"65 digits", good + "a"},
      {"trailing newline", good + "\n"},
      {"newline in place of a digit", good.substr(1) + "\n"},
      {"leading 0x", "0x" + good.substr(2)},
      {"leading blank", " " + good.substr(1)},
      {"non-hex letter", good.substr(1) + "g"},
      {"non-ASCII byte", good.substr(2) + "\xc3\xa9"},
  };
  for (const auto& [label, text] : cases) {
    auto key = SecretKey::from_hex(text);
    ASSERT_FALSE(key) << label;
    EXPECT_EQ(key.error().status, 503) << label;
    EXPECT_EQ(key.error().body.code, "SECRETS_NOT_CONFIGURED") << label;
    EXPECT_EQ(key.error().body.message,
              "Configure the service's 32-byte VOPS_SECRET_KEY; no secret value was returned.")
        << label;
    EXPECT_EQ(key.error().body.details, nlohmann::json::object()) << label;
  }
}

// The associated data is organisation/scope word/scope id/name, with ids in lowercase without
// braces even when parsed from a braced uppercase form; the database form has no name part.
TEST(AssociatedData, NamesTheRowInCanonicalIdForm) {
  const auto upper = *model::Uuid::parse("{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}");
  EXPECT_EQ(associated_data(org, scope_vop, upper, "API_TOKEN"),
            "11111111-2222-4333-8444-555555555555/vop/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/API_TOKEN");
  EXPECT_EQ(associated_data(org, scope_group, group, "X"),
            "11111111-2222-4333-8444-555555555555/group/01234567-89ab-4cde-8f01-23456789abcd/X");
  EXPECT_EQ(database_associated_data(org, vop),
            "11111111-2222-4333-8444-555555555555/database/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
}

TEST(SecretKey, OpensStandardAesGcmComputedElsewhere) {
  // AES-256-GCM under the key 00 01 … 1f, nonce 01 … 0c, of "héllo" with this associated
  // data, computed with Python's cryptography package.
  const SecretKey key(counting());
  // The layout is the 12-byte nonce 01 … 0c, then the 6 ciphertext bytes of the 6-byte UTF-8 text,
  // then the 16-byte tag: 12 + 6 + 16 = 34 bytes, the 68 hex digits below.
  const auto aad = associated_data(org, scope_vop, vop, "API_TOKEN");
  const auto sealed =
      from_hex_bytes("0102030405060708090a0b0c6d29f3b980fbfa2e2050e790f90b53d3ccc6fa996d2c");
  auto plain = key.open(aad, sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "h\xc3\xa9llo");
}

// A seal's length is the value's plus 28 (12 nonce bytes and 16 tag bytes), so "v" gives 29 bytes;
// the 70000-byte value shows that seal itself sets no length limit.
TEST(SecretKey, SealsWithAFreshNonceAndOpensBack) {
  const SecretKey key(counting());
  const auto aad = associated_data(org, scope_group, group, "NAME");
  for (const std::string& value : {std::string(), std::string("v"), std::string("h\xc3\xa9llo"),
                                  std::string(70000, 'x')}) {
    auto a = key.seal(aad, value);
    auto b = key.seal(aad, value);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), value.size() + 28);
    EXPECT_NE(*a, *b) << "two seals of one value must differ";
    // The first 12 bytes are the nonce, so differing prefixes show that each seal picks a new
    // nonce rather than reusing one.
    EXPECT_NE(std::vector(a->begin(), a->begin() + 12), std::vector(b->begin(), b->begin() + 12));
    auto opened_a = key.open(aad, *a);
    auto opened_b = key.open(aad, *b);
    ASSERT_TRUE(opened_a && opened_b);
    EXPECT_EQ(*opened_a, value);
    EXPECT_EQ(*opened_b, value);
  }
}

// A sealed value opens only under exactly the associated data it was sealed with: a changed name,
// scope word, scope id or organisation, the database form for the same vop, or an empty string all
// fail.
TEST(SecretKey, RefusesToOpenUnderAnyOtherRowOrKey) {
  const SecretKey key(counting());
  const auto sealed = *key.seal(associated_data(org, scope_vop, vop, "API_TOKEN"), "value");
  const std::vector<std::pair<std::string, std::string>> others = {
      {"other name", associated_data(org, scope_vop, vop, "API_TOKEN2")},
      {"other scope word", associated_data(org, scope_group, vop, "API_TOKEN")},
      {"other scope id", associated_data(org, scope_vop, group, "API_TOKEN")},
      {"other organisation", associated_data(group, scope_vop, vop, "API_TOKEN")},
      {"database password of the vop", database_associated_data(org, vop)},
      {"empty", ""},
  };
  for (const auto& [label, aad] : others) expect_internal(key.open(aad, sealed), label);

  auto other_bytes = counting();
  // Flipping the lowest bit of the last key byte is enough to make opening fail.
  other_bytes[31] ^= 1;
  const SecretKey other(other_bytes);
  expect_internal(other.open(associated_data(org, scope_vop, vop, "API_TOKEN"), sealed),
                  "other key");
}

TEST(SecretKey, RefusesAlteredTruncatedAndNonTextValues) {
  const SecretKey key(counting());
  const auto aad = database_associated_data(org, vop);
  const auto sealed = *key.seal(aad, "0123456789abcdef");
  // For the 16-byte value the sealed form is 16 + 28 = 44 bytes, so this covers every nonce,
  // ciphertext and tag byte once.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto altered = sealed;
    altered[i] ^= 0x01;
    expect_internal(key.open(aad, altered), "byte " + std::to_string(i) + " flipped");
  }
  expect_internal(key.open(aad, std::span(sealed).first(sealed.size() - 1)), "tag cut short");
  // Below 28 bytes there is no room for a nonce and a tag, so these inputs are refused.
  expect_internal(key.open(aad, Sealed(27, 0)), "27 bytes");
  expect_internal(key.open(aad, Sealed()), "nothing");
  // 28 bytes is the size of an empty value, so it is decrypted: and fails the tag check.
  expect_internal(key.open(aad, Sealed(28, 0)), "28 zero bytes");

  // Sealing accepts any bytes, but open refuses plaintext that is not UTF-8 even after the tag
  // checks out, with the same internal error.
  const auto binary = *key.seal(aad, std::string("\xff\xfe", 2));
  expect_internal(key.open(aad, binary), "plaintext not UTF-8");
}

// After a move the source holds only zero bytes, so the key material is left in one object only.
TEST(SecretKey, MovingWipesTheSource) {
  SecretKey first(counting());
  SecretKey second(std::move(first));
  EXPECT_TRUE(std::ranges::equal(second.bytes(), counting()));
  EXPECT_TRUE(std::ranges::all_of(first.bytes(), [](std::uint8_t b) { return b == 0; }));
}

// The test can observe only that the text ends empty.
TEST(Wipe, ZeroesAndEmptiesTheText) {
  std::string text = "a secret";
  wipe(text);
  EXPECT_TRUE(text.empty());
}

TEST(SecretStore, CipherAndEncryptWithoutAKeyRefuseEvenARemoval) {
  // A default pool is enough here: with no key both calls are refused without any stored data
  // being needed.
  const SecretStore store{db::Pool(), nullptr};
  ASSERT_FALSE(store.cipher());
  EXPECT_EQ(store.cipher().error(), not_configured());
  // A removal (nullopt) seals nothing, yet it is refused with the same 503 as a value.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("v")}) {
    auto sealed = store.encrypt(org, scope_vop, vop, "NAME", value);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().status, 503);
    EXPECT_EQ(sealed.error().body.code, "SECRETS_NOT_CONFIGURED");
  }
}

TEST(SecretStore, EncryptChecksTheValueThenSealsItForItsRow) {
  const SecretStore store{db::Pool(), std::make_shared<const SecretKey>(counting())};
  ASSERT_TRUE(store.cipher());

  // A removal succeeds and carries no sealed bytes, so the result is an engaged Result holding an
  // empty optional.
  auto removal = store.encrypt(org, scope_vop, vop, "NAME", std::nullopt);
  ASSERT_TRUE(removal);
  EXPECT_FALSE(removal->has_value());

  const std::string e_acute = "\xc3\xa9";
  std::string multibyte;
  while (multibyte.size() <= max_value_bytes) multibyte += e_acute;  // 32769 characters
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"one byte over", std::string(max_value_bytes + 1, 'x')},
      {"fewer characters than the bound but more bytes", multibyte},
      {"NUL at the end", std::string("value\0", 6)},
      {"only a NUL", std::string(1, '\0')},
  };
  for (const auto& [label, value] : refused) {
    auto sealed = store.encrypt(org, scope_vop, vop, "NAME", value);
    ASSERT_FALSE(sealed) << label;
    EXPECT_EQ(sealed.error(),
              ApiError::invalid("Secret values must be NUL-free and at most 65536 bytes."))
        << label;
  }

  // Both ends of the allowed range pass: an empty value seals to 28 bytes and a value of exactly
  // max_value_bytes to that length plus 28.
  for (const std::string& value : {std::string(), std::string(max_value_bytes, 'x')}) {
    auto sealed = store.encrypt(org, scope_group, group, "NAME", value);
    ASSERT_TRUE(sealed && sealed->has_value()) << value.size();
    EXPECT_EQ((*sealed)->size(), value.size() + 28);
    auto opened = store.key->open(associated_data(org, scope_group, group, "NAME"), **sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, value);
    // The same group id under the vop scope word must not open, so the scope word is bound into
    // every seal.
    expect_internal(store.key->open(associated_data(org, scope_vop, group, "NAME"), **sealed),
                    "sealed for the group, opened as a vop secret");
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::secrets
