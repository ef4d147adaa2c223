#pragma once
// Reading the `cookie` headers of a request for member authentication. Each header value is
// split at every ";", each piece is one name=value pair, names and values are percent-decoded
// (a "%" that starts no valid escape stays as it is).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace brevant_vops::auth {

// Every cookie of the request by name, or
//   401 SESSION_REQUIRED   a value that is not visible ASCII, or a piece that does not read
//                          (empty, no "=", empty name, not UTF-8 once decoded);
//   400 INVALID_REQUEST    a name read twice, from one value or across values, whatever the
//                          cookie: a browser holding two session cookies must clear them.
// Pieces are read in arrival order and the first fault answers.
Result<std::map<std::string, std::string>> read_cookies(const std::vector<std::string_view>& values);

// Percent-decoding as cookies are read; "+" stays "+".
std::string percent_decode(std::string_view text);

}  // namespace brevant_vops::auth
