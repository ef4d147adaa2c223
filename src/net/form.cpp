/*
 * Splits form-encoded text on '&' into name and value pairs. Plus signs and percent escapes on
 * each side are decoded into bytes before text::lossy turns them into strings.
 */
#include "net/form.h"

#include "model/hex.h"
#include "model/text.h"

namespace brevant_vops::net {

namespace {

// '+' becomes a space; "%XX" its byte; a '%' without two hex digits stays as it is.
std::string percent_decode_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && model::hex_digit(text[i + 1]) >= 0 &&
               model::hex_digit(text[i + 2]) >= 0) {
      // Two hex digits follow: "%41" gives 4*16 + 1 = 65, the byte 'A', and both digits are then
      // skipped.
      out.push_back(static_cast<char>(model::hex_digit(text[i + 1]) * 16 + model::hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, such as those from "a=1&&b=2" or a trailing '&', are dropped.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // A piece without '=' gives an empty value, so "flag" becomes ("flag", "").
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(model::text::lossy(percent_decode_form(name)),
                       model::text::lossy(percent_decode_form(value)));
  }
  return pairs;
}

}  // namespace brevant_vops::net
