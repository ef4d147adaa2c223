/*
 * Decodes a route's query string into a map, refusing any key the route does not list or that
 * repeats.
 */
#include "colleague/query.h"

#include <algorithm>

#include "net/form.h"

namespace brevant_vops::colleague {

Result<std::map<std::string, std::string>> query(std::string_view text,
                                                 const std::vector<std::string_view>& allowed) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : net::form_decode(text)) {
    bool known = std::find(allowed.begin(), allowed.end(), key) != allowed.end();
    // With allowed {"limit"}, "limit=5&limit=6" fails on the second pair because out already holds
    // limit.
    if (!known || out.contains(key))
      return std::unexpected(ApiError::invalid("Unknown or duplicate query parameter."));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace brevant_vops::colleague
