#pragma once
// The one outbound HTTP client of the service (platform calls, supervisor, object store,
// branding). HTTPS verifies the peer's certificate and host name against the system's trust
// store. Connections are kept alive and reused per origin. One deadline covers the whole call:
// connecting, sending and reading the whole reply. Redirects are never followed: a 3xx comes
// back to the caller like any other status. A header value holding CR, LF or another control
// byte is refused before anything is sent.
//
//   auto client = http::Client::create({.timeout = std::chrono::seconds(5)});
//   http::Request request{.method = "GET", .url = base + "/v1/me",
//                         .headers = {{"authorization", "Bearer " + token}}};
//   auto reply = co_await (*client)->send(std::move(request));   // g++ 12: no braced temporary
//                                                                // inside a co_await
//   if (!reply) … reply.error().kind == http::FailureKind::timeout …
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace brevant_vops::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;
  std::string body;
  // Sent in place of `body` when set: a body the caller keeps, e.g. for a second attempt,
  // shared rather than copied.
  std::shared_ptr<const std::string> shared_body;
  // A tighter limit on this reply's body than the client's own; past it the call fails as
  // `too_large`. A body of exactly the limit is read.
  std::optional<std::size_t> max_body_bytes;
};

struct Reply {
  int status = 0;
  Headers headers;  // names in lower case
  std::string body;

  const std::string* header(std::string_view name) const;
};

enum class FailureKind {
  invalid_request,  // bad URL, unsupported scheme, control byte in a header
  connect,          // name resolution or TCP connection failed
  tls,              // handshake or certificate verification failed
  timeout,          // the deadline passed
  protocol,         // the peer broke HTTP or closed early
  too_large,        // the reply body exceeded the client's limit
};

struct Failure {
  FailureKind kind;
  std::string message;  // for logs of the caller's choosing; never holds header values
};

struct ClientOptions {
  // Deadline of one whole call.
  std::chrono::milliseconds timeout{5000};
  // A separate, shorter limit on connecting (TCP and TLS), if any.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  std::string user_agent = "brevant-vops";  // empty: no user-agent header at all
  // Extra certificate authorities (PEM file) trusted besides the system's, e.g. a private CA.
  std::optional<std::string> ca_file;
  // A kept-alive connection left unused this long is closed rather than reused; the number of
  // idle connections kept per origin follows the most calls in flight at once over the last
  // one or two such windows.
  std::chrono::milliseconds reuse_window{60000};
};

class Client {
 public:
  // Fails only when TLS cannot be set up (no trust store).
  static std::expected<std::shared_ptr<Client>, std::string> create(ClientOptions options);

  virtual ~Client() = default;
  virtual boost::asio::awaitable<std::expected<Reply, Failure>> send(Request request) = 0;
};

// True when the value may travel as a header value: no CR, LF, NUL or other control byte
// except horizontal tab.
bool header_value_allowed(std::string_view value);

}  // namespace brevant_vops::http
