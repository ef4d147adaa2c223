#pragma once
// Form-encoded text (a query string, a form body) as its name and value pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant_vops::net {

// application/x-www-form-urlencoded pairs as the WHATWG URL standard decodes them.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace brevant_vops::net
