// Member authentication against the platform stand-in over loopback: which calls are made, with
// which headers, and how each answer of the platform maps to the service's refusal.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/platform_auth.h"
#include "expect_error.h"
#include "json_edit.h"
#include "loop.h"
#include "standin.h"

namespace brevant_vops::auth {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::with;
using testing::without;
using testing::loop;
using testing::run;
using testing::Standin;

// The org id that config() gives the Standin; results are compared against its text, and the
// lookup path below repeats the same id literally, so both must change together.
constexpr std::string_view acme_id = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr std::string_view ada_id = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
constexpr std::string_view host = "acme.auth.example";
const std::string me_path = "/v1/me";
// The membership lookup path for acme_id. The tests append the form-encoded email query
// themselves, and scripted answers are matched against this path without the query.
const std::string lookup = "/v1/orgs/6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f/members/lookup";
// The 64-byte secret is used both to create PlatformAuth and, in sealed(), to seal cookies, so the
// service can open the cookies the tests build. PlatformAuthCreateTest shows that 63 bytes would
// be refused.
const std::string secret(64, 'c');

// Builds the Standin's data: one org, acme, with one member, ada. A plain string in sessions is a
// token with the ordinary session reply. A session(token, me) entry pairs a token with the reply
// fields that SessionReplies expects to change, such as a capitalised org_slug or a null
// member_id.
json config() {
  auto session = [](std::string token, json me) { return json{{"token", token}, {"me", me}}; };
  return {{"callback_token", "cb"},
          {"orgs",
           {{{"id", acme_id},
             {"slug", "acme"},
             {"members",
              {{{"id", ada_id},
                {"email", "ada@acme.example"},
                {"role", "owner"},
                {"sessions",
                 {"s-ada", "tok\tab", session("s-jwt", {{"token_type", "jwt"}}),
                  session("s-agent", {{"token_type", "agent"}}),
                  session("s-workspace", {{"workspace_id", "11111111-1111-4111-8111-111111111111"}}),
                  session("s-project", {{"project_id", "11111111-1111-4111-8111-111111111111"}}),
                  session("s-invalid", {{"valid", false}}),
                  session("s-nil-org", {{"org_id", "00000000-0000-0000-0000-000000000000"}}),
                  session("s-no-member", {{"member_id", nullptr}}),
                  session("s-nil-member", {{"member_id", "00000000-0000-0000-0000-000000000000"}}),
                  session("s-capital-slug", {{"org_slug", "Acme"}}),
                  session("s-long-slug", {{"org_slug", std::string(64, 'a')}}),
                  session("s-no-email", {{"email", nullptr}}),
                  session("s-empty-email", {{"email", ""}}),
                  session("s-shouting", {{"email", "ADA@ACME.EXAMPLE"}})}}}}}}}}};
}

class PlatformAuthTest : public ::testing::Test {
 protected:
  // One Standin serves the whole suite, so its scripts and call log outlive each test. SetUp
  // clears them rather than starting a new Standin.
  static void SetUpTestSuite() { standin = new Standin(config()); }
  static void TearDownTestSuite() { delete standin; }
  void SetUp() override {
    // Clearing the scripts first keeps a scripted answer left from an earlier test from matching
    // this test's calls. Clearing the calls makes the counts start from zero.
    standin->clear_scripts();
    standin->clear_calls();
    // The trailing slash is trimmed by create (see BaseAddressAndSecrets), so the calls still go
    // to "/v1/me". The dereference assumes that creation succeeds.
    auth = *PlatformAuth::create(standin->base() + "/", {secret});
  }

  // Wraps the headers in a Request for the fixed host and drives the coroutine to its result with
  // run(). By default it asks for read access with the acme hint.
  Result<Member> member(Headers headers, std::optional<std::string> hint = "acme",
                        bool write = false) {
    Request request{.headers = std::move(headers), .host = std::string(host)};
    return run(auth->member(request, std::move(hint), write));
  }
  Result<Member> with_session(const std::string& token) {
    return member({{"x-session-token", token}});
  }
  // Produces a "name=value" cookie pair under the service's own cookie name for acme, sealed with
  // the fixture's secret. The token inside can therefore be any text, including text that is no
  // valid header value.
  std::string sealed(std::string_view token) {
    const auto name = own_cookie_name("acme");
    return name + "=" + *seal_cookie(*CookieKey::from_secret(secret), name, token);
  }
  std::size_t calls() { return standin->calls().size(); }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; between them each test shares it
  // through this static pointer.
  static Standin* standin;
  std::shared_ptr<PlatformAuth> auth;
};

Standin* PlatformAuthTest::standin = nullptr;

// A successful check costs exactly two GETs, the session check and then the membership lookup, and
// both carry the same token and original host.
TEST_F(PlatformAuthTest, AsksSessionThenMembershipWithTheSameHeaders) {
  auto found = with_session("s-ada");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->member_id.str(), ada_id);
  EXPECT_EQ(found->org_id.str(), acme_id);
  EXPECT_EQ(found->org_slug, "acme");
  EXPECT_EQ(found->email, "ada@acme.example");
  EXPECT_EQ(found->role, "owner");

  const auto calls = standin->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "GET");
  EXPECT_EQ(calls[0]["path"], "/v1/me");
  EXPECT_EQ(calls[1]["path"], lookup + "?email=ada%40acme.example");
  for (const auto& call : calls) {
    EXPECT_EQ(call["headers"]["x-session-token"], "s-ada");
    EXPECT_EQ(call["headers"]["x-original-host"], host);
    // The credential reaches the platform only as x-session-token, even when the caller sent it as
    // a Bearer authorization header.
    EXPECT_FALSE(call["headers"].contains("authorization"));
    EXPECT_EQ(call["raw"], "");
  }
}

// Whatever the source (bearer, session header, own sealed cookie or the platform's cookie), the
// platform receives the bare token in x-session-token. A write needs an origin only when the token
// came from a cookie.
TEST_F(PlatformAuthTest, EachCredentialSourceReachesThePlatform) {
  const struct {
    std::string name;
    Headers headers;
    bool write;
    std::string token;  // as the platform receives it
  } cases[] = {
      {"bearer", {{"authorization", "Bearer s-ada"}}, true, "s-ada"},
      {"session header with a tab", {{"x-session-token", "tok\tab"}}, false, "tok\tab"},
      {"own cookie, read", {{"cookie", sealed("s-ada")}}, false, "s-ada"},
      {"own cookie, write from its origin",
       {{"cookie", sealed("s-ada")}, {"origin", "https://acme.auth.example"}}, true, "s-ada"},
      {"platform cookie", {{"cookie", "brevant_auth.session_token=s-ada"}}, false, "s-ada"},
      {"session header write needs no origin", {{"x-session-token", "s-ada"}}, true, "s-ada"},
  };
  // The calls are cleared per case so that the count of two and calls[0] belong to this case
  // alone.
  for (const auto& c : cases) {
    standin->clear_calls();
    Request request{.headers = c.headers, .host = std::string(host)};
    auto found = run(auth->member(request, "acme", c.write));
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    const auto calls = standin->calls();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[0]["headers"]["x-session-token"], c.token) << c.name;
  }
}

// Each case is refused by the service before any network call. An origin must match exactly, so
// plain http and an explicit ":443" are both refused. A repeated session header is an invalid
// request rather than an ambiguity to resolve.
TEST_F(PlatformAuthTest, RefusalsBeforeThePlatformCostNoCall) {
  const struct {
    std::string name;
    Headers headers;
    bool write;
    std::string code;
  } cases[] = {
      {"empty session header", {{"x-session-token", ""}}, false, "SESSION_REQUIRED"},
      {"cookie write without origin", {{"cookie", sealed("s-ada")}}, true, "ORIGIN_REQUIRED"},
      {"cookie write from http", {{"cookie", "brevant_auth.session_token=s-ada"},
                                  {"origin", "http://acme.auth.example"}}, true, "ORIGIN_REQUIRED"},
      {"cookie write with a port", {{"cookie", sealed("s-ada")},
                                    {"origin", "https://acme.auth.example:443"}}, true,
       "ORIGIN_REQUIRED"},
      {"two session headers", {{"x-session-token", "s-ada"}, {"x-session-token", "s-ada"}}, false,
       "INVALID_REQUEST"},
      // A sealed token that cannot travel as a header value never leaves the service.
      {"token with a line break", {{"cookie", sealed("s-ada\r\nx-evil: 1")}}, false,
       "AUTH_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    standin->clear_calls();
    auto found = member(c.headers, "acme", c.write);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().body.code, c.code) << c.name;
    EXPECT_EQ(calls(), 0u) << c.name;
  }
}

// A status of 0 expects a member. Unknown, invalid, nil-org and member-less sessions read as "sign
// in again" (401). Agent and scoped tokens are not supported (501). A malformed slug or email is a
// platform fault (503). The s-shouting case shows that a different case in the session's email
// still matches the lookup.
TEST_F(PlatformAuthTest, SessionReplies) {
  const struct {
    std::string token;
    int status;  // 0: a member
    std::string code;
  } cases[] = {
      {"s-jwt", 0, ""},
      {"s-shouting", 0, ""},
      {"unknown", 401, "SESSION_REQUIRED"},
      {"s-invalid", 401, "SESSION_REQUIRED"},
      {"s-nil-org", 401, "SESSION_REQUIRED"},
      {"s-agent", 501, "NOT_IN_ITEM_2"},
      {"s-workspace", 501, "NOT_IN_ITEM_2"},
      {"s-project", 501, "NOT_IN_ITEM_2"},
      {"s-no-member", 401, "SESSION_REQUIRED"},
      {"s-nil-member", 401, "SESSION_REQUIRED"},
      {"s-capital-slug", 503, "AUTH_UNAVAILABLE"},
      {"s-long-slug", 503, "AUTH_UNAVAILABLE"},
      {"s-no-email", 503, "AUTH_UNAVAILABLE"},
      {"s-empty-email", 503, "AUTH_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    auto found = with_session(c.token);
    if (c.status == 0) {
      ASSERT_TRUE(found) << c.token << ": " << found.error();
      // The lookup's spelling of the address wins.
      EXPECT_EQ(found->email, "ada@acme.example") << c.token;
    } else {
      ASSERT_FALSE(found) << c.token;
      EXPECT_EQ(found.error().status, c.status) << c.token;
      EXPECT_EQ(found.error().body.code, c.code) << c.token;
    }
  }
  // same_error fixes the whole error, so the agent case and the workspace/project case must keep
  // their own distinct messages.
  EXPECT_TRUE(testing::same_error(with_session("s-agent").error(),
                                  ApiError::not_in_item2("agent, service and API-key principals")));
  EXPECT_TRUE(testing::same_error(with_session("s-workspace").error(),
                                  ApiError::not_in_item2("workspace/project-scoped credentials")));
}

// A hint naming another org is refused after the session check alone, so the count is 1 and no
// lookup is made. With no hint, the session's own org is accepted.
TEST_F(PlatformAuthTest, TheHintedOrganisationMustBeTheSessions) {
  standin->clear_calls();
  auto other = member({{"x-session-token", "s-ada"}}, "beta");
  ASSERT_FALSE(other);
  EXPECT_TRUE(testing::same_error(other.error(), ApiError::forbidden()));
  EXPECT_EQ(calls(), 1u);
  EXPECT_TRUE(member({{"x-session-token", "s-ada"}}, std::nullopt));
}

TEST_F(PlatformAuthTest, PlatformStatusMappings) {
  // A session reply that passes every check; the cases below break one part of it at a time.
  const json good_me = {{"valid", true},       {"org_id", acme_id},       {"member_id", ada_id},
                        {"org_slug", "acme"},  {"email", "ada@acme.example"},
                        {"token_type", "session"}};
  const struct {
    std::string name;
    std::string path;
    json answer;
    int status;
    std::string code;
    // The number of platform calls expected: 1 when the session step fails, so the lookup is never
    // made, and 2 when the failure comes at the lookup.
    std::size_t calls;
  } cases[] = {
      {"session 403", me_path, {{"status", 403}}, 401, "SESSION_REQUIRED", 1},
      {"session 404", me_path, {{"status", 404}}, 503, "AUTH_UNAVAILABLE", 1},
      {"session 500", me_path, {{"status", 500}}, 503, "AUTH_UNAVAILABLE", 1},
      {"session redirect, not followed", me_path,
       {{"status", 302}, {"headers", {{"location", "/v1/me"}}}}, 503, "AUTH_UNAVAILABLE", 1},
      {"session 200 that is not JSON", me_path, {{"status", 200}, {"raw", "<html>"}}, 503,
       "AUTH_UNAVAILABLE", 1},
      {"session 200 without token_type", me_path,
       {{"status", 200}, {"body", without(good_me, "token_type")}}, 503, "AUTH_UNAVAILABLE", 1},
      {"session 200 with a repeated member", me_path,
       {{"status", 200}, {"raw", good_me.dump().substr(0, good_me.dump().size() - 1) + R"(,"valid":true})"}},
       503, "AUTH_UNAVAILABLE", 1},
      {"session 200 with unknown members", me_path,
       {{"status", 200}, {"body", with(good_me, {{"plan", "gold"}})}}, 0, "", 2},
      {"lookup 401", lookup, {{"status", 401}}, 403, "ORG_MEMBERSHIP_REQUIRED", 2},
      {"lookup 403", lookup, {{"status", 403}}, 403, "ORG_MEMBERSHIP_REQUIRED", 2},
      {"lookup 404", lookup, {{"status", 404}}, 403, "ORG_MEMBERSHIP_REQUIRED", 2},
      {"lookup 500", lookup, {{"status", 500}}, 503, "AUTH_UNAVAILABLE", 2},
      {"lookup redirect", lookup, {{"status", 307}, {"headers", {{"location", "/"}}}}, 503,
       "AUTH_UNAVAILABLE", 2},
      {"lookup without role", lookup,
       {{"status", 200}, {"body", {{"member_id", ada_id}, {"email", "ada@acme.example"}}}}, 503,
       "AUTH_UNAVAILABLE", 2},
      {"lookup of another member", lookup,
       {{"status", 200},
        {"body", {{"member_id", "11111111-1111-4111-8111-111111111111"},
                  {"email", "ada@acme.example"}, {"role", "owner"}}}},
       403, "ORG_MEMBERSHIP_REQUIRED", 2},
      {"lookup of another address", lookup,
       {{"status", 200},
        {"body", {{"member_id", ada_id}, {"email", "ada@acme.example.org"}, {"role", "owner"}}}},
       403, "ORG_MEMBERSHIP_REQUIRED", 2},
  };
  // Each case scripts one answer matched by path; the other path is answered from config().
  // Scripts are cleared so that only this case's answer applies. A redirect is never followed, a
  // duplicated JSON key makes the reply unreadable, unknown members are ignored, and a lookup
  // naming another member or address counts as no membership.
  for (const auto& c : cases) {
    standin->clear_scripts();
    standin->clear_calls();
    auto answer = c.answer;
    answer["path"] = c.path;
    standin->script(answer);
    auto found = with_session("s-ada");
    if (c.status == 0) {
      EXPECT_TRUE(found) << c.name << ": " << found.error();
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().status, c.status) << c.name;
      EXPECT_EQ(found.error().body.code, c.code) << c.name;
    }
    EXPECT_EQ(calls(), c.calls) << c.name;
  }
}

TEST_F(PlatformAuthTest, APlatformTooSlowIsUnavailable) {
  // A 200 ms limit against a 3000 ms scripted delay forces the timeout. The base has no trailing
  // slash and the secret list is empty, both of which create accepts.
  auto quick = *PlatformAuth::create(standin->base(), {}, std::chrono::milliseconds(200));
  // The script matches both the path and the token, so only s-ada's session check is delayed.
  standin->script({{"path", "/v1/me"}, {"token", "s-ada"}, {"delay_ms", 3000}});
  Request request{.headers = {{"x-session-token", "s-ada"}}, .host = std::string(host)};
  auto found = run(quick->member(request, "acme", false));
  ASSERT_FALSE(found);
  EXPECT_TRUE(testing::same_error(
      found.error(), ApiError(503, "AUTH_UNAVAILABLE",
                              "The platform could not verify your membership. Try again shortly.")));
}

// The spawned check is only started, not awaited, so the quick check runs while the slow one is
// still in flight.
TEST_F(PlatformAuthTest, ADelayedPlatformCallHoldsUpNoOtherCaller) {
  // One member's session check hangs at the platform; another member's whole check (two calls
  // on other connections) still finishes first, and the delayed one then succeeds.
  standin->script({{"path", "/v1/me"}, {"token", "s-ada"}, {"delay_ms", 3000}, {"times", 1}});
  Request slow_request{.headers = {{"x-session-token", "s-ada"}}, .host = std::string(host)};
  // use_future hands back a std::future. The slow check is resolved only when slow.get() blocks
  // for it.
  auto slow = boost::asio::co_spawn(loop().io(), auth->member(slow_request, "acme", false),
                                    boost::asio::use_future);
  auto quick = with_session("s-jwt");
  EXPECT_TRUE(quick) << quick.error();
  // A zero-length wait only asks whether the slow result is already there. It must not be, or the
  // quick caller finished after the delayed call.
  EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the other caller waited for the delayed call";
  auto late = slow.get();
  EXPECT_TRUE(late) << late.error();
}

TEST_F(PlatformAuthTest, UnreachablePlatformIsUnavailable) {
  // A port with nothing listening gives a refused connection, which must map to the same 503 as a
  // timeout.
  auto nowhere = *PlatformAuth::create("http://127.0.0.1:" + std::to_string(testing::closed_port()), {});
  Request request{.headers = {{"x-session-token", "s-ada"}}, .host = std::string(host)};
  auto found = run(nowhere->member(request, "acme", false));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().body.code, "AUTH_UNAVAILABLE");
}

// Trailing slashes are trimmed and letter case is kept. A query, a fragment, user info or a
// non-http(s) scheme is refused. "localhost:3800" is reported as more than an origin rather than
// as not absolute. An empty secret list is accepted, but every secret given must be at least 64
// bytes.
TEST(PlatformAuthCreateTest, BaseAddressAndSecrets) {
  const std::string absolute = "AUTH_VALIDATE_URL must be an absolute service URL.";
  const std::string origin_only =
      "AUTH_VALIDATE_URL must contain only the service origin and optional base path.";
  const std::string short_secret = "Cookie secrets must contain at least 64 bytes.";
  const struct {
    std::string base;
    std::vector<std::string> secrets;
    std::string error;  // empty: created
    // Empty defaults matter only for the refusal cases, whose kept base is never checked.
    std::string kept = "";
  } cases[] = {
      {"http://127.0.0.1:3800", {}, "", "http://127.0.0.1:3800"},
      {"https://auth.example/base/path//", {}, "", "https://auth.example/base/path"},
      {"HTTP://Auth.Example/", {std::string(64, 's'), std::string(100, 'p')}, "", "HTTP://Auth.Example"},
      {"/v1", {}, absolute},
      {"auth.example", {}, absolute},
      {"", {}, absolute},
      {"http://auth.example/?", {}, origin_only},
      {"http://auth.example/?a=1", {}, origin_only},
      {"http://auth.example/#", {}, origin_only},
      {"http://user@auth.example", {}, origin_only},
      {"http://user:pw@auth.example", {}, origin_only},
      {"ftp://auth.example", {}, origin_only},
      {"localhost:3800", {}, origin_only},
      {"http://127.0.0.1:3800", {""}, short_secret},
      {"http://127.0.0.1:3800", {std::string(64, 's'), std::string(63, 'p')}, short_secret},
  };
  for (const auto& c : cases) {
    auto created = PlatformAuth::create(c.base, c.secrets);
    if (c.error.empty()) {
      ASSERT_TRUE(created) << c.base << ": " << created.error();
      EXPECT_EQ((*created)->base(), c.kept);
    } else {
      ASSERT_FALSE(created) << c.base;
      EXPECT_TRUE(testing::same_error(created.error(), ApiError::invalid(c.error))) << c.base;
    }
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::auth
