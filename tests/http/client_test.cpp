#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "http/client.h"
#include "json/strict.h"
#include "support/async.h"
#include "support/child.h"
#include "web/server/event_loops.h"

namespace brevant_vops::http {
namespace {
namespace BV_FILE_SCOPE {

using testing::Child;

testing::IoThreads& io() {
  static testing::IoThreads threads;
  return threads;
}

std::expected<Reply, Failure> call(Client& client, Request request) {
  return io().run(client.send(std::move(request)));
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new Child({"python3", testing::source_path("tests/http/peer.py")});
  }
  static void TearDownTestSuite() { delete peer_; }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(peer_->port()) + path;
  }
  static Child* peer_;
};
Child* ClientTest::peer_ = nullptr;

TEST_F(ClientTest, SendsAndReadsAndKeepsTheConnection) {
  auto client = *Client::create({});
  auto first = call(*client, {.method = "POST", .url = url("/echo"),
                              .headers = {{"x-token", "abc"}}, .body = "hello"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 200);
  ASSERT_NE(first->header("Content-Type"), nullptr);
  auto echoed = *json::parse_lenient(first->body);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["body"], "hello");
  EXPECT_EQ(echoed["headers"]["x-token"], "abc");

  auto second = call(*client, {.url = url("/echo")});
  ASSERT_TRUE(second);
  EXPECT_EQ((*json::parse_lenient(second->body))["port"], echoed["port"]) << "connection not reused";
}

TEST_F(ClientTest, ReusedConnectionClosedByThePeerIsRetriedOnce) {
  auto client = *Client::create({});
  ASSERT_TRUE(call(*client, {.url = url("/close")}));
  auto after = call(*client, {.url = url("/echo")});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200);
}

// Sends `n` copies of one request at once and returns the peer's client ports.
std::set<std::string> burst(Client& client, const std::string& url, int n) {
  std::vector<std::future<std::expected<Reply, Failure>>> calls;
  for (int i = 0; i < n; ++i) {
    Request request{.url = url};
    calls.push_back(boost::asio::co_spawn(io().io(), client.send(std::move(request)),
                                          boost::asio::use_future));
  }
  std::set<std::string> ports;
  for (auto& call : calls) {
    auto reply = call.get();
    EXPECT_TRUE(reply) << reply.error().message;
    if (reply) ports.insert(reply->body);
  }
  return ports;
}

TEST_F(ClientTest, KeepsAsManyIdleConnectionsAsCallsWereInFlight) {
  // The peer answers only once all of a burst's requests have arrived, so each burst holds
  // that many connections at once; the second must find them all waiting.
  constexpr int n = 40;
  auto client = *Client::create({});
  auto first = burst(*client, url("/gather/" + std::to_string(n)), n);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(n));
  auto second = burst(*client, url("/gather/" + std::to_string(n)), n);
  ASSERT_EQ(second.size(), static_cast<std::size_t>(n));
  for (const auto& port : second) EXPECT_TRUE(first.contains(port)) << "reopened: " << port;
}

TEST_F(ClientTest, AConnectionInSteadyUseIsKeptPastTheReuseWindowAndAnIdleOneIsNot) {
  // A short window under test: calls a quarter window apart keep one connection for twice the
  // window; after more than a window of idleness the next call opens a new one.
  auto client = *Client::create({.reuse_window = std::chrono::milliseconds(1000)});
  auto port = [&] {
    auto reply = call(*client, {.url = url("/echo")});
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? (*json::parse_lenient(reply->body))["port"].dump() : std::string();
  };
  const std::string first = port();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(port(), first) << "reconnected after " << (i + 1) * 250 << " ms";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(port(), first) << "a connection idle past the window was reused";
}

// The service calls from several event loops. A connection opened on one loop and then used
// from another moves there and goes on working (no new connection), and a loop that has an
// idle connection of its own uses that one.
TEST_F(ClientTest, ConnectionsAreReusedAcrossEventLoops) {
  web::EventLoops loops(3);
  loops.start();
  auto client = *Client::create({});
  auto on = [&](std::size_t loop, const std::string& path) {
    auto reply = boost::asio::co_spawn(loops.loop(loop), client->send({.url = url(path)}),
                                       boost::asio::use_future)
                     .get();
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? reply->body : std::string();
  };
  auto port = [&](std::size_t loop) { return (*json::parse_lenient(on(loop, "/echo")))["port"].dump(); };

  const std::string first = port(0);
  EXPECT_EQ(port(1), first) << "a new connection instead of the one of another loop";
  EXPECT_EQ(port(2), first);
  EXPECT_EQ(port(0), first);

  // Two connections at once, one opened by loop 1 and one by loop 2 (the peer answers once
  // both have arrived); afterwards each loop keeps using its own.
  auto a = boost::asio::co_spawn(loops.loop(1), client->send({.url = url("/gather/2")}),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(loops.loop(2), client->send({.url = url("/gather/2")}),
                                 boost::asio::use_future);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  const std::string one = port(1), two = port(2);
  EXPECT_NE(one, two);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(port(1), one);
    EXPECT_EQ(port(2), two);
  }
}

TEST_F(ClientTest, StatusesAndRedirectsComeBackAsTheyAre) {
  auto client = *Client::create({});
  auto redirect = call(*client, {.url = url("/redirect")});
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(*redirect->header("location"), "/echo");
  EXPECT_EQ(call(*client, {.url = url("/status/503")})->status, 503);
}

TEST_F(ClientTest, Failures) {
  auto quick = *Client::create({.timeout = std::chrono::milliseconds(300)});
  auto late = call(*quick, {.url = url("/delay/2000")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, FailureKind::timeout) << late.error().message;

  auto small = *Client::create({.max_body_bytes = 100});
  auto big = call(*small, {.url = url("/big/1000")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, FailureKind::too_large);

  auto client = *Client::create({});
  auto refused = call(*client, {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::connect);

  for (const char* bad : {"ftp://127.0.0.1/x", "not a url", "http://user:pw@127.0.0.1/"}) {
    auto r = call(*client, {.url = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, FailureKind::invalid_request) << bad;
  }
}

TEST_F(ClientTest, ControlBytesInHeadersNeverReachTheWire) {
  auto client = *Client::create({});
  for (std::string value : {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                            std::string("a\x7f")}) {
    auto r = call(*client, {.url = url("/echo"), .headers = {{"cookie", value}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::invalid_request);
  }
  auto bad_name = call(*client, {.url = url("/echo"), .headers = {{"x y", "1"}}});
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(header_value_allowed("tab\tis fine"));
}

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("bv-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto make = [](const std::string& name, const std::string& san) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                        " -addext subjectAltName=" + san + " -keyout " + (dir_ / (name + ".key")).string() +
                        " -out " + (dir_ / (name + ".pem")).string() + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    };
    make("good", "IP:127.0.0.1,DNS:localhost");
    make("other", "DNS:other.example");
    good_ = new Child({"python3", testing::source_path("tests/http/peer.py"), "--cert",
                       (dir_ / "good.pem").string(), "--key", (dir_ / "good.key").string()});
    other_ = new Child({"python3", testing::source_path("tests/http/peer.py"), "--cert",
                        (dir_ / "other.pem").string(), "--key", (dir_ / "other.key").string()});
  }
  static void TearDownTestSuite() {
    delete good_;
    delete other_;
    std::filesystem::remove_all(dir_);
  }
  static inline std::filesystem::path dir_;
  static inline Child* good_ = nullptr;
  static inline Child* other_ = nullptr;
};

TEST_F(TlsClientTest, VerifiesCertificateAndHostName) {
  auto trusting = *Client::create({.ca_file = (dir_ / "good.pem").string()});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto ok = call(*trusting, {.url = std::string("https://") + host + ":" +
                                      std::to_string(good_->port()) + "/echo"});
    ASSERT_TRUE(ok) << host << ": " << ok.error().message;
    EXPECT_EQ(ok->status, 200);
  }

  auto stranger = *Client::create({});
  auto untrusted = call(*stranger, {.url = "https://127.0.0.1:" + std::to_string(good_->port()) + "/echo"});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, FailureKind::tls);

  // Trusted certificate, wrong name.
  auto wrong_name = *Client::create({.ca_file = (dir_ / "other.pem").string()});
  auto mismatch = call(*wrong_name, {.url = "https://127.0.0.1:" + std::to_string(other_->port()) + "/echo"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, FailureKind::tls);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::http
