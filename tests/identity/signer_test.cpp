// The identity signer against the openssl command line as the reference for key ids, moduli
// and signatures.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "identity/encoding.h"
#include "identity/signer.h"
#include "keys.h"

namespace brevant_vops::identity {
namespace {
namespace BV_FILE_SCOPE {

using testing::key_files;
using testing::read_text;
using testing::shell;
using testing::write_text;

IdentitySigner load(const std::string& path) {
  auto signer = IdentitySigner::from_pem(read_text(path));
  if (!signer) throw std::runtime_error(signer.error().display());
  return std::move(*signer);
}

std::string openssl_kid(const std::string& pem_path) {
  auto digest = shell("openssl rsa -in " + pem_path +
                      " -RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha256 -r");
  return digest.substr(0, 64);
}

std::string openssl_modulus_hex(const std::string& pem_path) {
  auto line = shell("openssl rsa -in " + pem_path + " -noout -modulus 2>/dev/null");
  auto hex = line.substr(line.find('=') + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

struct Statement {
  std::string header_text;
  std::string claims_text;
  json::Ordered claims;
  std::string signing_input;
  std::string signature;
};

Statement split(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  Statement s;
  s.header_text = *base64url_decode(token.substr(0, first));
  s.claims_text = *base64url_decode(token.substr(first + 1, second - first - 1));
  s.claims = json::Ordered::parse(s.claims_text);
  s.signing_input = token.substr(0, second);
  s.signature = *base64url_decode(token.substr(second + 1));
  return s;
}

bool verifies(const std::string& pem_path, const std::string& input, const std::string& signature) {
  std::string pem = read_text(pem_path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::vector<std::string> keys_of(const json::Ordered& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

const model::Uuid org = *model::Uuid::parse("6f1c7a52-0c55-4b4e-9d4e-3a8b6c1d2e3f");
const model::Uuid vop = *model::Uuid::parse("0b7e3c1a-9f2d-4c6e-8a5b-1d2e3f4a5b6c");
const model::Uuid member = *model::Uuid::parse("11111111-2222-4333-8444-555555555555");

TEST(IdentityKeyTest, KeyIdAndJwkMatchOpenssl) {
  auto signer = load(key_files().pkcs8);
  EXPECT_EQ(signer.kid(), openssl_kid(key_files().pkcs8));
  const auto& jwk = signer.public_jwk();
  EXPECT_EQ(json::write(jwk), json::write(json::Value{{"alg", "RS256"}, {"e", "AQAB"}, {"kid", signer.kid()},
                                                       {"kty", "RSA"}, {"n", jwk["n"]}, {"use", "sig"}}));
  auto n = base64url_decode(jwk["n"].get<std::string>());
  ASSERT_TRUE(n);
  EXPECT_EQ(lower_hex(*n), openssl_modulus_hex(key_files().pkcs8));
  EXPECT_EQ(public_key_kid(jwk), signer.kid());
}

TEST(IdentityKeyTest, Pkcs1AndPkcs8OfOneKeyAreTheSameSigner) {
  EXPECT_EQ(load(key_files().pkcs1).kid(), load(key_files().pkcs8).kid());
}

TEST(IdentityKeyTest, RefusesWhatIsNoUsableRsaKey) {
  struct Case {
    std::string name;
    std::string pem;
    std::string message;
  };
  const std::string pkcs_message = "The vops identity key must be a PKCS#1 or PKCS#8 RSA PEM.";
  const std::vector<Case> cases = {
      {"1024 bits", read_text(key_files().small), "The vops identity key must be at least 2048 bits."},
      {"EC key", read_text(key_files().ec), pkcs_message},
      {"garbage", "not a key at all", pkcs_message},
      {"empty", "", pkcs_message},
      {"not UTF-8", "\xff\xfe-----BEGIN PRIVATE KEY-----", pkcs_message},
      {"public key only", shell("openssl pkey -in " + key_files().pkcs8 + " -pubout 2>/dev/null"), pkcs_message},
  };
  for (const auto& c : cases) {
    auto result = IdentitySigner::from_pem(c.pem);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().debug(), ApiError::invalid(c.message).debug()) << c.name;
  }
}

TEST(IdentityStatementTest, MemberClaimsInDeclaredOrderAndSigned) {
  auto signer = load(key_files().pkcs8);
  auto token = signer.sign("shop.acme.apps.test", org, vop,
                           Caller::member(member, "ada@example.com", "admin"));
  ASSERT_TRUE(token);
  auto s = split(*token);
  EXPECT_EQ(s.header_text, R"({"typ":"JWT","alg":"RS256","kid":")" + signer.kid() + R"("})");
  EXPECT_EQ(keys_of(s.claims),
            (std::vector<std::string>{"iss", "aud", "sub", "org_id", "vop_id", "iat", "nbf", "exp",
                                      "jti", "caller_kind", "email", "role"}));
  EXPECT_EQ(s.claims["iss"], "brevant-vops");
  EXPECT_EQ(s.claims["aud"], "shop.acme.apps.test");
  EXPECT_EQ(s.claims["sub"], member.str());
  EXPECT_EQ(s.claims["org_id"], org.str());
  EXPECT_EQ(s.claims["vop_id"], vop.str());
  EXPECT_EQ(s.claims["caller_kind"], "member");
  EXPECT_EQ(s.claims["email"], "ada@example.com");
  EXPECT_EQ(s.claims["role"], "admin");
  EXPECT_EQ(s.claims["nbf"], s.claims["iat"]);
  EXPECT_EQ(s.claims["exp"].get<std::int64_t>(), s.claims["iat"].get<std::int64_t>() + 60);
  EXPECT_TRUE(verifies(key_files().pkcs8, s.signing_input, s.signature));
}

TEST(IdentityStatementTest, OtherCallersCarryTheirOwnSubjects) {
  auto signer = load(key_files().pkcs8);
  const std::vector<std::string> declared = {"iss", "aud", "sub", "org_id", "vop_id", "iat",
                                             "nbf", "exp", "jti", "caller_kind"};

  auto machine = split(*signer.sign("h", org, vop, Caller::machine(" ci bot/\"x\" ")));
  EXPECT_EQ(keys_of(machine.claims), declared);
  EXPECT_EQ(machine.claims["sub"], "machine: ci bot/\"x\" ");
  EXPECT_EQ(machine.claims["caller_kind"], "machine");

  auto colleague = split(*signer.sign("h", org, vop, Caller::colleague(member)));
  EXPECT_EQ(keys_of(colleague.claims), declared);
  EXPECT_EQ(colleague.claims["sub"], member.str());
  EXPECT_EQ(colleague.claims["caller_kind"], "colleague");

  // Anonymous callers name no organisation, and their claims come out sorted.
  auto anonymous = split(*signer.sign("h", org, vop, Caller::anonymous()));
  EXPECT_EQ(keys_of(anonymous.claims),
            (std::vector<std::string>{"aud", "caller_kind", "exp", "iat", "iss", "jti", "nbf", "sub",
                                      "vop_id"}));
  EXPECT_EQ(anonymous.claims["sub"], "anonymous");
  EXPECT_TRUE(verifies(key_files().pkcs8, anonymous.signing_input, anonymous.signature));

  EXPECT_NE(machine.claims["jti"], colleague.claims["jti"]);
}

TEST(IdentityStatementTest, EachSignerSignsWithItsOwnKeyOnEveryThread) {
  // Signing contexts are kept per thread: interleaved signers, on one thread and on several,
  // must each still sign with their own key.
  std::vector<std::pair<std::string, IdentitySigner>> signers;
  signers.emplace_back(key_files().pkcs8, load(key_files().pkcs8));
  signers.emplace_back(key_files().other, load(key_files().other));
  auto sign_and_check = [&](int rounds) {
    bool all = true;
    for (int i = 0; i < rounds; ++i)
      for (const auto& [path, signer] : signers) {
        auto s = split(*signer.sign("h", org, vop, Caller::anonymous()));
        all = all && verifies(path, s.signing_input, s.signature);
      }
    return all;
  };
  EXPECT_TRUE(sign_and_check(2));
  std::vector<std::thread> threads;
  std::vector<char> verified(4, 0);
  for (std::size_t t = 0; t < verified.size(); ++t)
    threads.emplace_back([&, t] { verified[t] = sign_and_check(3); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified, std::vector<char>(4, 1));

  // A signer made after another was dropped signs with its own key, not a kept context's.
  signers.clear();
  auto later = load(key_files().other);
  auto s = split(*later.sign("h", org, vop, Caller::anonymous()));
  EXPECT_TRUE(verifies(key_files().other, s.signing_input, s.signature));
  EXPECT_FALSE(verifies(key_files().pkcs8, s.signing_input, s.signature));
}

TEST(IdentityKeySetTest, PreviousKeyIsPublishedAfterTheCurrentOne) {
  auto current = load(key_files().pkcs8);
  EXPECT_EQ(current.jwks(), (json::Value{{"keys", {current.public_jwk()}}}));

  auto previous = load(key_files().other).public_jwk();
  auto both = std::move(current).with_previous_public_jwk(previous);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->jwks(), (json::Value{{"keys", {both->public_jwk(), previous}}}));
  // The text served is written once; it must follow the previous key being added.
  EXPECT_EQ(both->jwks_text(), json::write(both->jwks()));
}

TEST(IdentityKeySetTest, RefusesAPreviousKeyThatIsNotOneDistinctPublicJwk) {
  auto current = load(key_files().pkcs8);
  auto previous = load(key_files().other).public_jwk();
  auto with = [](json::Value v, const char* name, json::Value value) {
    v[name] = std::move(value);
    return v;
  };
  auto without = [](json::Value v, const char* name) {
    v.erase(name);
    return v;
  };
  const std::vector<std::pair<std::string, json::Value>> cases = {
      {"private member d", with(previous, "d", "AQAB")},
      {"use enc", with(previous, "use", "enc")},
      {"alg RS512", with(previous, "alg", "RS512")},
      {"kid of another key", with(previous, "kid", current.kid())},
      {"kid not a string", with(previous, "kid", 7)},
      {"no kid", without(previous, "kid")},
      {"the current key", current.public_jwk()},
      {"padded n", with(previous, "n", previous["n"].get<std::string>() + "==")},
      {"an array", json::Value::array({previous})},
  };
  for (const auto& [name, jwk] : cases) {
    auto result = load(key_files().pkcs8).with_previous_public_jwk(jwk);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().body.code, "IDENTITY_PREVIOUS_KEY_INVALID") << name;
    EXPECT_EQ(result.error().status, 503) << name;
  }
}

TEST(PublicKeyKidTest, RefusesKeysOutsideTheAcceptedShapes) {
  auto jwk = load(key_files().pkcs8).public_jwk();
  auto n = *base64url_decode(jwk["n"].get<std::string>());
  auto with_n = [&](const std::string& bytes) {
    auto copy = jwk;
    copy["n"] = base64url(bytes);
    return copy;
  };
  // An odd 8193-bit modulus: longer than the 4096 bits a verifier accepts.
  std::string huge(1025, '\xA5');
  huge[0] = '\x01';
  std::string zero_led = std::string(1, '\0') + n;
  EXPECT_FALSE(public_key_kid(with_n(huge)));
  EXPECT_FALSE(public_key_kid(with_n(zero_led)));
  EXPECT_FALSE(public_key_kid(with_n(n.substr(0, 128))));  // 1024 bits
  auto lax = jwk;
  lax["e"] = "AQAB=";
  EXPECT_FALSE(public_key_kid(lax));
  lax["e"] = 65537;
  EXPECT_FALSE(public_key_kid(lax));
  EXPECT_FALSE(public_key_kid(json::Value("not an object")));
  EXPECT_EQ(public_key_kid(jwk), jwk["kid"].get<std::string>());
}

class IdentityEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VOPS_IDENTITY_PRIV_KEY_PATH");
    ::unsetenv("VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(IdentityEnvTest, ReadsTheKeyFilesNamedByTheEnvironment) {
  const std::string previous_path = key_files().dir + "/previous.json";
  write_text(previous_path, load(key_files().other).public_jwk().dump(2) + "\n");
  ::setenv("VOPS_IDENTITY_PRIV_KEY_PATH", key_files().pkcs8.c_str(), 1);
  auto alone = IdentitySigner::from_env();
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->previous_public_jwk());

  ::setenv("VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH", previous_path.c_str(), 1);
  auto both = IdentitySigner::from_env();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->jwks()["keys"].size(), 2u);
}

TEST_F(IdentityEnvTest, RefusalsNameTheSetting) {
  const std::string not_json = key_files().dir + "/not.json";
  write_text(not_json, "kid: nope");
  struct Case {
    std::string name;
    std::optional<std::string> key_path;
    std::optional<std::string> previous_path;
    ApiError expected;
  };
  const ApiError previous_invalid(
      503, "IDENTITY_PREVIOUS_KEY_INVALID",
      "VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH must name one distinct public RS256 JWK exported by "
      "vops identity public-jwk, with no private fields.");
  const std::vector<Case> cases = {
      {"key path unset", std::nullopt, std::nullopt,
       ApiError(503, "IDENTITY_KEY_CONFIG_INVALID", "VOPS_IDENTITY_PRIV_KEY_PATH is required; see README.md.")},
      {"key path empty", "", std::nullopt,
       ApiError(503, "IDENTITY_KEY_CONFIG_INVALID", "VOPS_IDENTITY_PRIV_KEY_PATH is required; see README.md.")},
      {"key file missing", key_files().dir + "/missing.pem", std::nullopt,
       ApiError(503, "IDENTITY_KEY_CONFIG_INVALID",
                "Cannot read VOPS_IDENTITY_PRIV_KEY_PATH; check its path and permissions.")},
      {"key path is a folder", key_files().dir, std::nullopt,
       ApiError(503, "IDENTITY_KEY_CONFIG_INVALID",
                "Cannot read VOPS_IDENTITY_PRIV_KEY_PATH; check its path and permissions.")},
      {"previous path empty", key_files().pkcs8, "", previous_invalid},
      {"previous file missing", key_files().pkcs8, key_files().dir + "/missing.json", previous_invalid},
      {"previous file not JSON", key_files().pkcs8, not_json, previous_invalid},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.key_path) ::setenv("VOPS_IDENTITY_PRIV_KEY_PATH", c.key_path->c_str(), 1);
    if (c.previous_path) ::setenv("VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH", c.previous_path->c_str(), 1);
    auto result = IdentitySigner::from_env();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().debug(), c.expected.debug()) << c.name;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::identity
