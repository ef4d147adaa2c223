#pragma once
// The entry of the control API: the control host, organisation hosts under the authentication
// domain, and /health asked on the machine itself.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/app_state.h"
#include "web/message.h"

namespace brevant_vops::web {

// `host` is normalised; `org_label` is the organisation of an organisation host, none on the
// control host and for the loopback health check.
boost::asio::awaitable<Result<Response>> control(const AppState& state, Request request,
                                                 std::string host,
                                                 std::optional<std::string> org_label);

}  // namespace brevant_vops::web
