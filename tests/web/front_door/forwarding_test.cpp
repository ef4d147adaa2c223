// What a vop's code receives of a visitor's request: the strip rule over a table of headers,
// the service's own statement and host in place of the visitor's, and the rebuilt URL.
#include <gtest/gtest.h>

#include <algorithm>

#include "web/front_door/forwarding.h"
#include "web/run.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

// The service's own host for the vop. The expected host header is exactly this text, although the
// visitor in the second test sends the host with different letter case.
constexpr std::string_view HOST = "hello.acme.vops.test";
// A fixed token of three dot-separated parts. prepare_forwarding copies it into x-brevant-user
// unchanged, and the tests compare it byte for byte.
constexpr std::string_view STATEMENT = "eyJhbGciOiJSUzI1NiJ9.e30.c2ln";

// Every test request is a POST with the body "payload", so the tests can check that forwarding
// keeps both the method and the unread body.
Request visit(std::string target, Headers headers) {
  Head head;
  head.method = "POST";
  head.target = std::move(target);
  head.headers = std::move(headers);
  return Request::with_body(std::move(head), "payload");
}

// Collects every value of the exactly named header in arrival order. A repeated header gives
// several entries, and an absent one gives an empty vector.
std::vector<std::string> values(const Head& head, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : head.headers)
    if (n == name) out.push_back(v);
  return out;
}

// The cases sit on both sides of each boundary. The "x-brevant-", "x-forwarded-" and "x-vops-"
// families are stripped by prefix, yet the same names without the trailing dash are kept. Exact
// names such as "cookie", "te" and "x-original-host" do not extend to "cookies", "tee" or
// "x-original-hostname", and "host" is not stripped by this rule.
TEST(Forwarding, StripRuleOverHeaders) {
  struct Case {
    std::string_view name;
    bool stripped;
  };
  const std::vector<Case> cases = {
      {"te", true},                 {"cookie", true},
      {"trailer", true},            {"upgrade", true},
      {"x-api-key", true},          {"forwarded", true},
      {"x-rsc-role", true},         {"connection", true},
      {"keep-alive", true},         {"authorization", true},
      {"x-session-token", true},    {"x-original-host", true},
      {"x-callback-token", true},   {"proxy-connection", true},
      {"transfer-encoding", true},  {"proxy-authorization", true},
      {"x-brevant-user", true},     {"x-brevant-client", true},
      {"x-brevant-", true},         {"x-forwarded-for", true},
      {"x-forwarded-", true},       {"x-vops-cause", true},
      {"x-vops-signature", true},   {"x-vops-", true},
      {"accept", false},            {"content-type", false},
      {"content-length", false},    {"x-custom", false},
      {"x-brevant", false},         {"x-forwarded", false},
      {"x-vops", false},            {"x-api-keys", false},
      {"cookies", false},           {"tee", false},
      {"x-original-hostname", false}, {"host", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stripped_towards_vop(c.name), c.stripped) << c.name;
}

TEST(Forwarding, VopSeesOnlyTheServiceStatementAndHost) {
  // The visitor sends forged statement and cause headers, two cookies and two x-custom values, so
  // one case checks both that every repeat is removed and that kept repeats stay in order.
  Request r = visit("/page?x=1", {{"host", "HELLO.acme.vops.test"},
                                  {"x-brevant-user", "forged"},
                                  {"cookie", "vops_session=secret"},
                                  {"authorization", "Bearer bvb_secret"},
                                  {"accept", "text/html"},
                                  {"x-forwarded-for", "10.0.0.1"},
                                  {"x-custom", "a"},
                                  {"x-custom", "b"},
                                  {"cookie", "second=secret"},
                                  {"x-vops-cause", "forged"}});
  ASSERT_TRUE(prepare_forwarding(r, HOST, STATEMENT, nullptr));
  // Surviving headers keep their order, and the statement and host are appended last. The
  // visitor's host header is gone even though the strip rule keeps "host", so prepare_forwarding
  // replaces it separately.
  const Headers expected = {{"accept", "text/html"},
                            {"x-custom", "a"},
                            {"x-custom", "b"},
                            {"x-brevant-user", std::string(STATEMENT)},
                            {"host", std::string(HOST)}};
  EXPECT_EQ(r.head.headers, expected);
  EXPECT_EQ(r.head.method, "POST");
  EXPECT_EQ(r.head.target, "https://hello.acme.vops.test/page?x=1");
  EXPECT_EQ(r.head.path(), "/page");
  // The body is still on the request, untouched.
  auto body = testing::run(r.read_body(1024));
  EXPECT_EQ(body, "payload");
}

TEST(Forwarding, UrlForEachKindOfVisit) {
  // An admitted path replaces the secret-address part. With "/hook", "/__vops/e/bve_x/hook?a=1"
  // becomes ".../hook?a=1", and the bare "/" turns "/__vops/e/bve_x?a=1" into ".../?a=1".
  const endpoints::Admitted by_path{"ci", std::string("/hook")};
  const endpoints::Admitted by_path_bare{"ci", std::string("/")};
  const endpoints::Admitted signed_call{"ci", std::nullopt};
  struct Case {
    std::string target;
    const endpoints::Admitted* admitted;
    std::string url;
  };
  // An empty target becomes "/", a bare query gets "/" in front of it, and escapes such as %20 and
  // %2F pass through undecoded.
  const std::vector<Case> cases = {
      {"/", nullptr, "https://hello.acme.vops.test/"},
      {"", nullptr, "https://hello.acme.vops.test/"},
      {"?q=1", nullptr, "https://hello.acme.vops.test/?q=1"},
      {"/a%20b/c?d=%2F&e", nullptr, "https://hello.acme.vops.test/a%20b/c?d=%2F&e"},
      {"/__vops/e/bve_x/hook?a=1", &by_path, "https://hello.acme.vops.test/hook?a=1"},
      {"/__vops/e/bve_x?a=1", &by_path_bare, "https://hello.acme.vops.test/?a=1"},
      {"/__vops/e/bve_x/hook", &by_path, "https://hello.acme.vops.test/hook"},
      {"/hooks/ci?source=stripe", &signed_call,
       "https://hello.acme.vops.test/hooks/ci?source=stripe"},
  };
  for (const auto& c : cases) {
    Request r = visit(c.target, {});
    ASSERT_TRUE(prepare_forwarding(r, HOST, STATEMENT, c.admitted)) << c.target;
    EXPECT_EQ(r.head.target, c.url) << c.target;
  }
}

TEST(Forwarding, RefusesWhatCannotTravel) {
  struct Case {
    std::string target;
    std::string_view host;
    std::string_view statement;
    int status;
  };
  // Bad bytes in the statement or host answer 500, and a target that cannot form a URL answers
  // 400. std::string_view("a\x7f", 2) gives the length explicitly.
  const std::vector<Case> cases = {
      {"/", HOST, "a\nb", 500},
      {"/", HOST, std::string_view("a\x7f", 2), 500},
      {"/", "hello.acme.vops.test\r\nx: y", STATEMENT, 500},
      // An asterisk-form or otherwise relative target would become part of the authority.
      {"*", HOST, STATEMENT, 400},
      {"x@evil/", HOST, STATEMENT, 400},
      {"/a b", HOST, STATEMENT, 400},
      {"/a#frag", HOST, STATEMENT, 400},
  };
  for (const auto& c : cases) {
    Request r = visit(c.target, {});
    auto prepared = prepare_forwarding(r, c.host, c.statement, nullptr);
    ASSERT_FALSE(prepared) << c.target << " " << c.statement;
    EXPECT_EQ(prepared.error().status, c.status) << c.target;
    if (c.status == 400) EXPECT_EQ(prepared.error().body.message, "This request URL is invalid.");
    else EXPECT_EQ(prepared.error().body.code, "INTERNAL_ERROR");
  }
}

// A tab and bytes above 0x7f are accepted in the statement, although a newline and 0x7f are
// refused, and they arrive in the header unchanged.
TEST(Forwarding, TabsAndHighBytesTravelInTheStatement) {
  Request r = visit("/", {});
  ASSERT_TRUE(prepare_forwarding(r, HOST, "a\tb\xc3\xa9", nullptr));
  EXPECT_EQ(values(r.head, "x-brevant-user"), std::vector<std::string>{"a\tb\xc3\xa9"});
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
