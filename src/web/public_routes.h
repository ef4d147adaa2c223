#pragma once
// Routes of the control API that need no credential: the health check and the published key
// set.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/app_state.h"
#include "web/response.h"

namespace brevant_vops::web {

// GET and HEAD of "/health": 200 {"runtime": …, "status": "ok"}, or 503 DATABASE_UNAVAILABLE
// when "SELECT 1" does not answer 1 within one second.
boost::asio::awaitable<Result<Response>> health(const AppState& state);

// "/.well-known/jwks.json": the key set on the control host (GET, HEAD), 405 with allow for
// other methods there, 404 on any other host.
Result<Response> published_keys(const AppState& state, std::string_view method,
                                std::string_view host);

}  // namespace brevant_vops::web
