#pragma once
// The query strings of the routes a colleague reads: only the keys a route allows, each at
// most once.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"

namespace brevant_vops::colleague {

// Pairs split at "&" (empty ones skipped) and at their first "=", form-decoded. A key outside
// `allowed`, or one given twice: 400 INVALID_REQUEST "Unknown or duplicate query parameter.".
Result<std::map<std::string, std::string>> query(std::string_view text,
                                                 const std::vector<std::string_view>& allowed);

}  // namespace brevant_vops::colleague
