#pragma once
// The service's HTTP/1.1 server: plain HTTP on 127.0.0.1 only, keep-alive, one coroutine per
// connection, either on a strand of a multi-thread io_context or, spread over event loops, on
// one single-thread loop each. Request bodies stay unread until a route
// asks (web::Request::read_body), so the server itself puts no limit on them.
//
// Shutdown drains: no new connection is accepted, idle connections are closed, and each
// exchange in flight is finished (its answer carries "connection: close") with no time limit.
// Peers are bounded in time (ServerOptions): a connection idle between requests is closed, and
// a request's header and a body a route reads must arrive within their deadlines. Refusals the
// server makes itself (bad framing, oversized header) carry the JSON error envelope and close
// the connection.
//
//   BV_TRY(auto options, web::ServerOptions::from_env());
//   BV_TRY(auto server, web::Server::bind(executor, port, options));   // "Address already in use" …
//   auto sigint = web::claim_sigint(executor);   // before anyone is told we listen
//   co_await web::serve_until_sigint(server, handler, sigint);
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "web/server/event_loops.h"

#include "web/server/handler.h"

namespace brevant_vops::web {

// How long a peer may take. One deadline per connection is moved from phase to phase.
struct ServerOptions {
  // Between requests (and before the first): nothing arrives for this long, the connection is
  // closed without an answer.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // From a request's first byte until its whole header has arrived.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // A route's whole read of a body.
  std::chrono::milliseconds body_timeout = std::chrono::minutes(5);

  // VOPS_HTTP_IDLE_TIMEOUT_SECONDS, VOPS_HTTP_HEADER_TIMEOUT_SECONDS and
  // VOPS_HTTP_BODY_TIMEOUT_SECONDS, each a whole number of seconds from 1 to 86400; unset
  // keeps the default above. A refusal names the variable.
  static std::expected<ServerOptions, std::string> from_env();
};

class Server {
 public:
  // Binds 127.0.0.1:port (0 lets the operating system choose); the operating system's error
  // text on failure.
  static std::expected<std::shared_ptr<Server>, std::string> bind(
      boost::asio::any_io_executor executor, std::uint16_t port, ServerOptions options = {});
  // The same, accepting on the first loop and handing each connection to the loops in turn;
  // `loops` must outlive the server.
  static std::expected<std::shared_ptr<Server>, std::string> bind(EventLoops& loops,
                                                                  std::uint16_t port,
                                                                  ServerOptions options = {});

  virtual ~Server() = default;
  // The port actually bound.
  virtual std::uint16_t local_port() const = 0;
  // Accepts and serves until shutdown() has been called and every connection has ended.
  virtual boost::asio::awaitable<void> serve(Handler handler) = 0;
  // Starts the drain. Safe from any thread, any number of times.
  virtual void shutdown() = 0;
};

// SIGINT taken over from the default action (which kills the process). A SIGINT that arrives
// between the claim and serve_until_sigint is kept and starts the drain as soon as serving
// begins. When the handler cannot be installed the error is logged and serving drains at once.
//
// A claim lasts until release_sigint: a late SIGINT (the kernel may deliver one many
// milliseconds after it was sent) must not turn a finished drain into a death by signal.
struct SigintClaim;
std::shared_ptr<SigintClaim> claim_sigint(boost::asio::any_io_executor executor);

// Ends every claim. Call it from the one thread left once the event loops' threads have ended
// and before they are destroyed: SIGINT is blocked in that thread first, so a signal
// still on its way stays pending until the process has exited.
void release_sigint();

// Serves until SIGINT, then drains. Further SIGINTs during the drain are absorbed; SIGTERM is
// left alone. Without a claim, SIGINT is claimed here.
boost::asio::awaitable<void> serve_until_sigint(std::shared_ptr<Server> server, Handler handler,
                                                std::shared_ptr<SigintClaim> claim = nullptr);

}  // namespace brevant_vops::web
