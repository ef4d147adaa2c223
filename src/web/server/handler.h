#pragma once
// What the server calls for each request: request entry in the service, a small fake in tests.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "web/message.h"

namespace brevant_vops::web {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace brevant_vops::web
