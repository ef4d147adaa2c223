#pragma once
// A response as handlers build it. The server turns it into the wire form, so this header stays
// free of the HTTP library.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant_vops::web {

struct Response {
  int status = 200;
  // Header names in lower case; order kept as set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every earlier value of the header.
  void set_header(std::string_view name, std::string_view value);
  void add_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  const std::string* header(std::string_view name) const;

  static Response json(int status, std::string body);
};

}  // namespace brevant_vops::web
