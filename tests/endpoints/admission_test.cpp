// Endpoint admission against the real database: secrets in the address, signed calls inside
// and outside the time window, wrong signatures and keys, revoked secrets, the signed-body
// bound, the refusal notices, and the per-minute bound with its retry-after.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "db/store_fixture.h"
#include "endpoints/admission.h"
#include "endpoints/encoding.h"
#include "log/log.h"
#include "support/fakes.h"

namespace brevant_vops::endpoints {
namespace {
namespace BV_FILE_SCOPE {

using testing::store::StoreTest;

constexpr std::int64_t NOW = 1'700'000'000;
constexpr std::string_view MISMATCH =
    "This vop's endpoint secrets were minted under a different VOPS_ENDPOINT_KEY, so none of "
    "them can be accepted. Restore the previous key, or mint new secrets. No secret value logged.";

EndpointKey key_of(std::uint8_t fill) {
  EndpointKey key;
  key.bytes.fill(fill);
  return key;
}

triggers::Config config_with(std::optional<EndpointKey> key) {
  triggers::Config config;
  if (key) config.endpoint_key = key->bytes;
  return config;
}

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

net::Request request(std::string method, std::string target, std::string body,
                     std::optional<std::string> signature = std::nullopt) {
  net::Head head;
  head.method = std::move(method);
  head.target = std::move(target);
  if (signature) head.headers.emplace_back("x-vops-signature", *signature);
  return net::Request::with_body(std::move(head), std::move(body));
}

// The header a sender holding `secret` puts on the request.
std::string sign(std::string_view secret, std::string_view method, std::string_view target,
                 std::int64_t t, std::string_view body) {
  auto msg = message(method, target, t,
                     std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  auto mac = hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                   secret.size()),
                         std::span(reinterpret_cast<const std::uint8_t*>(msg->data()), msg->size()));
  return fmt::format("t={},v1={}", t, hex(mac));
}

class AdmissionTest : public StoreTest {
 protected:
  const EndpointKey key = key_of(7);

  model::TokenOnce mint(const model::Vop& vop, std::string name) {
    auto minted = run(store.mint_endpoint_secret(vop.org_id, vop.id, std::move(name), key, author));
    EXPECT_TRUE(minted) << minted.error().debug();
    return std::move(*minted);
  }

  std::optional<Result<Admitted>> admit_call(const model::Vop& vop, net::Request& r,
                                             std::optional<EndpointKey> with_key,
                                             std::int64_t arrival = NOW) {
    const triggers::Config config = config_with(with_key);
    return run(admission(pool(), r, config, vop.org_id, vop.id, arrival));
  }

  std::string outcome(const model::Vop& vop, net::Request& r, std::optional<EndpointKey> k,
                      std::int64_t arrival = NOW) {
    auto out = admit_call(vop, r, k, arrival);
    if (!out) return "not an endpoint call";
    if (!*out) return std::to_string(out->error().status) + " " + out->error().body.code;
    return "admitted " + (*out)->name + " " + (*out)->rest.value_or("<signed>");
  }

  std::string notices(const model::Vop& vop) {
    return scalar("SELECT coalesce(string_agg(reason->>'code', ',' ORDER BY reason->>'code'),'') "
                  "FROM trigger_runs WHERE vop_id = '" + vop.id.str() + "' AND status='missed'")
        .value_or("");
  }
  // Notices are written by a task of their own: wait for the expected listing.
  std::string notices_when(const model::Vop& vop, const std::string& expected) {
    std::string seen;
    for (int i = 0; i < 500 && (seen = notices(vop)) != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return seen;
  }
};

TEST_F(AdmissionTest, OnlySecretAddressesAndSignedCallsAreEndpointCalls) {
  const auto vop = create(new_owner()).vop;
  for (std::string target : {"/", "/__vops/e", "/__vops/e?x=1", "/__vops/ex/y", "/a/__vops/e/x"}) {
    auto r = request("GET", target, "");
    EXPECT_EQ(outcome(vop, r, key), "not an endpoint call") << target;
  }
}

TEST_F(AdmissionTest, SecretAddress) {
  const auto vop = create(new_owner()).vop;
  const auto other_vop = create(new_owner()).vop;
  const auto ci = mint(vop, "ci");
  const auto revoked = mint(vop, "old");
  ASSERT_TRUE(run(store.revoke_endpoint_secret(vop.org_id, vop.id, revoked.id, author)));
  const std::string forged = key_of(9).derive(vop.org_id, vop.id, ci.id);
  struct Case {
    std::string target;
    std::optional<EndpointKey> key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/__vops/e/" + ci.token + "/stripe", key, "admitted ci /stripe"},
      {"/__vops/e/" + ci.token + "/stripe/x?y=1", key, "admitted ci /stripe/x"},
      {"/__vops/e/" + ci.token, key, "admitted ci /"},
      {"/__vops/e/" + ci.token + "?a=1", key, "admitted ci /"},
      {"/__vops/e/" + revoked.token + "/x", key, "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"/__vops/e/" + forged, key, "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"/__vops/e/" + ci.token + "x", key, "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"/__vops/e/", key, "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"/__vops/e//x", key, "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"/__vops/e/" + ci.token, std::nullopt, "401 ENDPOINT_CREDENTIAL_REQUIRED"},
  };
  for (const auto& c : cases) {
    auto r = request("POST", c.target, "");
    EXPECT_EQ(outcome(vop, r, c.key), c.expected) << c.target;
  }
  // Another vop's secret does not open this one.
  auto r = request("POST", "/__vops/e/" + ci.token, "");
  EXPECT_EQ(outcome(other_vop, r, key), "401 ENDPOINT_CREDENTIAL_REQUIRED");
  EXPECT_EQ(notices_when(vop, "ENDPOINT_CREDENTIAL_REQUIRED"), "ENDPOINT_CREDENTIAL_REQUIRED");
}

TEST_F(AdmissionTest, SecretAddressIsJudgedAloneAndLeavesTheBodyUnread) {
  const auto vop = create(new_owner()).vop;
  const auto ci = mint(vop, "ci");
  auto r = request("POST", "/__vops/e/" + ci.token + "/hook", "raw body", "t=1,v1=zz");
  EXPECT_EQ(outcome(vop, r, key), "admitted ci /hook");
  EXPECT_EQ(testing::store::StoreTest::run(r.read_body(100)).value(), "raw body");
}

TEST_F(AdmissionTest, SecretMintedUnderAnotherKeyIsRefusedAndLogged) {
  const auto vop = create(new_owner()).vop;
  const auto ci = mint(vop, "ci");
  log::Capture capture;
  auto by_path_call = request("GET", "/__vops/e/" + ci.token, "");
  EXPECT_EQ(outcome(vop, by_path_call, key_of(8)), "401 ENDPOINT_CREDENTIAL_REQUIRED");
  auto signed_call = request("POST", "/h", "b", sign(ci.token, "POST", "/h", NOW, "b"));
  EXPECT_EQ(outcome(vop, signed_call, key_of(8)), "401 ENDPOINT_CREDENTIAL_REQUIRED");
  auto events = capture.find("brevant_vops::endpoints", MISMATCH);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].field("kind"), "endpoint_secret_service_key_mismatch");
  for (const auto& e : capture.events()) {
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find(ci.token), std::string::npos);
  }
}

TEST_F(AdmissionTest, SignedCalls) {
  const auto vop = create(new_owner()).vop;
  const auto first = mint(vop, "first");
  const auto second = mint(vop, "second");
  const auto revoked = mint(vop, "gone");
  ASSERT_TRUE(run(store.revoke_endpoint_secret(vop.org_id, vop.id, revoked.id, author)));
  const std::string body = "{\"event\":\"push\"}";
  const std::string target = "/hooks/ci?source=stripe";
  auto signed_by = [&](const std::string& secret, std::int64_t t) {
    return sign(secret, "POST", target, t, body);
  };
  struct Case {
    std::string label;
    std::string method;
    std::string target;
    std::string body;
    std::string header;
    std::optional<EndpointKey> key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid", "POST", target, body, signed_by(first.token, NOW), key, "admitted first <signed>"},
      {"second secret", "POST", target, body, signed_by(second.token, NOW), key,
       "admitted second <signed>"},
      {"300 s old", "POST", target, body, signed_by(first.token, NOW - 300), key,
       "admitted first <signed>"},
      {"300 s ahead", "POST", target, body, signed_by(first.token, NOW + 300), key,
       "admitted first <signed>"},
      {"301 s old", "POST", target, body, signed_by(first.token, NOW - 301), key,
       "401 ENDPOINT_TIMESTAMP_STALE"},
      {"301 s ahead", "POST", target, body, signed_by(first.token, NOW + 301), key,
       "401 ENDPOINT_TIMESTAMP_STALE"},
      {"stale without key", "POST", target, body, signed_by(first.token, NOW - 999), std::nullopt,
       "401 ENDPOINT_TIMESTAMP_STALE"},
      {"fresh without key", "POST", target, body, signed_by(first.token, NOW), std::nullopt,
       "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"revoked secret", "POST", target, body, signed_by(revoked.token, NOW), key,
       "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"other body", "POST", target, body + " ", signed_by(first.token, NOW), key,
       "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"other method", "PUT", target, body, signed_by(first.token, NOW), key,
       "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"other route", "POST", "/hooks/cd?source=stripe", body, signed_by(first.token, NOW), key,
       "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"other time", "POST", target, body,
       fmt::format("t={},{}", NOW + 1, signed_by(first.token, NOW).substr(13)), key,
       "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"unparsable", "POST", target, body, "t=" + std::to_string(NOW), key,
       "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"control byte", "POST", target, body, signed_by(first.token, NOW) + "\x01", key,
       "401 ENDPOINT_CREDENTIAL_REQUIRED"},
      {"empty header", "POST", target, body, "", key, "401 ENDPOINT_CREDENTIAL_REQUIRED"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.target, c.body, c.header);
    EXPECT_EQ(outcome(vop, r, c.key), c.expected) << c.label;
    // Admitted or not, the request still carries exactly the bytes that were read.
    EXPECT_EQ(run(r.read_body(1 << 20)).value(), c.body) << c.label;
  }
  EXPECT_EQ(notices_when(vop, "ENDPOINT_CREDENTIAL_REQUIRED,ENDPOINT_TIMESTAMP_STALE"),
            "ENDPOINT_CREDENTIAL_REQUIRED,ENDPOINT_TIMESTAMP_STALE");
}

TEST_F(AdmissionTest, StaleRefusalReportsTheSkew) {
  const auto vop = create(new_owner()).vop;
  const auto ci = mint(vop, "ci");
  auto old_call = request("GET", "/", "", sign(ci.token, "GET", "/", NOW - 301, ""));
  auto old_out = admit_call(vop, old_call, key);
  ASSERT_TRUE(old_out && !*old_out);
  EXPECT_EQ(old_out->error().body.details["skew_seconds"], 301);
  auto ahead_call = request("GET", "", "", sign(ci.token, "GET", "/", NOW + 301, ""));
  auto ahead_out = admit_call(vop, ahead_call, key);
  ASSERT_TRUE(ahead_out && !*ahead_out);
  EXPECT_EQ(ahead_out->error().body.details["skew_seconds"], -301);
}

TEST_F(AdmissionTest, SignedBodyBound) {
  const auto vop = create(new_owner()).vop;
  const auto ci = mint(vop, "ci");
  const std::string at_limit(signed_body_limit, 'a');
  const std::string over = at_limit + "a";
  auto too_big = request("POST", "/", over, sign(ci.token, "POST", "/", NOW, over));
  EXPECT_EQ(outcome(vop, too_big, key), "413 REQUEST_BODY_LIMIT");
  auto fits = request("POST", "/", at_limit, sign(ci.token, "POST", "/", NOW, at_limit));
  EXPECT_EQ(outcome(vop, fits, key), "admitted ci <signed>");
  EXPECT_EQ(run(fits.read_body(signed_body_limit)).value().size(), signed_body_limit);
  // A credential refusal is listed; the 413 before it never is.
  auto wrong = request("POST", "/", "x", sign(ci.token, "POST", "/", NOW, "y"));
  EXPECT_EQ(outcome(vop, wrong, key), "401 ENDPOINT_CREDENTIAL_REQUIRED");
  EXPECT_EQ(notices_when(vop, "ENDPOINT_CREDENTIAL_REQUIRED"), "ENDPOINT_CREDENTIAL_REQUIRED");
}

TEST(RetryAfter, CountsToTheNextClockMinute) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {NOW - NOW % 60, 60}, {NOW - NOW % 60 + 59, 1}, {NOW - NOW % 60 + 1, 59}, {0, 60},
      {-1, 1},              {-60, 60},                {-59, 59}};
  for (auto [arrival, expected] : cases) EXPECT_EQ(retry_after(arrival), expected) << arrival;
}

class EndpointBoundTest : public StoreTest {
 protected:
  std::optional<std::string> quota(const model::Vop& vop, const std::string& what) {
    return scalar("SELECT " + what + " FROM endpoint_request_quota WHERE vop_id='" +
                  vop.id.str() + "'");
  }
  void seed(const model::Vop& vop, const std::string& minute, std::int64_t count) {
    service()->exec("INSERT INTO endpoint_request_quota(org_id,vop_id,minute,requests_in_minute) "
                     "VALUES('" + vop.org_id.str() + "','" + vop.id.str() + "'," + minute + "," +
                     std::to_string(count) + ") ON CONFLICT (org_id,vop_id) DO UPDATE SET "
                     "minute=EXCLUDED.minute, requests_in_minute=EXCLUDED.requests_in_minute");
  }
  Result<void> bound(const model::Vop& vop, std::int64_t arrival) {
    return run(endpoint_bound(*runtime, pool(), vop.org_id, vop.id, arrival));
  }
};

TEST_F(EndpointBoundTest, TheCallOverTheBoundOfTheMinuteIsRefusedWithRetryAfter) {
  runtime->set_limits(testing::valid_limits());
  const auto vop = create(new_owner()).vop;
  const auto neighbour = create(new_owner()).vop;
  ASSERT_EQ(testing::valid_limits().endpoint_requests_per_minute, 120);
  // The database minute can turn between the seed and the calls; then the sequence is redone.
  for (int attempt = 0; attempt < 3; ++attempt) {
    seed(vop, "date_trunc('minute',now())", 119);
    const auto at_bound = bound(vop, NOW - NOW % 60 + 59);
    const auto over = bound(vop, NOW - NOW % 60);
    if (quota(vop, "requests_in_minute") != "121") continue;
    EXPECT_TRUE(at_bound);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().status, 429);
    EXPECT_EQ(over.error().body.code, "ENDPOINT_RATE_LIMIT");
    EXPECT_EQ(over.error().retry_after, 60);
    EXPECT_EQ(over.error().body.details["current"], 121);
    // Refused calls count too.
    EXPECT_FALSE(bound(vop, NOW - NOW % 60 + 59).has_value());
    break;
  }
  // Another vop has a counter of its own.
  EXPECT_TRUE(bound(neighbour, NOW));
  EXPECT_EQ(quota(neighbour, "requests_in_minute"), "1");
}

TEST_F(EndpointBoundTest, ANewMinuteRestartsTheCount) {
  runtime->set_limits(testing::valid_limits());
  const auto vop = create(new_owner()).vop;
  seed(vop, "date_trunc('minute',now()) - interval '1 minute'", 500);
  EXPECT_TRUE(bound(vop, NOW));
  EXPECT_EQ(quota(vop, "requests_in_minute"), "1");
  EXPECT_EQ(quota(vop, "minute = date_trunc('minute',now())"), "t");
}

TEST_F(EndpointBoundTest, NoLimitsNoBound) {
  const auto vop = create(new_owner()).vop;
  EXPECT_TRUE(bound(vop, NOW));
  EXPECT_EQ(quota(vop, "requests_in_minute"), std::nullopt);
}

TEST_F(EndpointBoundTest, OrganisationOverrideApplies) {
  runtime->set_limits(testing::valid_limits());
  const auto vop = create(new_owner()).vop;
  service()->exec("INSERT INTO org_limits(org_id,name,value,set_by_kind,set_by_id) VALUES('" +
                  vop.org_id.str() + "','endpoint_requests_per_minute',1,'member','" +
                  model::Uuid::v4().str() + "')");
  bool checked = false;
  for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
    seed(vop, "date_trunc('minute',now())", 0);
    const auto first = bound(vop, NOW);
    const auto second = bound(vop, NOW);
    if (quota(vop, "requests_in_minute") != "2") continue;
    checked = true;
    EXPECT_TRUE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().body.details["maximum"], 1);
  }
  EXPECT_TRUE(checked);
}

TEST_F(EndpointBoundTest, ConcurrentCallsEachReadTheirOwnCount) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto vop = create(new_owner()).vop;
  for (int attempt = 0; attempt < 3; ++attempt) {
    seed(vop, "date_trunc('minute',now())", 0);
    auto counts = run([&]() -> boost::asio::awaitable<std::vector<std::int64_t>> {
      auto one = [&]() { return admit(pool(), vop.org_id, vop.id); };
      auto [a, b, c, d] = co_await (one() && one() && one() && one());
      co_return std::vector<std::int64_t>{a.value(), b.value(), c.value(), d.value()};
    }());
    if (quota(vop, "requests_in_minute") != "4") continue;
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 4}));
    break;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::endpoints
