#pragma once
// The workspace's one router. In this order: assets (no sign-in, on every host), the entry card
// for every /ui/ path on the control host, sign-in, the host's organisation against the
// member's, then the route table by method, segment count and literal segments, with the
// route's query keys checked before the handler reads anything.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "net/request.h"
#include "net/response.h"

namespace brevant_vops::web {
struct AppState;
}

namespace brevant_vops::ui {

boost::asio::awaitable<Result<net::Response>> route(const web::AppState& state,
                                                    net::Request request, std::string host,
                                                    std::optional<std::string> org_label);

// AUTH_VALIDATE_URL as it stands when set and UTF-8 (empty included), else the platform's
// loopback default "http://127.0.0.1:3800". Read afresh on every call.
std::string branding_endpoint();

}  // namespace brevant_vops::ui
