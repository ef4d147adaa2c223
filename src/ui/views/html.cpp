/*
 * Each helper writes through `append_escaped`, which swaps & < > " for entities one char at a time
 * and copies every other byte unchanged, multi-byte UTF-8 included.
 */
#include "ui/views/html.h"

namespace brevant_vops::ui::html {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

std::string escape(std::string_view text) {
  std::string out;
  // Reserving the input size is only a lower bound, since each entity grows the output.
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped(out, value);
  out += '"';
}

}  // namespace brevant_vops::ui::html
