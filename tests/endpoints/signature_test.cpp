// The secret address, the signature header, the signed message, the time window and the two
// refusals senders are answered with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoints/encoding.h"
#include "endpoints/guide.h"
#include "endpoints/signature.h"
#include "log/log.h"

namespace brevant_vops::endpoints {
namespace {
namespace BV_FILE_SCOPE {

const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SecretPath, SplitsTheSecretFromThePathTheVopSees) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"/__vops/e/bve_abc/stripe/x?y", {{"bve_abc", "/stripe/x?y"}}},
      {"/__vops/e/bve_abc", {{"bve_abc", "/"}}},
      {"/__vops/e/", {{"", "/"}}},
      {"/__vops/e//more", {{"", "/more"}}},
      {"/__vops/e", std::nullopt},
      {"/__vops/E/bve_abc", std::nullopt},
      {"/x/__vops/e/bve_abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = secret_path(c.path);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->secret, c.expected->first);
      EXPECT_EQ(got->rest, c.expected->second);
    }
  }
}

TEST(SignatureHeader, ParsesTheFirstValidPartsAndIgnoresTheRest) {
  struct Case {
    std::string header;
    std::optional<std::int64_t> t;  // none: the header does not parse
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"t=1700000000,v1=" + hex64, 1700000000},
      {"t=5, v1=" + hex64, 5},
      {"v1=" + hex64 + ",t=5", 5},
      {"t=5,v1=" + upper, 5},
      {"t=5,v0=zz,v1=" + hex64 + ",x", 5},
      {"t=+5,v1=" + hex64, 5},
      {"t=-5,v1=" + hex64, -5},
      {"t=x,t=7,v1=" + hex64, 7},
      {"t=7,t=8,v1=" + hex64, 7},
      {"t=9223372036854775807,v1=" + hex64, INT64_MAX},
      {"t=9223372036854775808,v1=" + hex64, std::nullopt},
      {"T=5,v1=" + hex64, std::nullopt},
      {"t =5,v1=" + hex64, std::nullopt},
      {"t=,v1=" + hex64, std::nullopt},
      {"t=-,v1=" + hex64, std::nullopt},
      {"t=5,v1=" + hex64.substr(0, 62), std::nullopt},
      {"t=5,v1=" + hex64 + "ab", std::nullopt},
      {"t=5,v1=" + hex64.substr(0, 63), std::nullopt},
      {"t=5,v1=" + hex64.substr(0, 63) + "g", std::nullopt},
      {"t=5,v1=" + hex64.substr(0, 62) + ",v1=" + hex64, 5},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parse(c.header);
    ASSERT_EQ(got.has_value(), c.t.has_value());
    if (got) {
      EXPECT_EQ(got->t, *c.t);
      EXPECT_EQ(got->v1[0], 0x01);
      EXPECT_EQ(got->v1[31], 0xef);
    }
  }
}

TEST(SignedMessage, JoinsTheFirstLineMethodTargetAndTimeThenTheBody) {
  const std::string body("a\0b", 3);
  EXPECT_EQ(message("POST", "/hooks/ci?x=%0A", -12, bytes(body)),
            std::string(signed_first_line) + "\nPOST\n/hooks/ci?x=%0A\n-12\n" + body);
  EXPECT_EQ(message("GET", "/", 5, {}), std::string(signed_first_line) + "\nGET\n/\n5\n");
  EXPECT_EQ(message("PO\nST", "/", 5, {}), std::nullopt);
  EXPECT_EQ(message("POST", "/a\nb", 5, {}), std::nullopt);
}

TEST(SignedMessage, VerifiesOnlyTheSecretsOwnHmacOverTheMessage) {
  const std::string secret = "bve_secret-text";
  const std::string msg = *message("POST", "/hook", 100, bytes("{}"));
  const auto good = hmac_sha256(bytes(secret), bytes(msg));
  EXPECT_TRUE(verifies(secret, msg, good));
  EXPECT_FALSE(verifies("bve_other", msg, good));
  EXPECT_FALSE(verifies(secret, *message("POST", "/other", 100, bytes("{}")), good));
  auto flipped = good;
  flipped[31] ^= 1;
  EXPECT_FALSE(verifies(secret, msg, flipped));
}

TEST(TimeWindow, AcceptsThreeHundredSecondsEitherWayAndExplainsTheRest) {
  const std::int64_t now = 1'700'000'000;
  EXPECT_TRUE(fresh(now - 300, now));
  EXPECT_TRUE(fresh(now + 300, now));
  EXPECT_FALSE(fresh(now - 301, now));
  EXPECT_FALSE(fresh(now + 301, now));
  EXPECT_FALSE(fresh(INT64_MIN, INT64_MAX));
  EXPECT_FALSE(fresh(INT64_MAX, -1));

  const ApiError old = stale(now - 301, now);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body.code, "ENDPOINT_TIMESTAMP_STALE");
  EXPECT_EQ(old.body.message,
            "This request was signed 301 seconds away from this server's clock, and signatures "
            "are only accepted within 300 seconds — send it again with a current timestamp, and "
            "check the sending machine's clock if this keeps happening.");
  EXPECT_EQ(old.body.details.dump(),
            R"({"action":"Sign a fresh timestamp and send it again; if the skew is constant, )"
            R"(correct the sender's clock.","limit":"signature timestamp age","sent_at":)"
            R"(1699999699,"server_time":1700000000,"skew_seconds":301,"window_seconds":300})");
  EXPECT_EQ(stale(now + 400, now).body.details["skew_seconds"], -400);
}

TEST(CredentialRefusal, NamesTheSchemeAndTheAddressPattern) {
  const ApiError e = refused();
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.body.code, "ENDPOINT_CREDENTIAL_REQUIRED");
  EXPECT_EQ(e.body.details["secret_address"], "https://{vop}.{org}.{domain}/__vops/e/{secret}");
  EXPECT_EQ(e.body.details["scheme"], scheme());
  EXPECT_EQ(e.body.details["action"],
            "Check the secret on the vop's Triggers screen, or mint a new one there.");
}

TEST(WrongServiceKey, WarnsWithTheIdsOnly) {
  log::Capture capture;
  const auto org = model::Uuid::v4(), vop = model::Uuid::v4();
  wrong_service_key(org, vop);
  auto events = capture.find("brevant_vops::endpoints",
                             "This vop's endpoint secrets were minted under a different "
                             "VOPS_ENDPOINT_KEY, so none of them can be accepted. Restore the "
                             "previous key, or mint new secrets. No secret value logged.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(*events[0].field("kind"), "endpoint_secret_service_key_mismatch");
  EXPECT_EQ(*events[0].field("org"), org.str());
  EXPECT_EQ(*events[0].field("vop"), vop.str());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::endpoints
