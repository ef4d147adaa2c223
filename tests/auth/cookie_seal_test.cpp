// The sealed session cookie: only the key and the cookie name it was sealed for open it.
#include <gtest/gtest.h>

#include "auth/base64.h"
#include "auth/cookie_seal.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

// A 64-byte secret of one repeated character, the shortest that from_secret accepts.
CookieKey key_of(char fill) { return *CookieKey::from_secret(std::string(64, fill)); }

TEST(CookieSealTest, OpensOnlyUnderItsKeyAndName) {
  const auto key = key_of('k');
  const auto sealed = *seal_cookie(key, "__zn2_session_acme", "session-token");
  EXPECT_EQ(open_cookie(key, "__zn2_session_acme", sealed), "session-token");
  EXPECT_EQ(open_cookie(key_of('x'), "__zn2_session_acme", sealed), std::nullopt);
  // The name is bound in: a cookie of one organisation cannot be replayed as another's.
  EXPECT_EQ(open_cookie(key, "__zn2_session_other", sealed), std::nullopt);
  // Two seals of the same value under the same key and name differ, so each seal draws fresh
  // randomness.
  EXPECT_NE(*seal_cookie(key, "__zn2_session_acme", "session-token"), sealed);
}

// The two secrets differ only in bytes 0 to 31, yet one opens the other's cookie, so only bytes 32
// to 63 feed the cipher.
TEST(CookieSealTest, OnlyTheSecondHalfOfTheKeyEncrypts) {
  auto a = std::string(32, 'a') + std::string(32, 'z');
  auto b = std::string(32, 'b') + std::string(32, 'z');
  const auto sealed = *seal_cookie(*CookieKey::from_secret(a), "n", "v");
  EXPECT_EQ(open_cookie(*CookieKey::from_secret(b), "n", sealed), "v");
}

TEST(CookieSealTest, LayoutIsNonceCiphertextTagInPaddedBase64) {
  const auto sealed = *seal_cookie(key_of('k'), "n", "abcde");
  const auto raw = base64_decode(sealed);
  ASSERT_TRUE(raw);
  // A 12-byte nonce, 5 bytes of ciphertext for abcde and a 16-byte tag make 33 bytes, which encode
  // to 44 characters.
  EXPECT_EQ(raw->size(), 12u + 5u + 16u);
  EXPECT_EQ(sealed.size() % 4, 0u);
}

TEST(CookieSealTest, RefusesDamagedValues) {
  const auto key = key_of('k');
  auto sealed = *seal_cookie(key, "n", "token");
  auto raw = *base64_decode(sealed);
  // Byte 14 lies in the ciphertext, which spans bytes 12 to 16 after the nonce.
  raw[14] ^= 1;
  // 27 bytes is one short of nonce plus tag (28); an extra padding character must also fail.
  const std::vector<std::string> damaged = {
      base64_encode(raw),                    // ciphertext changed
      sealed.substr(0, sealed.size() - 4),   // tag cut short
      base64_encode(raw.substr(0, 27)),      // shorter than nonce and tag
      "",
      "not base64!",
      sealed + "=",
  };
  for (const auto& value : damaged) EXPECT_EQ(open_cookie(key, "n", value), std::nullopt) << value;
}

// Decryption can succeed and still be refused when the plaintext is not UTF-8, while an empty
// plaintext round-trips.
TEST(CookieSealTest, RefusesPlaintextThatIsNotUtf8) {
  const auto key = key_of('k');
  EXPECT_EQ(open_cookie(key, "n", *seal_cookie(key, "n", "\xff\xfe")), std::nullopt);
  EXPECT_EQ(open_cookie(key, "n", *seal_cookie(key, "n", "")), "");
}

// A 76-byte secret yields the same key as its first 64 bytes.
TEST(CookieSealTest, KeysComeFromTheFirst64BytesOfASecret) {
  EXPECT_FALSE(CookieKey::from_secret(std::string(63, 's')));
  EXPECT_FALSE(CookieKey::from_secret(""));
  const std::string long_secret(76, 's');
  EXPECT_EQ(CookieKey::from_secret(long_secret)->bytes, key_of('s').bytes);
}

TEST(CookieSealTest, SessionCookieTextBelongsToTheExactHost) {
  const auto key = key_of('k');
  const auto text = *session_cookie(key, "acme", "tok", 3600);
  ASSERT_TRUE(text.starts_with("__zn2_session_acme="));
  // 19 is the length of __zn2_session_acme=, 18 characters of name plus the equals sign; the value
  // runs to the first semicolon.
  const auto value = text.substr(19, text.find(';') - 19);
  EXPECT_EQ(open_cookie(key, "__zn2_session_acme", value), "tok");
  EXPECT_TRUE(text.ends_with("; HttpOnly; SameSite=Lax; Secure; Path=/; Max-Age=3600")) << text;
  // With no Domain attribute the browser returns the cookie only to the exact host that set it.
  EXPECT_EQ(text.find("Domain"), std::string::npos);
  // A Max-Age of UINT64_MAX is written as INT64_MAX.
  EXPECT_TRUE(session_cookie(key, "acme", "tok", UINT64_MAX)->ends_with("Max-Age=9223372036854775807"));
}

// base64url must be unpadded with no stray bits (YWJ leaves bits set past the last byte) and takes
// only - and _; standard base64 must carry exactly the right padding, so YQ= and unpadded +/8
// fail.
TEST(Base64Test, DecodersAreStrict) {
  EXPECT_EQ(base64url_decode("YWI"), "ab");
  EXPECT_EQ(base64url_decode("YWI="), std::nullopt);
  EXPECT_EQ(base64url_decode("YWJ"), std::nullopt);  // bits set past the last byte
  EXPECT_EQ(base64url_decode("Y"), std::nullopt);
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
  EXPECT_EQ(base64url_decode("+/8"), std::nullopt);
  EXPECT_EQ(base64_decode("+/8="), std::string("\xfb\xff"));
  EXPECT_EQ(base64_decode("+/8"), std::nullopt);
  EXPECT_EQ(base64_decode("YQ=="), "a");
  EXPECT_EQ(base64_decode("YQ="), std::nullopt);
  EXPECT_EQ(base64_decode("Y==="), std::nullopt);
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
