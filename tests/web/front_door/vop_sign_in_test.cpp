// Visitor sign-in on a vop address: the redirect out to the platform, and the callback that
// redeems the token, sets the sealed cookie member authentication opens, and returns only to a
// page of this host.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/cookie_seal.h"
#include "auth/hosting.h"
#include "support/async.h"
#include "web/app_state.h"
#include "web/front_door/vop_sign_in.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

constexpr std::string_view host = "hello.acme.apps.test";

class ScriptedSso final : public auth::SsoBridge {
 public:
  Result<auth::VopSignIn> answer;
  mutable std::vector<std::pair<std::string, std::string>> calls;

  boost::asio::awaitable<Result<auth::VopSignIn>> redeem(std::string sso_token,
                                                         std::string at) const override {
    calls.emplace_back(std::move(sso_token), std::move(at));
    co_return answer;
  }
};

auth::VopSignIn signed_in(std::string host_aud = std::string(host), std::string slug = "acme") {
  auth::VopSignIn s;
  s.member_id = model::Uuid::v4();
  s.org_id = model::Uuid::v4();
  s.org_slug = std::move(slug);
  s.vop_id = model::Uuid::v4();
  s.session_token = "platform-session-1";
  s.host_aud = std::move(host_aud);
  s.session_ttl_seconds = 3600;
  return s;
}

class VopSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sso->answer = signed_in();
    state.sso = sso;
    state.auth_domain = "org.test";
    state.cookie_key = AppState::cookie_key_from({std::string(64, 'k')});
  }

  Result<Response> callback(std::optional<std::string> query) {
    return testing::run_sync(
        complete_sign_in(state, std::string(host), "acme", std::move(query)));
  }
  static std::string outcome(const Result<Response>& r) {
    if (r) return std::to_string(r->status);
    return std::to_string(r.error().status) + " " + r.error().body.code;
  }

  std::shared_ptr<ScriptedSso> sso = std::make_shared<ScriptedSso>();
  AppState state;
};

TEST_F(VopSignInTest, RedirectsToTheOrganisationsSignInWithTheVopLabelAndState) {
  // The vop label is the host's first label, "--feature" part included, and the return path is
  // form-encoded into state: the space becomes '+' and the UTF-8 bytes are percent-escaped. The
  // final false asks for the organisation sign-in error, and true (below) asks for the invitation
  // error.
  Response out = sign_in(state, "hello--feature.acme.apps.test", "acme", "/a b?x=1&y=ü", false);
  EXPECT_EQ(out.status, 302);
  ASSERT_NE(out.header("location"), nullptr);
  EXPECT_EQ(*out.header("location"),
            "https://acme.org.test/auth/sso/vop-start?vop=hello--feature&state=%2Fa+b%3Fx%3D1%26y%"
            "3D%C3%BC");
  EXPECT_EQ(out.body, R"({"error":{"code":"ORG_SIGN_IN_REQUIRED","details":{},"message":)"
                      R"("Sign in to this organisation to open the vop."}})");

  Response invited = sign_in(state, std::string(host), "acme", "/", true);
  EXPECT_EQ(json::parse(invited.body)["error"]["code"], "AUDIENCE_INVITATION_REQUIRED");

  // A CR LF in the authentication domain would put an extra header into the Location value, so
  // sign_in answers 500 instead of redirecting.
  state.auth_domain = "org.test\r\nx: y";
  EXPECT_EQ(sign_in(state, std::string(host), "acme", "/", false).status, 500);
}

TEST_F(VopSignInTest, CallbackSetsTheSealedCookieAndReturnsToThePage) {
  // The query repeats both parameters, and only the first of each is used: the single redeem call
  // gets tok-1 and the location comes from the first state.
  auto out = callback("sso_token=tok-1&state=%2Freport%3Fweek%3D3&sso_token=tok-2&state=%2Fother");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(*out->header("location"), "/report?week=3");
  EXPECT_EQ(out->body, R"({"next":"/report?week=3","signed_in":true})");
  ASSERT_EQ(sso->calls.size(), 1u);
  // The bridge is given the request host, and its answer must echo that host as host_aud (see the
  // mismatch refusal below).
  EXPECT_EQ(sso->calls[0], (std::pair<std::string, std::string>{"tok-1", std::string(host)}));

  int cookies = 0;
  for (const auto& [name, value] : out->headers) {
    if (name != "set-cookie") continue;
    ++cookies;
    // The cookie name ends with the org slug the callback was given.
    const std::string prefix = "__zn2_session_acme=";
    ASSERT_EQ(value.rfind(prefix, 0), 0u) << value;
    // The sealed value runs from just after '=' to the first ';', where the attributes begin.
    // Opening it with the same key and cookie name must give back the platform session token from
    // signed_in().
    const std::string sealed = value.substr(prefix.size(), value.find(';') - prefix.size());
    EXPECT_EQ(auth::open_cookie(auth::CookieKey{*state.cookie_key}, "__zn2_session_acme", sealed),
              "platform-session-1");
    for (const char* attribute : {"Path=/", "Max-Age=3600", "Secure", "HttpOnly", "SameSite=Lax"})
      EXPECT_NE(value.find(attribute), std::string::npos) << attribute;
    // With no Domain the cookie stays on this exact host, and with no Expires only Max-Age, taken
    // from session_ttl_seconds, sets its lifetime.
    EXPECT_EQ(value.find("Domain"), std::string::npos);
    EXPECT_EQ(value.find("Expires"), std::string::npos);
  }
  EXPECT_EQ(cookies, 1);
}

TEST_F(VopSignInTest, CallbackReturnsOnlyToPagesOfThisHost) {
  struct Case {
    std::string state;  // as it appears in the query, encoded
    std::string next;
  };
  // Only a path with a single leading slash survives. A protocol-relative "//", an absolute URL, a
  // backslash, a tab or newline, a '+' (which form decoding turns into a space), DEL, or a path
  // with no leading slash all fall back to "/". Non-ASCII UTF-8 after the slash is kept as decoded
  // bytes.
  const std::vector<Case> cases = {
      {"%2F", "/"},
      {"", "/"},
      {"%2Fdocs%2Fa%3Fq%3D1", "/docs/a?q=1"},
      {"%2F%2Fevil.example", "/"},
      {"https%3A%2F%2Fevil.example%2F", "/"},
      {"%2F%5Cevil.example", "/"},
      {"%2F%09%2Fevil.example", "/"},
      {"%2F%0A%2Fevil.example", "/"},
      {"%2Fa+b", "/"},
      {"%2Fa%7Fb", "/"},
      {"evil.example", "/"},
      {"%2F%C3%BC", "/\xC3\xBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto out = callback("sso_token=t&state=" + c.state);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out->header("location"), c.next);
  }
  // A missing state parameter also returns to "/".
  auto absent = callback("sso_token=t");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent->header("location"), "/");
}

TEST_F(VopSignInTest, CallbackRefusals) {
  // No query at all, or an empty sso_token, is refused with 400.
  EXPECT_EQ(outcome(callback(std::nullopt)), "400 INVALID_REQUEST");
  EXPECT_EQ(outcome(callback("state=%2F&sso_token=")), "400 INVALID_REQUEST");

  // The bridge's answer must name this request's host as its audience and this org's slug. Either
  // mismatch is a 403 even though redemption succeeded.
  sso->answer = signed_in("other.acme.apps.test");
  EXPECT_EQ(outcome(callback("sso_token=t")), "403 SIGN_IN_HOST_MISMATCH");
  sso->answer = signed_in(std::string(host), "globex");
  EXPECT_EQ(outcome(callback("sso_token=t")), "403 SIGN_IN_ORG_MISMATCH");
  // A bridge failure is passed through with its own status and code.
  sso->answer = std::unexpected(ApiError(503, "AUTH_UNAVAILABLE", "down"));
  EXPECT_EQ(outcome(callback("sso_token=t")), "503 AUTH_UNAVAILABLE");

  // The calls are cleared first, so the last check proves that a missing cookie key is refused
  // before any token is redeemed.
  sso->calls.clear();
  state.cookie_key.reset();
  EXPECT_EQ(outcome(callback("sso_token=t")), "503 COOKIE_AUTH_NOT_CONFIGURED");
  EXPECT_TRUE(sso->calls.empty());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
