#pragma once
// /ui/vops: the organisation's vop list (GET, HEAD) and the creation form's post (POST).
#include <boost/asio/awaitable.hpp>

#include "ui/handlers/context.h"

namespace brevant_vops::ui::list_routes {

// The full list page.
boost::asio::awaitable<Result<net::Response>> list(Context& context, Fields fields);

// A vop named by the form's one field, with "main.ts" holding the starter source, made as the
// member through the client "vops-ui". 201 with `hx-push-url` "/ui/vops/{name}": the new vop
// alone for htmx, a full page otherwise.
boost::asio::awaitable<Result<net::Response>> create(Context& context, Fields fields);

}  // namespace brevant_vops::ui::list_routes
