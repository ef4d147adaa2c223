#include "web/server/server.h"
#include "model/text.h"

#include <csignal>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "error/api_error.h"
#include "log/log.h"
#include "log/targets.h"
#include "web/message.h"
#include "web/server/request_framing.h"

namespace brevant_vops::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Generous bounds against peers that stall mid-message (the rest are ServerOptions); none
// applies to a handler's own work.
constexpr auto write_timeout = std::chrono::minutes(2);
constexpr auto linger_timeout = std::chrono::seconds(5);
constexpr std::size_t header_limit = 64 * 1024;
// What one read between requests asks for; the header read grows the buffer as it needs.
constexpr std::size_t first_read = 4096;
constexpr std::size_t linger_limit = 64 * 1024 * 1024;

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header a handler (or a vop) set that cannot travel as it is would corrupt the response
// or smuggle a second one into it; it is dropped instead.
bool sendable(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class Connection;

// The body of the request in flight, read from the connection when the handler asks.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(Connection& connection, http::request_parser<http::empty_body>& parser)
      : connection_(&connection), parser_(&parser) {}

  asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override;

  // The connection can carry another request only when this one's body has been read whole.
  bool complete() const { return complete_ || (parser_ && parser_->is_done()); }
  // After the handler has returned, the connection moves on; a late read must fail.
  void detach() {
    complete_ = complete();
    connection_ = nullptr;
    parser_ = nullptr;
  }

 private:
  Connection* connection_;
  http::request_parser<http::empty_body>* parser_;
  bool complete_ = false;
  bool taken_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ServerOptions& options)
      : stream_(std::move(socket)), options_(options) {}

  asio::awaitable<void> run(Handler handler);

  // From any thread: finish the exchange in flight, then close; close at once when idle. A
  // request whose first bytes have already arrived counts as in flight, even if the wait for
  // them has not completed yet.
  void close_when_done() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      error_code ec;
      if (self->idle_ && self->stream_.socket().available(ec) == 0) self->stream_.socket().cancel(ec);
    });
  }

  // Its one timer is the connection's deadline in every phase: idle, header, body, write.
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const ServerOptions options_;

 private:
  // Waits for the first bytes of the next request; false when none came (idle deadline,
  // drain, peer gone).
  asio::awaitable<bool> await_request();
  asio::awaitable<bool> write_response(Response response, bool head, bool keep_alive,
                                       unsigned version);
  // A refusal the server makes before any handler runs; the connection ends after it.
  asio::awaitable<void> refuse(ApiError error, bool head);
  asio::awaitable<void> linger();

  // Touched only on the connection's executor (a strand, or a loop run by one thread).
  bool idle_ = false;
  bool closing_ = false;
};

asio::awaitable<std::expected<std::string, BodyError>> ConnectionBody::read_all(std::size_t limit) {
  if (taken_ || !connection_ || !parser_) co_return std::unexpected(BodyError::unreadable);
  taken_ = true;
  if (parser_->is_done()) {
    complete_ = true;
    co_return std::string();
  }
  Connection& connection = *connection_;
  auto& stream = connection.stream_;

  if (auto expect = parser_->get()[http::field::expect]; model::text::ascii_iequals(expect, "100-continue")) {
    // A declared body that cannot fit is refused before the peer is invited to send it.
    if (auto declared = parser_->content_length(); declared && *declared > limit)
      co_return std::unexpected(BodyError::too_large);
    static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(proceed), use_tuple);
    if (ec) co_return std::unexpected(BodyError::unreadable);
  }

  // The limit is counted on the bytes that arrive, not on a declared content-length, and the
  // body is never reserved from that declaration.
  http::request_parser<http::buffer_body> parser(std::move(*parser_));
  parser_ = nullptr;
  std::string body;
  std::array<char, 16384> chunk;
  stream.expires_after(connection.options_.body_timeout);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, connection.buffer_, parser, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = chunk.size() - parser.get().body().size;
    if (body.size() + got > limit) {
      stream.expires_never();
      co_return std::unexpected(BodyError::too_large);
    }
    body.append(chunk.data(), got);
    if (ec) {
      stream.expires_never();
      co_return std::unexpected(BodyError::unreadable);
    }
  }
  stream.expires_never();
  complete_ = true;
  co_return body;
}

Head head_of(const http::request<http::empty_body>& request) {
  Head head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.headers.reserve(std::distance(request.begin(), request.end()));
  for (const auto& field : request)
    head.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  return head;
}

// The headers request entry sets on every answer; the server's own refusals carry them too.
Response with_shared_headers(Response response) {
  response.set_header("cache-control", "private, no-store");
  response.set_header("x-content-type-options", "nosniff");
  return response;
}

Response internal_error() { return with_shared_headers(error_response(ApiError::internal())); }

std::vector<std::string_view> transfer_codings(const http::request<http::empty_body>& request) {
  std::vector<std::string_view> values;
  auto [from, to] = request.equal_range(http::field::transfer_encoding);
  for (auto it = from; it != to; ++it) values.push_back(it->value());
  return values;
}

asio::awaitable<bool> Connection::await_request() {
  // Idle between requests: the only state in which a drain closes the connection. Bytes of a
  // next request that are already in count as an exchange in flight.
  error_code ignored;
  if (closing_ && stream_.socket().available(ignored) == 0) co_return false;
  idle_ = true;
  stream_.expires_after(options_.idle_timeout);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(first_read), use_tuple);
  stream_.expires_never();
  idle_ = false;
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

asio::awaitable<void> Connection::run(Handler handler) {
  error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  for (;;) {
    if (buffer_.size() == 0) {
      const bool arrived = co_await await_request();
      if (!arrived) break;
    }

    http::request_parser<http::empty_body> parser;
    parser.header_limit(header_limit);
    // Routes set their own limits when they read the body; none applies to the header.
    parser.body_limit(boost::none);
    stream_.expires_after(options_.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, use_tuple);
    stream_.expires_never();
    if (ec) {
      // A deadline that passed has closed the socket already; a peer that left hears nothing.
      if (ec == http::error::header_limit) {
        ApiError too_large(431, "REQUEST_HEADER_TOO_LARGE",
                           "The request's header section is larger than 64 KiB.");
        co_await refuse(std::move(too_large), false);
      } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        auto malformed = ApiError::invalid("The request is not well-formed HTTP/1.1.");
        co_await refuse(std::move(malformed), false);
      }
      break;
    }

    const auto& message = parser.get();
    const bool head = message.method() == http::verb::head;
    auto refusal = transfer_coding_refusal(transfer_codings(message), message.version(),
                                           parser.chunked());
    Head request_head = head_of(message);
    if (!refusal) refusal = to_origin_form(request_head);
    if (refusal) {
      co_await refuse(std::move(*refusal), head);
      break;
    }

    const unsigned version = message.version();
    bool keep_alive = message.keep_alive();
    auto body = std::make_shared<ConnectionBody>(*this, parser);

    Response response;
    bool failed = false;
    try {
      response = co_await handler(Request(std::move(request_head), body));
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) {
      log::error(log::target::web, "A request handler failed unexpectedly.", {{"kind", "handler_exception"}});
      response = internal_error();
      if (head) response.body.clear();
    }
    body->detach();

    const bool body_read = body->complete();
    keep_alive = keep_alive && !closing_ && body_read;
    bool written = co_await write_response(std::move(response), head, keep_alive, version);
    if (!written) break;
    if (!keep_alive) {
      if (!body_read) co_await linger();
      break;
    }
  }
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

asio::awaitable<bool> Connection::write_response(Response response, bool head, bool keep_alive,
                                                 unsigned version) {
  http::response<http::empty_body> header;
  header.version(version);
  header.result(response.status >= 100 && response.status <= 999 ? static_cast<unsigned>(response.status) : 500u);
  const std::string* declared_length = nullptr;
  for (const auto& [name, value] : response.headers) {
    if (!sendable(name, value)) continue;
    if (model::text::ascii_iequals(name, "content-length")) {
      declared_length = &value;
      continue;
    }
    if (model::text::ascii_iequals(name, "transfer-encoding") || model::text::ascii_iequals(name, "connection")) continue;
    header.insert(name, value);
  }
  header.keep_alive(keep_alive);

  const unsigned status = header.result_int();
  const bool bodiless = head || status < 200 || status == 204 || status == 304;
  stream_.expires_after(write_timeout);

  if (bodiless) {
    // A HEAD answer may state the length its GET would have had; nothing else does here.
    if (head && declared_length) header.set(http::field::content_length, *declared_length);
    auto [ec, n] = co_await http::async_write(stream_, header, use_tuple);
    stream_.expires_never();
    co_return !ec;
  }

  if (response.stream) {
    header.chunked(true);
    http::response_serializer<http::empty_body> serializer(header);
    auto [ec, n] = co_await http::async_write_header(stream_, serializer, use_tuple);
    if (ec) co_return false;
    for (;;) {
      auto piece = co_await response.stream->next();
      if (!piece) {
        log::warn(log::target::web, "A streamed response ended early.",
                  {{"kind", "response_stream"}, {"err", piece.error()}});
        co_return false;
      }
      stream_.expires_after(write_timeout);
      if (piece->empty()) {
        auto [e, m] = co_await asio::async_write(stream_, http::make_chunk_last(), use_tuple);
        stream_.expires_never();
        co_return !e;
      }
      auto [e, m] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(*piece)), use_tuple);
      if (e) co_return false;
    }
  }

  http::response<http::string_body> full(std::move(header));
  full.body() = std::move(response.body);
  full.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream_, full, use_tuple);
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<void> Connection::refuse(ApiError error, bool head) {
  Response response = with_shared_headers(error_response(std::move(error)));
  // Whatever the peer sent after the refused head is unread: lingering keeps the answer from
  // being lost to a reset.
  const bool written = co_await write_response(std::move(response), head, false, 11);
  if (written) co_await linger();
}

// The peer may still be sending a body nobody read. Closing with unread bytes would reset the
// connection and could destroy the answer before the peer reads it, so the sending side is
// shut first and the rest is read away, within bounds.
asio::awaitable<void> Connection::linger() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(linger_timeout);
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < linger_limit) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    total += n;
  }
  stream_.expires_never();
}

class ListeningServer final : public Server, public std::enable_shared_from_this<ListeningServer> {
 public:
  // `place` gives the executor a new connection lives on.
  ListeningServer(std::function<asio::any_io_executor()> place, tcp::acceptor acceptor,
                  ServerOptions options)
      : options_(options),
        place_(std::move(place)),
        strand_(acceptor.get_executor()),
        acceptor_(std::move(acceptor)),
        drained_(strand_) {
    port_ = acceptor_.local_endpoint().port();
  }

  std::uint16_t local_port() const override { return port_; }

  asio::awaitable<void> serve(Handler handler) override {
    auto self = shared_from_this();
    co_await asio::co_spawn(strand_, accept_loop(std::move(handler)), asio::use_awaitable);
    co_await asio::co_spawn(strand_, wait_drained(), asio::use_awaitable);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      if (draining_) return;
      draining_ = true;
      for (auto& [key, weak] : live_)
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    asio::post(strand_, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->drained_.cancel();
    });
    for (auto& connection : open) connection->close_when_done();
  }

 private:
  asio::awaitable<void> accept_loop(Handler handler) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(place_(), use_tuple);
      if (ec) {
        if (!acceptor_.is_open() || is_draining()) break;
        // Running out of descriptors and the like pass; the server keeps accepting, without
        // spinning on the failure.
        asio::steady_timer pause(strand_, std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket), options_);
      {
        std::lock_guard lock(mutex_);
        if (draining_) break;
        live_.emplace(connection.get(), connection);
      }
      // The task counts as ended only once the connection is released: serve() must not
      // return, and the server must not be destroyed, while an io thread still tears one down.
      asio::co_spawn(connection->stream_.get_executor(), connection->run(handler),
                     [self = shared_from_this(), connection](std::exception_ptr failure) mutable {
                       if (failure)
                         log::error(log::target::web, "A connection failed unexpectedly.",
                                    {{"kind", "connection_exception"}});
                       Connection* key = connection.get();
                       connection.reset();
                       auto server = std::move(self);
                       server->forget(key);
                     });
    }
  }

  asio::awaitable<void> wait_drained() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (live_.empty()) co_return;
      }
      drained_.expires_at(asio::steady_timer::time_point::max());
      co_await drained_.async_wait(use_tuple);
    }
  }

  void forget(Connection* connection) {
    std::lock_guard lock(mutex_);
    live_.erase(connection);
    if (draining_ && live_.empty())
      asio::post(strand_, [self = shared_from_this()] { self->drained_.cancel(); });
  }

  bool is_draining() {
    std::lock_guard lock(mutex_);
    return draining_;
  }

  const ServerOptions options_;
  const std::function<asio::any_io_executor()> place_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer drained_;
  std::uint16_t port_ = 0;

  std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  bool draining_ = false;
};

asio::awaitable<void> watch_sigint(std::shared_ptr<asio::signal_set> signals,
                                   std::shared_ptr<Server> server) {
  for (bool first = true;; first = false) {
    auto [ec, signal] = co_await signals->async_wait(use_tuple);
    if (ec) co_return;
    // Later signals are absorbed: the drain has no time limit and must not be cut short.
    if (first) server->shutdown();
  }
}

}  // namespace

namespace {

std::expected<std::shared_ptr<Server>, std::string> listen_on(
    const asio::any_io_executor& executor, std::uint16_t port, ServerOptions options,
    std::function<asio::any_io_executor()> place) {
  tcp::acceptor acceptor(asio::make_strand(executor));
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return std::make_shared<ListeningServer>(std::move(place), std::move(acceptor), options);
}

}  // namespace

std::expected<std::shared_ptr<Server>, std::string> Server::bind(asio::any_io_executor executor,
                                                                 std::uint16_t port,
                                                                 ServerOptions options) {
  // Several threads run this executor: a connection's timer and its reads must not complete
  // at once on two of them.
  return listen_on(executor, port, options,
                   [executor] { return asio::any_io_executor(asio::make_strand(executor)); });
}

std::expected<std::shared_ptr<Server>, std::string> Server::bind(EventLoops& loops,
                                                                 std::uint16_t port,
                                                                 ServerOptions options) {
  // One thread runs each loop: a connection needs no strand there.
  return listen_on(loops.first(), port, options, [&loops] { return loops.next(); });
}

struct SigintClaim {
  std::shared_ptr<asio::signal_set> signals;  // null when SIGINT could not be claimed
};

namespace {
std::mutex claims_mutex;
std::vector<std::shared_ptr<SigintClaim>> claims;
}  // namespace

std::shared_ptr<SigintClaim> claim_sigint(asio::any_io_executor executor) {
  auto signals = std::make_shared<asio::signal_set>(asio::make_strand(executor));
  error_code ec;
  signals->add(SIGINT, ec);
  if (ec) {
    log::error("brevant_vops", "Shutdown signal handler failed", {{"err", ec.message()}});
    signals.reset();
  }
  auto claim = std::make_shared<SigintClaim>(SigintClaim{std::move(signals)});
  std::lock_guard lock(claims_mutex);
  claims.push_back(claim);
  return claim;
}

void release_sigint() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  std::lock_guard lock(claims_mutex);
  claims.clear();
}

asio::awaitable<void> serve_until_sigint(std::shared_ptr<Server> server, Handler handler,
                                         std::shared_ptr<SigintClaim> claim) {
  if (!claim) claim = claim_sigint(co_await asio::this_coro::executor);
  auto signals = claim->signals;
  if (!signals) {
    server->shutdown();
  } else {
    asio::co_spawn(signals->get_executor(), watch_sigint(signals, server), asio::detached);
  }
  co_await server->serve(std::move(handler));
  if (signals)
    asio::post(signals->get_executor(), [signals] {
      error_code ignored;
      signals->cancel(ignored);
    });
}

}  // namespace brevant_vops::web
