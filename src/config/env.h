#pragma once
// Reading the environment the way start-up and the few settings re-read while serving need it:
// a value that is not valid UTF-8 counts as unset wherever a setting is text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/text.h"

namespace brevant_vops::config {

using model::text::valid_utf8;

// The raw bytes of a variable, or nothing when it is unset.
std::optional<std::string> env_bytes(const std::string& name);

// The value when it is set and valid UTF-8 (the empty text included), else nothing.
std::optional<std::string> env_text(const std::string& name);

// A mandatory setting: its value unchanged (white space included), or the text
// "<NAME> is required; see README.md" when it is unset, not valid UTF-8 or empty.
std::expected<std::string, std::string> required(const std::string& name);

}  // namespace brevant_vops::config
