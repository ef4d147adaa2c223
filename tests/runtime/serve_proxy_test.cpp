// Serving a visit through the supervisor: the headers each way, the body bounds, the single
// retry after staging a missing version, runtime failures and the handler cause.
#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/runtime_fixture.h"
#include "runtime/serve_proxy.h"

namespace brevant_vops::runtime::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The runtime sends this exact URL in x-vops-request-url, in place of any value the visitor
// supplied.
const std::string visit_url = "https://hello.acme.vops.example/path?q=1";

// Builds an in-memory request aimed at visit_url. Headers keep the given order, repeats included,
// so tests can check how they are regrouped.
net::Request visit(std::string method, std::string body = "", HeaderList headers = {}) {
  net::Head head;
  head.method = std::move(method);
  head.target = visit_url;
  head.headers = std::move(headers);
  return net::Request::with_body(std::move(head), std::move(body));
}

// A body source that only notes whether anyone asked for the body.
struct WatchedBody final : net::BodySource {
  std::atomic<bool> read{false};
  boost::asio::awaitable<std::expected<std::string, net::BodyError>> read_all(std::size_t) override {
    read = true;
    co_return std::string("x");
  }
};

// Base64url without '=' padding. Each byte is shifted into `buffer`, and a character is emitted
// for every full 6 bits, taken from the top of the unconsumed bits. Leftover bits (2 or 4) are
// shifted left to fill one last character. One byte gives 8 bits: one character, then 2 bits
// padded with four zero bits into a second. Three bytes give exactly four characters. Old bits
// fall off the top of the 32-bit word, which is harmless because only the low `bits` are ever
// read.
std::string base64url(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(buffer >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

// Builds a JSON error body with the code, plus the mark "1". The next test shows that only this
// mark makes the runtime treat an answer as the supervisor's own failure rather than the vop's
// reply.
Answer failure(const std::string& code, int status = 503) {
  auto a = Answer::json({{"error", {{"code", code}}}}, status);
  a.headers.emplace_back("x-vops-runtime-error", "1");
  return a;
}

using Serve = RuntimeTest;

// The hop-by-hop connection header is dropped. The visitor's authorization is replaced by the
// organisation token. The forged request URL is replaced by the real one. Other headers pass, and
// the two accept values are grouped. host and content-length are framing set by the wire, so they
// are checked apart from the rest.
TEST_F(Serve, ForwardsTheVisitWithTheServicesHeadersOnly) {
  auto request = visit("POST", "payload",
                       {{"host", "hello.acme.vops.example"},
                        {"authorization", "Bearer visitor"},
                        {"content-length", "7"},
                        {"connection", "keep-alive"},
                        {"x-vops-request-url", "https://forged.example/"},
                        {"accept", "text/html"},
                        {"x-brevant-user", "signed"},
                        {"accept", "application/json"},
                        {"content-type", "text/plain"}});
  auto response = run(runtime->serve(vop, version, request));
  ASSERT_TRUE(response) << response.error();

  // Exactly one request reached the supervisor, addressed by vop id and then version id.
  auto seen = supervisor->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/serve/" + vop.id.str() + "/" + version.id.str());
  EXPECT_EQ(seen[0].body, "payload");
  HeaderList without_framing;
  for (const auto& h : seen[0].headers)
    if (h.first != "host" && h.first != "content-length") without_framing.push_back(h);
  // The wire keeps a repeated header's values together and in order.
  EXPECT_EQ(without_framing, (HeaderList{{"accept", "text/html"},
                                         {"accept", "application/json"},
                                         {"x-brevant-user", "signed"},
                                         {"content-type", "text/plain"},
                                         {"authorization", "Bearer " + org_token},
                                         {"x-vops-request-url", visit_url}}));
  // The wire carries exactly one host and a content-length equal to the 7-byte payload.
  EXPECT_EQ(seen[0].values("host").size(), 1u);
  EXPECT_EQ(seen[0].values("content-length"), std::vector<std::string>{"7"});

  // A control byte in the target makes the URL unusable, and serve returns a 400 invalid-request
  // error.
  auto bad = visit("GET");
  bad.head.target = "https://hello.acme.vops.example/a\x01";
  EXPECT_EQ(run(runtime->serve(vop, version, bad)).error(), ApiError::invalid("The handler URL is invalid."));
}

// Going back to the visitor, connection and every x-vops-* header are removed, whatever their case
// or value. Repeated x-custom and set-cookie values keep their order. The first cookie loses its
// Domain attribute. The x-vops-cause header is decoded into a HandlerCause extension rather than
// passed on.
TEST_F(Serve, PassesTheVopsAnswerWithoutTheSupervisorsHeaders) {
  supervisor->script([](const Received&) {
    Answer a;
    a.status = 500;
    a.body = "vop says no";
    a.headers = {{"content-type", "text/plain"},
                 {"x-custom", "one"},
                 {"connection", "keep-alive"},
                 {"x-vops-runtime-error", "true"},
                 {"X-Vops-Anything", "hidden"},
                 {"set-cookie", "a=1; Path=/; Domain=acme.vops.example; HttpOnly"},
                 {"x-custom", "two"},
                 {"set-cookie", "b=2; Path=/"},
                 {"x-vops-cause", base64url(R"({"kind":"exception","message":"boom"})")}};
    return a;
  });
  log::Capture capture;
  auto request = visit("GET");
  auto response = run(runtime->serve(vop, version, request));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "vop says no");
  EXPECT_EQ(response->headers, (HeaderList{{"content-type", "text/plain"},
                                           {"x-custom", "one"},
                                           {"x-custom", "two"},
                                           {"set-cookie", "a=1; Path=/; HttpOnly"},
                                           {"set-cookie", "b=2; Path=/"}}));
  auto cause = response->extensions.get<HandlerCause>();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->object, (json{{"kind", "exception"}, {"message", "boom"}}));

  // The Domain removal is logged once. The event holds the cookie's name with the org and vop ids,
  // but not the cookie's value.
  auto warnings = capture.find("brevant_vops::runtime",
                               "Set-Cookie Domain attribute removed; sibling apps share the domain, "
                               "so the cookie is host-only");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("cookie"), "a");
  EXPECT_EQ(*warnings[0].field("org"), vop.org_id.str());
  EXPECT_EQ(*warnings[0].field("vop"), vop.id.str());
}

// The Domain attribute is matched case-insensitively, with or without a value, and with spaces or
// tabs before '='. Every occurrence is removed. Domains=, and a cookie whose own name is domain,
// are kept. A value holding bytes outside visible ASCII leaves the whole header untouched, Domain
// included.
TEST(SetCookie, OnlyTheDomainAttributeIsRemoved) {
  const auto org = model::Uuid::v4(), id = model::Uuid::v4();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a=1; Path=/; Domain=x.example; HttpOnly", "a=1; Path=/; HttpOnly"},
      {"a=1; Path=/", "a=1; Path=/"},
      {"a=1", "a=1"},
      {"a=1;Domain", "a=1"},
      {"a=1; DOMAIN=x.example", "a=1"},
      {"a=1; domain =x.example; Secure", "a=1; Secure"},
      {"a=1; Domain\t=x", "a=1"},
      {"a=1; Domains=x; Path=/", "a=1; Domains=x; Path=/"},
      {"domain=1; Path=/", "domain=1; Path=/"},
      {"a=1; Path=/; Domain=one; domain=two", "a=1; Path=/"},
      {"a=1;; Domain=x;", "a=1;;"},
      {"a=caf\xc3\xa9; Domain=x", "a=caf\xc3\xa9; Domain=x"},  // not visible ASCII: unchanged
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy::pass_response_header("set-cookie", c.in, org, id), c.out) << c.in;
  // cookie_name trims surrounding spaces and stops at '='. A header with no '=' is its own name.
  EXPECT_EQ(proxy::cookie_name(" sid = v; Path=/"), "sid");
  EXPECT_EQ(proxy::cookie_name("flag"), "flag");
}

// A cause must be base64url without '=' padding and must decode to a complete JSON object with no
// repeated key. An array, padding, truncated JSON, an empty header or a missing header all yield
// no cause.
TEST(HandlerCauseHeader, OnlyAnUnpaddedBase64urlObjectIsACause) {
  const std::string object = R"({"a":[1,2]})";
  struct Case {
    std::string header;
    bool cause;
  } cases[] = {
      {base64url(object), true},
      {base64url("[1,2]"), false},
      {base64url(object) + "=", false},
      {base64url(R"({"x":1})") + "==", false},
      {"not base64url!", false},
      {base64url("{\"a\":"), false},
      {base64url(R"({"a":1,"a":2})"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    http::Reply reply;
    reply.headers = {{"x-vops-cause", c.header}};
    auto cause = proxy::handler_cause(reply);
    EXPECT_EQ(cause.has_value(), c.cause) << c.header;
    if (cause) {
      EXPECT_EQ(cause->object, json::parse(object));
    }
  }
  http::Reply none;
  EXPECT_FALSE(proxy::handler_cause(none));
}

// The request body limit is inclusive: 2 × 1024 × 1024 = 2097152 bytes passes and 2097153 gets 413
// with the details shown. After clear() the supervisor holds exactly the four passing cases, so
// neither the oversized nor the GET/HEAD-with-body requests were sent.
TEST_F(Serve, BoundsTheVisitorsBodyAndRefusesABodyOnGetOrHead) {
  const std::size_t limit = 2 * 1024 * 1024;
  auto exact = visit("PUT", std::string(limit, 'b'));
  ASSERT_TRUE(run(runtime->serve(vop, version, exact)));
  EXPECT_EQ(supervisor->received().at(0).body.size(), limit);

  supervisor->clear();
  auto over = visit("POST", std::string(limit + 1, 'b'));
  auto refused = run(runtime->serve(vop, version, over));
  EXPECT_EQ(refused.error(), too_large());
  EXPECT_EQ(refused.error().status, 413);
  EXPECT_EQ(refused.error().body.details,
            (json{{"action", "Send a body of 2 MiB or less, or split the payload across requests."},
                  {"limit", "request body"},
                  {"maximum_bytes", 2097152}}));

  const ApiError get_body = ApiError::invalid("Web Request does not permit a GET or HEAD body.");
  struct Case {
    std::string method;
    std::string body;
    bool passes;
  } cases[] = {{"GET", "", true},     {"GET", "x", false},   {"HEAD", "x", false},
               {"DELETE", "x", true}, {"PATCH", "x", true},  {"PROPFIND", "x", true}};
  for (const auto& c : cases) {
    auto request = visit(c.method, c.body);
    auto result = run(runtime->serve(vop, version, request));
    if (c.passes)
      EXPECT_TRUE(result) << c.method;
    else
      EXPECT_EQ(result.error(), get_body) << c.method;
  }
  EXPECT_EQ(supervisor->received().size(), 4u);  // nothing sent for the refused ones
}

// Ownership is checked first: a foreign org gives forbidden before the boundary is even asked.
// Readiness comes next: a boundary refusal is returned as it is, while the body is still unread,
// nothing has been ensured and nothing has been sent.
TEST_F(Serve, ChecksOwnershipThenReadinessBeforeReadingTheBody) {
  auto body = std::make_shared<WatchedBody>();
  net::Head head;
  head.method = "POST";
  head.target = visit_url;
  net::Request request(head, body);

  // Same version, but recorded under an organisation other than the vop's.
  auto foreign = version;
  foreign.org_id = model::Uuid::v4();
  EXPECT_EQ(run(runtime->serve(vop, foreign, request)).error(), ApiError::forbidden());
  EXPECT_EQ(boundary->asked(), 0);

  const ApiError not_ready(503, "ORG_RUNTIME_NOT_READY", "The organisation runtime boundary is unavailable.");
  boundary->refuse(not_ready);
  EXPECT_EQ(run(runtime->serve(vop, version, request)).error(), not_ready);
  EXPECT_FALSE(body->read);
  EXPECT_EQ(boundary->ensured(), 0);
  EXPECT_TRUE(supervisor->received().empty());
}

// GENERATION_MISSING leads to one deploy and one repeat of the serve with identical body and
// headers, so the 1000-byte body must still be available after the first attempt. If the
// generation is still missing, the second error is returned without staging again. If the deploy
// answers a different version id, the visit ends with RUNTIME_VERSION_MISMATCH and no retry is
// sent.
TEST_F(Serve, StagesAMissingVersionAndRetriesOnce) {
  // serve → GENERATION_MISSING, deploy, serve → the vop's answer.
  std::atomic<int> serves{0};
  // Only /serve calls increment `serves`, so the first serve fails and the repeated one gets the
  // vop's 201.
  supervisor->script([&](const Received& r) {
    if (r.target == "/deploy") return Answer::json({{"version_id", r.json()["version_id"]}});
    if (serves++ == 0) return failure("GENERATION_MISSING");
    return Answer{.status = 201, .body = "made"};
  });
  auto request = visit("POST", std::string(1000, 'p'));
  auto response = run(runtime->serve(vop, version, request));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");
  auto seen = supervisor->received();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/deploy");
  EXPECT_EQ(seen[0].body, seen[2].body);
  EXPECT_EQ(seen[0].headers, seen[2].headers);

  // Missing again after staging: that error, and no second staging.
  supervisor->clear();
  supervisor->script([](const Received& r) {
    if (r.target == "/deploy") return Answer::json({{"version_id", r.json()["version_id"]}});
    return failure("GENERATION_MISSING", 409);
  });
  auto again = visit("GET");
  // The error keeps the supervisor's status and code, but its details are null rather than copied.
  EXPECT_EQ(run(runtime->serve(vop, version, again)).error(),
            ApiError(409, "GENERATION_MISSING", "The isolated runtime refused the operation.").details(nullptr));
  seen = supervisor->received();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target.rfind("/serve/", 0), 0u);

  // A staging failure ends the visit with the staging's error.
  supervisor->clear();
  supervisor->script([](const Received& r) {
    if (r.target == "/deploy") return Answer::json({{"version_id", model::Uuid::v4().str()}});
    return failure("GENERATION_MISSING");
  });
  auto third = visit("GET");
  EXPECT_EQ(run(runtime->serve(vop, version, third)).error().body.code, "RUNTIME_VERSION_MISMATCH");
  EXPECT_EQ(supervisor->received().size(), 2u);
}

// Only the mark "1" makes a runtime failure. Its JSON code and status become the error, and a
// non-JSON body is a protocol error. With the marks "0", "11" and "true", the answer is the vop's
// own, passed through with the mark header removed. A 1xx interim reply is a protocol error. A
// body shorter than its declared length (3 of 9 bytes) counts as the supervisor being unavailable.
TEST_F(Serve, OnlyTheMarkOneMakesARuntimeFailure) {
  struct Case {
    std::string name;
    Answer answer;
    Result<int> expected;  // the visitor's status
  } cases[] = {
      {"other code", failure("HANDLER_CRASHED", 502),
       std::unexpected(ApiError(502, "HANDLER_CRASHED", "The isolated runtime refused the operation.").details(nullptr))},
      {"failure that is not JSON",
       Answer{.status = 502, .headers = {{"x-vops-runtime-error", "1"}}, .body = "oops"},
       std::unexpected(supervisor_protocol_error())},
      {"mark 0", Answer{.status = 503, .headers = {{"x-vops-runtime-error", "0"}}, .body = "x"}, 503},
      {"mark 11", Answer{.status = 503, .headers = {{"x-vops-runtime-error", "11"}}, .body = "x"}, 503},
      {"mark true", Answer{.status = 503, .headers = {{"x-vops-runtime-error", "true"}}, .body = "x"}, 503},
      {"interim status", Answer{.raw = "HTTP/1.1 103 Early Hints\r\n\r\n"}, std::unexpected(supervisor_protocol_error())},
      {"reply breaks off", Answer{.raw = "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabc"},
       std::unexpected(supervisor_unavailable())},
  };
  for (const auto& c : cases) {
    supervisor->script([answer = c.answer](const Received&) { return answer; });
    auto request = visit("GET");
    auto result = run(runtime->serve(vop, version, request));
    if (c.expected) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->status, *c.expected) << c.name;
      EXPECT_EQ(result->header("x-vops-runtime-error"), nullptr) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.expected.error()) << c.name;
    }
  }
}

// The reply limit is inclusive: 8 × 1024 × 1024 = 8388608 bytes passes, and 8388609 gives
// response_body_limit().
TEST_F(Serve, ARepliedBodyOfEightMebibytesPassesAndOneByteMoreDoesNot) {
  const std::size_t limit = 8 * 1024 * 1024;
  for (std::size_t size : {limit, limit + 1}) {
    supervisor->script([size](const Received&) { return Answer{.status = 200, .body = std::string(size, 'r')}; });
    auto request = visit("GET");
    auto result = run(runtime->serve(vop, version, request));
    if (size == limit) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->body.size(), limit);
    } else {
      EXPECT_EQ(result.error(), response_body_limit());
    }
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::runtime::testing
