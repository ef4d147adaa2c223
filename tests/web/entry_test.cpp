// Request entry on a real loopback server: the shared response rules on successes and errors,
// HEAD, and the published key set with its public caching.
#include <gtest/gtest.h>

#include "identity/signer.h"
#include "json/strict.h"
#include "live_server.h"
#include "test_key.h"
#include "web/entry.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using testing::Connection;
using testing::exchange;
using testing::LiveServer;

// Router state for these tests: the test signer supplies the published key set, and control_host
// is the only host that serves it.
AppState test_state() {
  AppState state;
  state.identity = testing::test_signer();
  state.control_host = "control.test";
  state.app_domain = "apps.test";
  state.auth_domain = "org.test";
  return state;
}

// A minimal raw HTTP/1.1 request with one Host header and no body.
std::string request(std::string_view method, std::string_view target, std::string_view host) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: " + std::string(host) +
         "\r\n\r\n";
}

// Reads error.code from the envelope, or returns the raw body marked unparsable, so a failing
// assertion shows what arrived.
std::string error_code_of(const testing::Reply& reply) {
  auto body = json::parse_strict(reply.body);
  return body ? (*body)["error"]["code"].get<std::string>() : "unparsable: " + reply.body;
}

class EntryTest : public ::testing::Test {
 protected:
  // Each test gets its own loopback server running the router over test_state.
  LiveServer server{router(test_state())};
};

TEST_F(EntryTest, PublishedKeySetIsPubliclyCacheableOnTheControlHostOnly) {
  // The Host carries a port and is still matched as the control host.
  auto reply = exchange(server.port(), request("GET", "/.well-known/jwks.json", "control.test:4770"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, json::write(testing::test_signer()->jwks()));
  EXPECT_EQ(*reply.header("cache-control"), "public, max-age=300");
  EXPECT_EQ(*reply.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(*reply.header("content-type"), "application/json");

  auto head = exchange(server.port(), request("HEAD", "/.well-known/jwks.json", "control.test"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(*head.header("cache-control"), "public, max-age=300");
  EXPECT_EQ(*head.header("content-type"), "application/json");

  // DELETE gets 405 with an Allow header of GET and HEAD, no body, and private caching like other
  // errors.
  auto deleted = exchange(server.port(), request("DELETE", "/.well-known/jwks.json", "control.test"));
  EXPECT_EQ(deleted.status, 405);
  EXPECT_EQ(*deleted.header("allow"), "GET, HEAD");
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(*deleted.header("cache-control"), "private, no-store");

  // The same path on another host is 404, so the key set is tied to the control host.
  auto elsewhere = exchange(server.port(), request("GET", "/.well-known/jwks.json", "acme.org.test"));
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(error_code_of(elsewhere), "NOT_FOUND");
  EXPECT_EQ(*elsewhere.header("cache-control"), "private, no-store");
}

TEST_F(EntryTest, ErrorsCarryTheEnvelopeAndTheSharedHeaders) {
  struct Case {
    std::string raw;
    int status;
    std::string message;
  };
  // Each raw request breaks one entry rule: missing or repeated Host, a comma or non-ASCII byte in
  // the host, the test-only override header, an unknown app host, and /health/ with a trailing
  // slash. Each answer must be the envelope with empty details and the shared headers.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", 400, "Supply exactly one Host header."},
      {"GET / HTTP/1.1\r\nhost: control.test\r\nhost: control.test\r\n\r\n", 400,
       "Supply exactly one Host header."},
      {"GET / HTTP/1.1\r\nhost: a,b.test\r\n\r\n", 400, "The Host header is invalid."},
      {"GET / HTTP/1.1\r\nhost: caf\xC3\xA9.test\r\n\r\n", 400, "The Host header is invalid."},
      {"GET / HTTP/1.1\r\nhost: control.test\r\nx-vops-test-host: acme.org.test\r\n\r\n", 400,
       "The Host override is available only in tests."},
      {"GET / HTTP/1.1\r\nhost: acme.apps.test\r\n\r\n", 404,
       "This vop or record was not found in your organisation."},
      {"GET /health/ HTTP/1.1\r\nhost: localhost\r\n\r\n", 404,
       "This vop or record was not found in your organisation."},
  };
  for (const auto& c : cases) {
    auto reply = exchange(server.port(), c.raw);
    EXPECT_EQ(reply.status, c.status) << c.raw;
    auto body = json::parse_strict(reply.body);
    ASSERT_TRUE(body) << c.raw;
    EXPECT_EQ((*body)["error"]["message"], c.message) << c.raw;
    EXPECT_EQ((*body)["error"]["details"], json::Value::object()) << c.raw;
    EXPECT_EQ(*reply.header("cache-control"), "private, no-store") << c.raw;
    EXPECT_EQ(*reply.header("x-content-type-options"), "nosniff") << c.raw;
  }
}

TEST_F(EntryTest, HeadOfAnErrorKeepsStatusAndHeadersWithoutBody) {
  auto reply = exchange(server.port(), request("HEAD", "/missing", "elsewhere.test"), true);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  EXPECT_EQ(*reply.header("cache-control"), "private, no-store");
}

// Three exchanges on one connection, each read before the next is sent; a 404 does not end the
// connection.
TEST_F(EntryTest, ConnectionsAreKeptAlive) {
  Connection connection(server.port());
  connection.send(request("GET", "/.well-known/jwks.json", "control.test"));
  EXPECT_EQ(connection.read().status, 200);
  connection.send(request("GET", "/nothing", "control.test"));
  EXPECT_EQ(connection.read().status, 404);
  connection.send(request("HEAD", "/.well-known/jwks.json", "control.test"));
  EXPECT_EQ(connection.read(true).status, 200);
}

// finish applies the shared rules to a handler's own Response: both handler cache-control values
// and its x-content-type-options are removed, other headers stay in order, and the shared pair is
// appended.
TEST(EntryRulesTest, HandlerHeadersAreReplacedAndHeadEmptiesTheBody) {
  Response own;
  own.status = 201;
  own.set_header("cache-control", "public, max-age=86400");
  own.add_header("cache-control", "immutable");
  own.set_header("x-content-type-options", "sniff");
  own.set_header("x-vop", "kept");
  own.body = "hello";

  auto sent = finish(own, false);
  EXPECT_EQ(sent.status, 201);
  EXPECT_EQ(sent.body, "hello");
  EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"x-vop", "kept"},
                              {"cache-control", "private, no-store"},
                              {"x-content-type-options", "nosniff"}}));

  // HEAD keeps the status and the same headers and empties the body.
  auto head = finish(own, true);
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers, sent.headers);

  // An error passed as std::unexpected becomes its response; its retry-after survives next to the
  // shared headers.
  auto error = finish(std::unexpected(ApiError::missing().with_retry_after(7)), true);
  EXPECT_EQ(error.status, 404);
  EXPECT_EQ(error.body, "");
  EXPECT_EQ(*error.header("retry-after"), "7");
  EXPECT_EQ(*error.header("cache-control"), "private, no-store");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

// cookie_key_from uses only the first secret, taking its first 64 bytes: the capital at index 0
// shows the cut starts at the front. An empty list gives no key, and a first secret of 63 bytes
// gives none even when a longer one follows.
TEST(AppStateTest, CookieKeyIsTheFirstSecretsFirst64Bytes) {
  std::string previous(80, 'p');
  previous[0] = 'P';
  auto from_previous = AppState::cookie_key_from({previous});
  ASSERT_TRUE(from_previous);
  EXPECT_EQ(std::string(from_previous->begin(), from_previous->end()), previous.substr(0, 64));

  auto first_wins = AppState::cookie_key_from({std::string(64, 'a'), previous});
  EXPECT_EQ(std::string(first_wins->begin(), first_wins->end()), std::string(64, 'a'));

  EXPECT_FALSE(AppState::cookie_key_from({}));
  EXPECT_FALSE(AppState::cookie_key_from({std::string(63, 'a'), previous}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
