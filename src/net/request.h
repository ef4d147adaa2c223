#pragma once
// A request as handlers receive it: a plain head, and a body that stays on the connection
// until the handler asks for it, with the limit that handler allows. A route can therefore
// refuse (415, 401, 404 …) without reading a byte, and each route chooses its own limit.
//
//   auto bytes = co_await request.read_body(2 * 1024 * 1024);
//   if (!bytes) … bytes.error() == net::BodyError::too_large …
//
// The server implements BodySource; tests and in-process callers use Request::with_body.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/extensions.h"

namespace brevant_vops::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Head {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw, undecoded request target
  Headers headers;     // names in lower case, arrival order, repeated names kept
  Extensions extensions;

  // The target's path: up to the first '?' (for an absolute-form target, after its
  // authority). Undecoded.
  std::string_view path() const;
  // The text after the first '?', or nothing when the target has none.
  std::optional<std::string_view> query() const;
  // The first value of a header, by case-insensitive name.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

enum class BodyError {
  too_large,   // more bytes arrived than the limit allows
  unreadable,  // the connection failed or ended early, or the body was already taken
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read_all(
      std::size_t limit) = 0;
};

class Request {
 public:
  Head head;

  Request() = default;
  Request(Head head, std::shared_ptr<BodySource> body);
  // A request whose body is already known.
  static Request with_body(Head head, std::string body);

  // The whole body, refused once more than `limit` bytes have arrived. The body can be taken
  // once; a second call is `unreadable`.
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);

 private:
  std::shared_ptr<BodySource> body_;
  bool taken_ = false;
};

}  // namespace brevant_vops::net
