#pragma once
// A real web::Server on a loopback port, served by its own io_context threads, and a blocking
// one-connection client that writes raw bytes and parses what comes back. Tests only.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "web/server/handler.h"
#include "web/server/server.h"

namespace brevant_vops::testing {

class LiveServer {
 public:
  explicit LiveServer(web::Handler handler, int threads = 2, web::ServerOptions options = {});
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Runs a coroutine on the server's own io_context and waits for its result: objects bound to
  // an executor (a database pool) must live on the loop that serves.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::promise<T> result;
    auto future = result.get_future();
    boost::asio::co_spawn(io_, std::move(work), [&result](std::exception_ptr failure, T value) {
      if (failure) {
        result.set_exception(failure);
      } else {
        result.set_value(std::move(value));
      }
    });
    return future.get();
  }
  // Starts the drain (stop accepting, finish exchanges in flight).
  void shutdown();
  // Blocks until serve() has returned, i.e. the drain is over.
  void wait_stopped();

 private:
  boost::asio::io_context io_;
  std::shared_ptr<web::Server> server_;
  std::uint16_t port_ = 0;
  std::promise<void> served_;
  std::shared_future<void> stopped_;
  std::vector<std::thread> threads_;
};

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool chunked = false;

  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// Raises nothing on timeouts itself: every read gives up after 20 seconds, only so that a
// broken server fails a test instead of hanging it.
class Connection {
 public:
  explicit Connection(std::uint16_t port);

  void send(std::string_view bytes);
  // Parses one response; `head` tells the parser that no body follows.
  Reply read(bool head = false);
  // Reads raw bytes until `marker` has arrived; returns everything read so far.
  std::string read_until(std::string_view marker);
  // True when the server has closed the connection (reads see the end of the stream).
  bool closed();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string pending_;
};

// One request on a fresh connection.
Reply exchange(std::uint16_t port, std::string_view raw, bool head = false);

// True when a TCP connection to the port is refused.
bool refuses_connections(std::uint16_t port);

}  // namespace brevant_vops::testing
