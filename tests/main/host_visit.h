#pragma once
// One blocking GET to the service's loopback port, addressed to a vop by its Host header alone,
// as a visitor's browser reaches it through its public address. Tests only.
#include <string>
#include <string_view>
#include <utility>

namespace brevant_vops::testing {

// Status and body. A non-empty `bearer` is sent as "authorization: Bearer …" (a bypass token).
std::pair<int, std::string> visit_host(int port, std::string_view host,
                                       std::string_view target = "/",
                                       std::string_view bearer = {});

}  // namespace brevant_vops::testing
