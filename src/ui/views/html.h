#pragma once
// Escaping for every piece of workspace markup: text and attribute values alike turn & < > "
// into entities. The apostrophe stays as it is, so every attribute must be double-quoted.
#include <string>
#include <string_view>

namespace brevant_vops::ui::html {

std::string escape(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// ` name="value"`, the value escaped.
void attr(std::string& out, std::string_view name, std::string_view value);

}  // namespace brevant_vops::ui::html
