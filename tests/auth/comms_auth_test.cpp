// How the three operations route a request: colleague bearers to local verification, everything
// else to the wrapped authenticator; and what the provided operations do without the key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "auth/comms_auth.h"
#include "auth/refusals.h"
#include "expect_error.h"
#include "loop.h"
#include "support/child.h"
#include "tokens.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::bearer;
using testing::run;
using testing::sign;

// Answers a fixed member and counts how often it was asked; principal and service are the
// provided ones.
class CountingMembers : public Auth {
 public:
  // Mutable because member() is const. The tests use it to prove whether a request reached the
  // wrapped authenticator.
  mutable int asked = 0;
  // The slug echoes the hint, or "none" when there is none, so a test can see the hint arrive.
  boost::asio::awaitable<Result<Member>> member(const Request&, std::optional<std::string> hint,
                                                bool) const override {
    ++asked;
    co_return Member{.member_id = model::Uuid::v4(),
                     .org_id = model::Uuid::v4(),
                     .org_slug = hint.value_or("none"),
                     .email = "m@x.example",
                     .role = "member"};
  }
};

// Seconds since the epoch, the unit the claim helpers take for issue times.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The header set a colleague request needs: the bearer plus exactly one client header of "comms".
Request colleague_request(const std::string& token) {
  return Request{.headers = {{"authorization", bearer(token)}, {"x-brevant-client", "comms"}},
                 .host = "acme.auth.example"};
}

// The single refusal expected for any unacceptable header set, expired token or malformed token.
const ApiError colleague_invalid(401, "COLLEAGUE_TOKEN_INVALID",
                                 "The comms colleague credential is invalid or expired. Retry "
                                 "through the colleague connection.");

class CommsAuthTest : public ::testing::Test {
 protected:
  // Built fresh for each test around a new CountingMembers, so asked starts at 0.
  void SetUp() override { comms = *CommsAuth::create(inner, testing::key_hex); }
  std::shared_ptr<CountingMembers> inner = std::make_shared<CountingMembers>();
  std::shared_ptr<CommsAuth> comms;
};

// With no bearer, principal and member both go to the inner authenticator (two calls), while
// service answers "no capability" without asking it.
TEST_F(CommsAuthTest, WithoutABearerTheInnerAuthenticatorAnswers) {
  const Request plain{.headers = {{"x-session-token", "s"}, {"cookie", "a=b"}}, .host = "h"};
  auto principal = run(comms->principal(plain, "acme", true));
  ASSERT_TRUE(principal);
  EXPECT_EQ(std::get<Member>(*principal).org_slug, "acme");
  EXPECT_TRUE(run(comms->member(plain, "acme", true)));
  EXPECT_EQ(run(comms->service(plain)).value(), std::nullopt);
  EXPECT_EQ(inner->asked, 2);
}

TEST_F(CommsAuthTest, AColleagueTokenIsAColleagueOnlyToPrincipal) {
  // Issued a second ago, so the token is within its lifetime; the label's surrounding spaces are
  // trimmed on the way to "Ada bot".
  auto claims = testing::colleague_claims(now() - 1);
  claims["colleague_label"] = "  Ada bot ";
  const auto request = colleague_request(sign(claims));

  auto principal = run(comms->principal(request, "acme", true));
  ASSERT_TRUE(principal) << principal.error();
  const auto& colleague = std::get<Colleague>(*principal);
  EXPECT_EQ(colleague.colleague_label, "Ada bot");
  EXPECT_EQ(colleague.org_id.str(), "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
  // Nothing is remembered: the same token is good again within its lifetime.
  EXPECT_TRUE(run(comms->principal(request, "acme", true)));

  // The same colleague token is no service capability, and member refuses it with forbidden. Inner
  // is never consulted.
  EXPECT_EQ(run(comms->service(request)).value(), std::nullopt);
  auto member = run(comms->member(request, "acme", false));
  ASSERT_FALSE(member);
  EXPECT_TRUE(testing::same_error(member.error(), ApiError::forbidden()));
  EXPECT_EQ(inner->asked, 0);
}

TEST_F(CommsAuthTest, AServiceCapabilityIsOnlyTheAnswerOfService) {
  // A service token: service returns its capability with its purpose, principal refuses it as out
  // of scope, and member refuses it as forbidden.
  const auto request = colleague_request(sign(testing::service_claims(now() - 1)));
  auto cap = run(comms->service(request));
  ASSERT_TRUE(cap && *cap) << (cap ? "no capability" : cap.error().display());
  EXPECT_EQ((*cap)->purpose, "read_runs");

  auto principal = run(comms->principal(request, "acme", false));
  ASSERT_FALSE(principal);
  EXPECT_TRUE(testing::same_error(principal.error(), service_out_of_scope()));
  EXPECT_TRUE(testing::same_error(run(comms->member(request, "acme", false)).error(),
                                  ApiError::forbidden()));

  // Routed by what it claims before its signature is checked.
  const auto forged = colleague_request(sign(testing::service_claims(now() - 1), "HS256", "wrong"));
  EXPECT_TRUE(testing::same_error(run(comms->principal(forged, "acme", false)).error(),
                                  service_out_of_scope()));
  auto refused = run(comms->service(forged));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body.code, "SERVICE_CAPABILITY_INVALID");
  EXPECT_EQ(inner->asked, 0);
}

TEST_F(CommsAuthTest, AnUnacceptableHeaderSetIsRefusedByAllThree) {
  auto request = colleague_request(sign(testing::colleague_claims(now() - 1)));
  // One added cookie makes the header set unacceptable, so all three operations refuse it the same
  // way before the token is read.
  request.headers.emplace_back("cookie", "theme=dark");
  EXPECT_TRUE(testing::same_error(run(comms->principal(request, {}, false)).error(), colleague_invalid));
  EXPECT_TRUE(testing::same_error(run(comms->service(request)).error(), colleague_invalid));
  EXPECT_TRUE(testing::same_error(run(comms->member(request, {}, false)).error(), colleague_invalid));
  EXPECT_EQ(inner->asked, 0);
}

TEST_F(CommsAuthTest, ExpiredAndBadTokensAreRefused) {
  // Issued 120 seconds ago, which is past the lifetime that now() - 1 stays within. A malformed
  // token gets the same refusal.
  auto expired = testing::colleague_claims(now() - 120);
  EXPECT_TRUE(testing::same_error(
      run(comms->principal(colleague_request(sign(expired)), {}, false)).error(), colleague_invalid));
  EXPECT_TRUE(testing::same_error(
      run(comms->principal(colleague_request("not.a.token"), {}, false)).error(), colleague_invalid));
}

// With only the provided operations, a well-formed colleague request gets 503 not configured. One
// without the client header still gets the 401, because the header check comes first. A service
// token gets no capability from service and 503 from principal. Only the plain request reaches
// member, so asked ends at 1.
TEST(ProvidedAuthTest, ColleagueBearersAreNotConfigured) {
  CountingMembers platform_only;
  const auto token = sign(testing::colleague_claims(now() - 1));
  auto principal = run(platform_only.principal(colleague_request(token), "acme", false));
  ASSERT_FALSE(principal);
  EXPECT_TRUE(testing::same_error(
      principal.error(), ApiError(503, "COLLEAGUE_AUTH_NOT_CONFIGURED",
                                  "The comms colleague connection is not configured.")));

  Request without_client{.headers = {{"authorization", bearer(token)}}, .host = "h"};
  EXPECT_TRUE(testing::same_error(
      run(platform_only.principal(without_client, "acme", false)).error(), colleague_invalid));

  const auto capability = colleague_request(sign(testing::service_claims(now() - 1)));
  EXPECT_EQ(run(platform_only.service(capability)).value(), std::nullopt);
  EXPECT_TRUE(run(platform_only.principal(capability, "acme", false)).error().status == 503);

  auto member = run(platform_only.principal(Request{.headers = {}, .host = "h"}, "acme", false));
  ASSERT_TRUE(member);
  EXPECT_TRUE(std::holds_alternative<Member>(*member));
  EXPECT_EQ(platform_only.asked, 1);
}

TEST(CommsAuthCreateTest, RefusesABadKey) {
  // 62 hex characters decode to 31 bytes, one short of the 32 required.
  auto created = CommsAuth::create(std::make_shared<CountingMembers>(), std::string(62, 'a'));
  ASSERT_FALSE(created);
  EXPECT_TRUE(testing::same_error(
      created.error(), ApiError::invalid("COMMS_VOPS_SIGNING_KEY_HEX requires at least 32 random bytes.")));
}

// platform/mint_token.py reads the prefix from the header and signs as the messaging service
// does: what it mints, this service accepts.
TEST(MinterTest, MintedTokensAreAccepted) {
  // Runs the minting script with the key in its environment and collects its stdout without
  // trailing newlines. If popen fails, the result is an empty string.
  auto mint = [&](const std::string& args) {
    const auto command = "COMMS_VOPS_SIGNING_KEY_HEX=" + testing::key_hex + " python3 " +
                         brevant_vops::testing::source_path("platform/mint_token.py") + " " + args;
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  auto comms = *CommsAuth::create(std::make_shared<CountingMembers>(), testing::key_hex);
  const std::string org = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

  // The label ' Ada ' arrives trimmed as "Ada", and the autonomy value is carried through
  // unchanged.
  const auto colleague = mint("colleague --org " + org + " --label ' Ada ' --autonomy act");
  ASSERT_TRUE(colleague.starts_with(COLLEAGUE_TOKEN_PREFIX)) << colleague;
  Request request{.headers = {{"authorization", "Bearer " + colleague}, {"x-brevant-client", "comms"}},
                  .host = "h"};
  auto principal = run(comms->principal(request, {}, true));
  ASSERT_TRUE(principal) << principal.error();
  EXPECT_EQ(std::get<Colleague>(*principal).colleague_label, "Ada");
  EXPECT_EQ(std::get<Colleague>(*principal).autonomy, "act");

  // Only the authorization value is swapped for a service token; the comms client header stays,
  // and the capability's org must match the minted one.
  request.headers[0].second = "Bearer " + mint("service --org " + org);
  auto cap = run(comms->service(request));
  ASSERT_TRUE(cap && *cap);
  EXPECT_EQ((*cap)->org_id.str(), org);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
