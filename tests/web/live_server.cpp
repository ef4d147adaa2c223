/*
 * Runs a web::Server with a given handler on a free loopback port, on its own io_context threads,
 * and gives tests raw-socket clients that send request bytes and parse replies. The constructor
 * binds, spawns serve() as a coroutine whose completion fulfils a promise, and then starts the
 * threads. The destructor shuts the server down, waits for that promise, and only then stops the
 * context and joins. Connection is a blocking socket with 20-second timeouts: read parses one HTTP
 * response with lower-cased header names, read_until collects raw bytes, and closed probes for end
 * of stream.
 */
#include "live_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace brevant_vops::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

LiveServer::LiveServer(web::Handler handler, int threads, web::ServerOptions options)
    : io_(threads) {
  // Port 0 lets the system pick a free port. A bind failure throws, so the test fails at
  // construction.
  auto bound = web::Server::bind(io_.get_executor(), 0, options);
  if (!bound) throw std::runtime_error("bind: " + bound.error());
  server_ = *bound;
  port_ = server_->local_port();
  // The shared future becomes ready when serve() ends, whether it returned or threw, because the
  // completion handler ignores the exception.
  stopped_ = served_.get_future().share();
  asio::co_spawn(io_, server_->serve(std::move(handler)),
                 [this](std::exception_ptr) { served_.set_value(); });
  // The threads start only after the coroutine is spawned, so serving begins on the first run().
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The order matters. The context must still run until serve() completes, because if io_ were
// stopped first the completion handler might never run and wait() would block.
LiveServer::~LiveServer() {
  shutdown();
  stopped_.wait();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void LiveServer::shutdown() { server_->shutdown(); }

void LiveServer::wait_stopped() { stopped_.wait(); }

// Returns the first header with this name. read() lowercases names, so callers pass lower-case
// names.
const std::string* Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

std::size_t Reply::header_count(std::string_view name) const {
  std::size_t count = 0;
  // Each comparison adds 1 when true.
  for (const auto& [n, v] : headers) count += n == name;
  return count;
}

Connection::Connection(std::uint16_t port) : socket_(io_) {
  socket_.connect({asio::ip::address_v4::loopback(), port});
  // The timeouts make a missing reply fail the test instead of blocking forever.
  timeval timeout{20, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void Connection::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

Reply Connection::read(bool head) {
  http::response_parser<http::string_body> parser;
  // There is no body size limit. skip(head) tells the parser that a HEAD reply has no body despite
  // its Content-Length.
  parser.body_limit(boost::none);
  parser.skip(head);
  // buffer_ keeps any bytes past this response for the next read on the same connection.
  http::read(socket_, buffer_, parser);
  auto& message = parser.get();
  Reply reply;
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  reply.body = std::move(message.body());
  reply.chunked = parser.chunked();
  return reply;
}

// A blocking read with a receive timeout is not restarted after a signal, and the service under
// test reaps its children on SIGCHLD: an interrupted read is simply tried again.
std::string Connection::read_until(std::string_view marker) {
  // pending_ is never cleared, so the result is everything received so far, including data from
  // earlier calls.
  while (pending_.find(marker) == std::string::npos) {
    char chunk[4096];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec) throw boost::system::system_error(ec, "read_until");
    pending_.append(chunk, n);
  }
  return pending_;
}

bool Connection::closed() {
  char byte;
  boost::system::error_code ec;
  // Bytes already held by buffer_ mean the peer has sent data, so the connection is not reported
  // closed. Otherwise a blocking one-byte read follows: a received byte is discarded and, like a
  // timeout, gives false.
  if (buffer_.size() > 0) return false;
  do socket_.read_some(asio::buffer(&byte, 1), ec);
  while (ec == asio::error::interrupted);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Uses one fresh connection per request.
Reply exchange(std::uint16_t port, std::string_view raw, bool head) {
  Connection connection(port);
  connection.send(raw);
  return connection.read(head);
}

// True only for an explicit refusal. A successful connect or any other error gives false, and the
// socket closes when it leaves scope.
bool refuses_connections(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return ec == asio::error::connection_refused;
}

}  // namespace brevant_vops::testing
