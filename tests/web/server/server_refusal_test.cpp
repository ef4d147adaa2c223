// What the server refuses before any handler runs, byte by byte over a real socket: framing a
// proxy could read otherwise (a request smuggled behind a transfer coding), absolute-form
// targets, a declared body too large for its route, and requests the parser cannot read. Every
// refusal is answered once, in the JSON error envelope, and ends the connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/strict.h"
#include "web/live_server.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using boost::asio::awaitable;
using testing::Connection;
using testing::LiveServer;

// Echoes what routing sees (the target and the Host header) and the body, read within ten
// bytes.
awaitable<Response> echo(Request request) {
  auto body = co_await request.read_body(10);
  Response response;
  if (!body) {
    response.status = body.error() == BodyError::too_large ? 413 : 400;
    co_return response;
  }
  const std::string* host = request.head.header("host");
  response.body = request.head.target + " " + (host ? *host : "-") + " " + *body;
  co_return response;
}

struct RefusalCase {
  std::string name;
  std::string raw;  // followed on the same socket by a GET that must never be answered
  int status;
  std::string code;
};

class ServerRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ServerRefusalTest, AnswersOnceInTheEnvelopeAndCloses) {
  const auto& c = GetParam();
  LiveServer server(echo);
  Connection connection(server.port());
  connection.send(c.raw + "GET /second HTTP/1.1\r\nhost: x\r\n\r\n");
  auto reply = connection.read();
  EXPECT_EQ(reply.status, c.status);
  auto body = json::parse_strict(reply.body);
  ASSERT_TRUE(body) << reply.body;
  EXPECT_EQ((*body)["error"]["code"], c.code);
  EXPECT_TRUE((*body)["error"]["message"].is_string());
  EXPECT_EQ((*body)["error"]["details"], nlohmann::json::object());
  EXPECT_EQ(*reply.header("content-type"), "application/json");
  EXPECT_EQ(*reply.header("cache-control"), "private, no-store");
  EXPECT_EQ(*reply.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(*reply.header("connection"), "close");
  EXPECT_TRUE(connection.closed()) << "a second answer came from the same bytes";
}

const std::string post_head = "POST /first HTTP/1.1\r\nhost: x\r\n";

INSTANTIATE_TEST_SUITE_P(
    Raw, ServerRefusalTest,
    ::testing::Values(
        // The body "ab" framed by its length would leave the GET as a second request.
        RefusalCase{"GzipBesideALength",
                    post_head + "transfer-encoding: gzip\r\ncontent-length: 2\r\n\r\nab", 400,
                    "INVALID_REQUEST"},
        RefusalCase{"LengthBeforeGzip",
                    post_head + "content-length: 2\r\ntransfer-encoding: gzip\r\n\r\nab", 400,
                    "INVALID_REQUEST"},
        RefusalCase{"GzipAlone", post_head + "transfer-encoding: gzip\r\n\r\n", 400,
                    "INVALID_REQUEST"},
        RefusalCase{"ChunkedNotLast",
                    post_head + "transfer-encoding: chunked, gzip\r\n\r\n2\r\nab\r\n0\r\n\r\n",
                    400, "INVALID_REQUEST"},
        RefusalCase{"ChunkedTwice",
                    post_head + "transfer-encoding: chunked, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
                    400, "INVALID_REQUEST"},
        RefusalCase{"EmptyCoding", post_head + "transfer-encoding: \r\ncontent-length: 2\r\n\r\nab",
                    400, "INVALID_REQUEST"},
        RefusalCase{"CodingOnHttp10",
                    "POST /first HTTP/1.0\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
                    "2\r\nab\r\n0\r\n\r\n",
                    400, "INVALID_REQUEST"},
        RefusalCase{"ChunkedBesideALength",
                    post_head + "transfer-encoding: chunked\r\ncontent-length: 2\r\n\r\nab", 400,
                    "INVALID_REQUEST"},
        RefusalCase{"TwoLengths", post_head + "content-length: 2\r\ncontent-length: 3\r\n\r\nab",
                    400, "INVALID_REQUEST"},
        RefusalCase{"BadHeaderName", "GET / HTTP/1.1\r\nho st: x\r\n\r\n", 400,
                    "INVALID_REQUEST"},
        RefusalCase{"OversizedHeader",
                    "GET / HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n",
                    431, "REQUEST_HEADER_TOO_LARGE"},
        RefusalCase{"AbsoluteFtpTarget", "GET ftp://x/v1 HTTP/1.1\r\nhost: x\r\n\r\n", 400,
                    "INVALID_REQUEST"},
        RefusalCase{"AbsoluteTargetWithUser",
                    "GET http://user@other.example/v1 HTTP/1.1\r\nhost: x\r\n\r\n", 400,
                    "INVALID_REQUEST"},
        RefusalCase{"AbsoluteTargetWithFragment",
                    "GET http://other.example/v1#top HTTP/1.1\r\nhost: x\r\n\r\n", 400,
                    "INVALID_REQUEST"}),
    [](const auto& info) { return info.param.name; });

TEST(ServerFramingTest, ChunkedBodiesStillArriveAndKeepTheConnection) {
  LiveServer server(echo);
  Connection connection(server.port());
  for (int i = 0; i < 2; ++i) {
    connection.send(post_head + "transfer-encoding: gzip, chunked\r\n\r\n" +
                    "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
    auto reply = connection.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "/first x abcde");
  }
}

TEST(ServerFramingTest, AbsoluteTargetsAreRoutedByTheirAuthority) {
  LiveServer server(echo);
  struct Case {
    std::string target, host, seen;
  };
  const std::vector<Case> cases = {
      {"http://Other.Example:8080/v1/orgs?x=1", "control.test",
       "/v1/orgs?x=1 Other.Example:8080 "},
      {"https://acme.org.test", "control.test", "/ acme.org.test "},
      {"http://[::1]:4770/health", "elsewhere", "/health [::1]:4770 "},
  };
  for (const auto& c : cases) {
    Connection connection(server.port());
    connection.send("GET " + c.target + " HTTP/1.1\r\nhost: " + c.host + "\r\n\r\n");
    auto reply = connection.read();
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.body, c.seen) << c.target;
  }
  // The Host header is still required once, as for any HTTP/1.1 request: the count is kept for
  // request entry to judge.
  Connection twice(server.port());
  twice.send("GET http://a.example/ HTTP/1.1\r\nhost: b\r\nhost: c\r\n\r\n");
  EXPECT_EQ(twice.read().body, "/ a.example ");
}

TEST(ServerContinueTest, ADeclaredBodyOverTheLimitIsRefusedWithoutContinue) {
  LiveServer server(echo);
  Connection connection(server.port());
  connection.send(
      "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 11\r\nexpect: 100-continue\r\n\r\n");
  // The first answer is the refusal itself, not "100 Continue"; no body byte was sent.
  auto reply = connection.read();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(*reply.header("connection"), "close");
  EXPECT_TRUE(connection.closed());

  // Within the limit the peer is still invited to send.
  Connection fits(server.port());
  fits.send("POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\nexpect: 100-continue\r\n\r\n");
  EXPECT_EQ(fits.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  fits.send("0123456789");
  EXPECT_EQ(fits.read().body, "/ x 0123456789");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
