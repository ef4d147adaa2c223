#pragma once
// A response body produced piece by piece (an archive export, a proxied answer), sent with
// chunked transfer coding.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace brevant_vops::net {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; an empty piece ends the body. An error ends the connection without the
  // closing chunk, so the client sees a truncated body, never a complete-looking one. The
  // text is for the server's log and must not hold row data or credentials.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> next() = 0;
};

}  // namespace brevant_vops::net
