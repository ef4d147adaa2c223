/*
 * Implements Response's header list: add_header stores names in lower case, and same_name compares
 * without regard to case, so lookups and removals match whatever case callers pass.
 */
#include "web/response.h"

#include <algorithm>

namespace brevant_vops::web {

namespace {
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}
}  // namespace

// Removing first drops every earlier value, whatever its case, before the new one is appended at
// the end.
void Response::set_header(std::string_view name, std::string_view value) {
  remove_header(name);
  add_header(name, value);
}

void Response::add_header(std::string_view name, std::string_view value) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  headers.emplace_back(std::move(lower), std::string(value));
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
}

// Returns the first match or null; the pointer points into the vector, so any later header change
// can invalidate it.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return &v;
  return nullptr;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  // content-type is the only header set here; callers add the rest.
  r.add_header("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace brevant_vops::web
