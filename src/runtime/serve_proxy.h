#pragma once
// Forwarding a visit to the organisation's supervisor (`ProcessPerVopRuntime::serve`) and the
// rules that shape both directions: which request headers the supervisor sees, which reply
// headers the visitor sees, host-only cookies, and the handler cause a reply may carry.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.h"
#include "http/client.h"
#include "model/uuid.h"
#include "runtime/handler_cause.h"
#include "net/request.h"

namespace brevant_vops::runtime {

// The most a visit may send to a vop, exactly this many bytes included.
inline constexpr std::size_t request_body_limit = 2 * 1024 * 1024;

// 413 REQUEST_BODY_LIMIT for a visit's body over `request_body_limit` or unreadable; the front
// door refuses the body it reads itself the same way.
ApiError too_large();

namespace proxy {

// The headers the supervisor gets for a visit: the visitor's, without `host`, `authorization`,
// `content-length`, `connection`, `transfer-encoding` and any `x-vops-request-url`, plus the
// service's bearer and `x-vops-request-url` set to `request_url`. 400 "The handler URL is
// invalid." when `request_url` cannot travel as a header value.
Result<http::Headers> forward_headers(const net::Headers& visitor, std::string_view request_url,
                                      std::string_view token);

// Whether one reply header reaches the visitor, and with which value: nothing when it is
// dropped (framing headers, every `x-vops-` header, a Set-Cookie that cannot be rebuilt), the
// value otherwise. A Set-Cookie Domain attribute is removed, with a warning naming the cookie.
// `name` is lower case.
std::optional<std::string> pass_response_header(std::string_view name, std::string_view value,
                                                model::Uuid org_id, model::Uuid vop_id);

// The name of a Set-Cookie value, trimmed; for the log only.
std::string cookie_name(std::string_view set_cookie);

// The cause in the reply's first `x-vops-cause` (unpadded base64url of a JSON object), or
// nothing when there is none or it is malformed.
std::optional<HandlerCause> handler_cause(const http::Reply& reply);

}  // namespace proxy
}  // namespace brevant_vops::runtime
