#pragma once
// The workspace's front edge: which paths are the workspace's, the dispatcher the control API
// hands them to, and how a failure reaches a browser (a receipt page for a navigation, a
// receipt fragment for htmx, the JSON envelope for the live log's plain callers). Two small
// parsers shared by the router and the handlers live here too.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "net/request.h"
#include "net/response.h"

namespace brevant_vops::web {
struct AppState;
}

namespace brevant_vops::ui {

// Keys in ascending byte order, each once.
using Fields = std::map<std::string, std::string>;

// /ui/vops, anything under /ui/vops/ or /ui/assets/, and the live log /v1/vops/{vop}/log
// (after trimming "/" at both ends). Byte for byte; nothing is decoded.
bool handles(std::string_view path);

// Runs the router; stamps `referrer-policy: no-referrer` on what it answers and turns a
// failure of a page or htmx request into an HTML receipt with the error's status. Other
// failures (the live log without htmx) come back for the request entry's JSON envelope.
boost::asio::awaitable<Result<net::Response>> dispatch(const web::AppState& state,
                                                       net::Request request, std::string host,
                                                       std::optional<std::string> org_label);

// A record id in any of the four UUID text forms; 400 INVALID_REQUEST otherwise.
Result<model::Uuid> id(std::string_view segment);

// A query string or urlencoded body (absent counts as empty) read against the allowed keys.
// An unknown or repeated key is 400 INVALID_REQUEST; with `ignore_shell_marker` the key
// "brevant_shell" is dropped wherever it appears.
Result<Fields> fields(std::optional<std::string_view> input,
                      const std::vector<std::string_view>& allowed, bool ignore_shell_marker);

// The text of a header value when every byte is a tab or visible ASCII; nothing otherwise.
std::optional<std::string_view> header_text(const std::string* value);

}  // namespace brevant_vops::ui
