#pragma once
// Checks of a request head that the HTTP parser leaves to the server: message framing it would
// read differently from a proxy in front of us (RFC 9112 §6.3), and a target in absolute form,
// whose authority names the host in place of the Host header (RFC 9112 §3.2.2).
#include <optional>
#include <string_view>
#include <vector>

#include "error/api_error.h"
#include "web/message.h"

namespace brevant_vops::web {

// A request may carry Transfer-Encoding only as HTTP/1.1 and only when its codings end with
// one "chunked" that the parser applied; anything else has no framing we could agree on with
// every intermediary, so it is refused (and the connection closed by the caller).
// `values` are the Transfer-Encoding field values in arrival order.
std::optional<ApiError> transfer_coding_refusal(const std::vector<std::string_view>& values,
                                                 unsigned version, bool parser_chunked);

// An absolute-form target ("http://acme.org.example/v1/…") becomes origin form ("/v1/…") and
// its authority replaces the value of every Host header, so routing follows the target. Other
// forms are left as they are. A refusal for an absolute target that is not http or https,
// carries user information or names no host.
std::optional<ApiError> to_origin_form(Head& head);

}  // namespace brevant_vops::web
