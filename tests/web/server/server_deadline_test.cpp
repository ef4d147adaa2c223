// How long the server waits for a peer: an idle connection, a header and a body that stall are
// each cut off at their bound (short test values here), and a crowd of idle connections
// neither keeps the service from answering nor outlives the idle bound.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/live_server.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

namespace asio = boost::asio;
using boost::asio::awaitable;
using testing::Connection;
using testing::LiveServer;

awaitable<Response> echo_body(Request request) {
  auto body = co_await request.read_body(100);
  Response response;
  response.body = body ? *body : "unreadable";
  co_return response;
}

ServerOptions short_bounds() {
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(300);
  options.header_timeout = std::chrono::milliseconds(300);
  options.body_timeout = std::chrono::milliseconds(300);
  return options;
}

TEST(ServerDeadlineTest, EachStalledPhaseEndsTheConnection) {
  LiveServer server(echo_body, 2, short_bounds());
  struct Case {
    std::string name;
    std::string sent;  // then nothing more
    bool answered;     // a whole request went first
  };
  const std::vector<Case> cases = {
      {"NothingAtAll", "", false},
      {"AfterAnAnsweredRequest", "GET / HTTP/1.1\r\nhost: x\r\n\r\n", true},
      {"HalfAHeader", "GET / HTTP/1.1\r\nhost: x\r\n", false},
      {"HalfABody", "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\nabc", false},
  };
  for (const auto& c : cases) {
    Connection connection(server.port());
    if (!c.sent.empty()) connection.send(c.sent);
    if (c.answered) {
      EXPECT_EQ(connection.read().status, 200) << c.name;
    }
    // The client gives up only after 20 seconds: a close before then is the server's.
    EXPECT_TRUE(connection.closed()) << c.name;
  }
}

// Idle sockets on one io_context (each test Connection brings its own, with its descriptors).
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, int size) {
    for (int i = 0; i < size; ++i) {
      auto& socket = sockets_.emplace_back(io_);
      socket.connect({asio::ip::address_v4::loopback(), port});
      timeval timeout{20, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
  }
  // How many the server has closed; waits on each in turn.
  int closed_by_server() {
    int closed = 0;
    for (auto& socket : sockets_) {
      char byte;
      boost::system::error_code ec;
      socket.read_some(asio::buffer(&byte, 1), ec);
      closed += ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    return closed;
  }

 private:
  asio::io_context io_;
  std::vector<asio::ip::tcp::socket> sockets_;
};

TEST(ServerDeadlineTest, ManyIdleConnectionsNeitherBlockAnswersNorStay) {
  ServerOptions options;
  options.idle_timeout = std::chrono::seconds(2);
  LiveServer server(echo_body, 2, options);
  constexpr int crowd_size = 1000;
  IdleCrowd crowd(server.port(), crowd_size);

  auto health = testing::exchange(server.port(), "GET /health HTTP/1.1\r\nhost: localhost\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(crowd.closed_by_server(), crowd_size);
}

TEST(ServerDeadlineTest, SettingsComeFromTheEnvironment) {
  struct Case {
    std::string idle;  // VOPS_HTTP_IDLE_TIMEOUT_SECONDS, or unset when empty
    std::optional<std::chrono::milliseconds> read;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"", std::chrono::seconds(60)},  {"1", std::chrono::seconds(1)},
      {"86400", std::chrono::hours(24)}, {"0", std::nullopt},
      {"86401", std::nullopt},         {"-5", std::nullopt},
      {"+5", std::nullopt},            {"5s", std::nullopt},
      {" 5", std::nullopt},            {"set-but-empty", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.idle.empty()) {
      ::unsetenv("VOPS_HTTP_IDLE_TIMEOUT_SECONDS");
    } else {
      ::setenv("VOPS_HTTP_IDLE_TIMEOUT_SECONDS", c.idle == "set-but-empty" ? "" : c.idle.c_str(), 1);
    }
    auto options = ServerOptions::from_env();
    if (c.read) {
      ASSERT_TRUE(options) << c.idle << ": " << options.error();
      EXPECT_EQ(options->idle_timeout, *c.read) << c.idle;
      EXPECT_EQ(options->header_timeout, std::chrono::seconds(30));
      EXPECT_EQ(options->body_timeout, std::chrono::minutes(5));
    } else {
      ASSERT_FALSE(options) << c.idle;
      EXPECT_EQ(options.error(),
                "VOPS_HTTP_IDLE_TIMEOUT_SECONDS must be a whole number of seconds from 1 to 86400");
    }
  }
  ::unsetenv("VOPS_HTTP_IDLE_TIMEOUT_SECONDS");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
