#pragma once
// GET /v1/vops/{vop}/log for a member: the vop's id (never its name), the page after the
// query's cursor, as out-of-band fragments for htmx and as the JSON batch otherwise.
#include <boost/asio/awaitable.hpp>

#include "ui/handlers/context.h"

namespace brevant_vops::ui::log_route {

boost::asio::awaitable<Result<net::Response>> live_log(Context& context, Fields fields);

}  // namespace brevant_vops::ui::log_route
