#pragma once
// The Runs pane's pages (GET /ui/vops/{vop}/runs) and one run's log
// (GET /ui/vops/{vop}/runs/{run}/log).
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "net/response.h"
#include "ui/handlers/context.h"

namespace brevant_vops::ui::runs_routes {

boost::asio::awaitable<Result<net::Response>> runs(Context& context, Fields fields);
boost::asio::awaitable<Result<net::Response>> run_log(Context& context, Fields fields);

}  // namespace brevant_vops::ui::runs_routes
