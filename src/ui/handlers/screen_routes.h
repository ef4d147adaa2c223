#pragma once
// The vop screen (GET /ui/vops/{vop}), and switching the vop off (POST …/disable, with a
// stated reason) and back on (POST …/enable); the switches answer the fresh screen alone, which
// the page swaps in for #workspace.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "net/response.h"
#include "ui/handlers/context.h"

namespace brevant_vops::ui::screen_routes {

boost::asio::awaitable<Result<net::Response>> screen(Context& context, Fields fields);
boost::asio::awaitable<Result<net::Response>> disable(Context& context, Fields fields);
boost::asio::awaitable<Result<net::Response>> enable(Context& context, Fields fields);

}  // namespace brevant_vops::ui::screen_routes
