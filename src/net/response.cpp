/*
 * Builds the response that handlers return. Header names are stored lower-cased, lookups and
 * removals compare names without regard to ASCII case, and set_header removes every earlier value
 * before it adds one.
 */
#include "net/response.h"
#include "model/text.h"

#include <algorithm>

namespace brevant_vops::net {

bool header_value_ok(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed; DEL (127) is refused like the others.
    return (b < 32 && b != '\t') || b == 127;
  });
}

void Response::set_header(std::string_view name, std::string_view value) {
  remove_header(name);
  add_header(name, value);
}

void Response::add_header(std::string_view name, std::string_view value) {
  std::string lower(name);
  // Only ASCII A–Z are folded, so other bytes in a name stay as they are.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  headers.emplace_back(std::move(lower), std::string(value));
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return model::text::ascii_iequals(h.first, name); });
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (model::text::ascii_iequals(n, name)) return &v;
  return nullptr;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.add_header("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace brevant_vops::net
