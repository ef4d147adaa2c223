#pragma once
// The front door of a vop address: a host of exactly two labels (vop, organisation) under
// the application domain.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/app_state.h"
#include "web/message.h"

namespace brevant_vops::web {

// `host` is normalised; both labels are valid DNS labels taken from it.
boost::asio::awaitable<Result<Response>> serve_vop(const AppState& state, Request request,
                                                   std::string host, std::string vop_label,
                                                   std::string org_label);

}  // namespace brevant_vops::web
