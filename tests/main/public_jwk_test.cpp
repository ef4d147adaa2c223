// `identity public-jwk`: exactly the form operators hand on, checked against openssl.
#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "json/strict.h"
#include "process.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

// Runs `command` through the shell and returns everything it wrote to standard output. A nonzero
// status from pclose throws, so a failed openssl step ends the test instead of passing empty text
// along.
std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

TEST(PublicJwkTest, PrintsTheSortedIndentedJwkWithTheOpensslKeyId) {
  char pattern[] = "/tmp/brevant-jwk-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  std::string key = dir + "/identity.pem";
  shell("openssl genrsa -traditional -out " + key + " 2048 2>/dev/null");
  // The expected key id is the SHA-256 of the DER PKCS#1 public key. `dgst -r` prints the hex
  // digest followed by a name, so the first 64 characters are exactly the digest's 32 bytes in
  // hex.
  std::string kid = shell("openssl rsa -in " + key + " -RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha256 -r").substr(0, 64);

  // No database URL is needed, and a bad one is not consulted.
  auto run = run_service({"identity", "public-jwk"},
                         {{"VOPS_IDENTITY_PRIV_KEY_PATH", key}, {"DATABASE_URL", "not a url"}});
  // The directory holding the key is removed before any assertion, so a failing ASSERT cannot
  // leave it behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto jwk = json::parse_strict(run.out);
  ASSERT_TRUE(jwk);
  // The modulus changes with every generated key, so it is taken from the output itself. The exact
  // comparison then checks the key order, the two-space indentation and the final newline.
  const std::string n = (*jwk)["n"];
  // For the 342 below: 256 bytes is 2048 bits, and 2048 / 6 rounds up to 342 base64url characters
  // when there is no padding.
  EXPECT_EQ(run.out, "{\n"
                     "  \"alg\": \"RS256\",\n"
                     "  \"e\": \"AQAB\",\n"
                     "  \"kid\": \"" + kid + "\",\n"
                     "  \"kty\": \"RSA\",\n"
                     "  \"n\": \"" + n + "\",\n"
                     "  \"use\": \"sig\"\n"
                     "}\n");
  EXPECT_EQ(n.size(), 342u);  // 256 bytes of modulus, unpadded base64url
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
