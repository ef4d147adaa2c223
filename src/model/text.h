#pragma once
// Text as people see it: characters are Unicode scalar values decoded from UTF-8. Limits that
// a person reads ("200 characters") count characters; limits that storage cares about count
// bytes, and callers use size() for those.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brevant_vops::model::text {

// The number of characters, or nothing when the bytes are not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF are invalid).
std::optional<std::size_t> char_count(std::string_view utf8);

// Well-formed UTF-8, by the same rules.
inline bool valid_utf8(std::string_view bytes) { return char_count(bytes).has_value(); }

// U+0000–U+001F and U+007F–U+009F: tab and line breaks included, C1 controls too.
bool is_control(char32_t c);

// The Unicode White_Space property (not only ASCII space: NBSP, the en quad … hair space, the
// line and paragraph separators, the ideographic space and the rest).
bool is_white_space(char32_t c);

// True when any character is a control character, or when the bytes are not valid UTF-8:
// neither can be shown on one line.
bool has_control(std::string_view utf8);

// Without leading and trailing White_Space characters. Trimming stops at bytes that are not
// valid UTF-8, which are left in place.
std::string_view trim(std::string_view utf8);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD, one per maximal invalid
// subpart, as the WHATWG decoder does; valid text comes back unchanged.
std::string lossy(std::string_view bytes);

// Equal once ASCII letters are folded to lower case (header names, schemes, tokens of HTTP).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace brevant_vops::model::text
