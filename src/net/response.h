#pragma once
// A response as handlers build it. The server turns it into the wire form, so this header stays
// free of the HTTP library.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/extensions.h"

namespace brevant_vops::net {

class BodyStream;

// Whether the text can be sent as a header value: no byte below 32 except tab, and no 127.
bool header_value_ok(std::string_view text);

struct Response {
  int status = 200;
  // Header names in lower case; order kept as set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Typed values for request entry, e.g. the PublicIdentityKeys marker; never sent.
  Extensions extensions;
  // When set, the body is sent from this stream with chunked transfer coding and `body` is
  // ignored (net/body_stream.h).
  std::shared_ptr<BodyStream> stream;

  // Replaces every earlier value of the header.
  void set_header(std::string_view name, std::string_view value);
  void add_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  const std::string* header(std::string_view name) const;

  static Response json(int status, std::string body);
};

}  // namespace brevant_vops::net
