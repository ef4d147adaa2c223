#pragma once
// The vop screen's panes, each answered as a fragment: a branch's versions, one version's
// files, the difference of two versions, the vop's database tables, and the audience.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "net/response.h"
#include "ui/handlers/context.h"

namespace brevant_vops::ui::pane_routes {

boost::asio::awaitable<Result<net::Response>> versions(Context& context, Fields fields);
boost::asio::awaitable<Result<net::Response>> version(Context& context, Fields fields);
boost::asio::awaitable<Result<net::Response>> difference(Context& context, Fields fields);
boost::asio::awaitable<Result<net::Response>> store(Context& context, Fields fields);
boost::asio::awaitable<Result<net::Response>> audience(Context& context, Fields fields);

}  // namespace brevant_vops::ui::pane_routes
