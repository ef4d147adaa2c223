#pragma once
// The host a request was sent to, from its Host header alone.
#include <string>

#include "error/result.h"
#include "web/message.h"

namespace brevant_vops::web {

// The normalised host: ASCII lower case, no port, no trailing dots, never empty, and free of
// ',' and '@'. 400 INVALID_REQUEST when the request carries x-vops-test-host, does not carry
// exactly one Host header, or its value is not a URI authority.
Result<std::string> request_host(const Headers& headers);

}  // namespace brevant_vops::web
