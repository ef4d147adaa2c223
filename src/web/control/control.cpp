/*
 * Sends every control request through the single route table, passing the request, the normalised
 * host and the organisation label unchanged.
 */
#include "web/control/control.h"

#include "web/control/control_routes.h"
#include "web/control/router.h"

namespace brevant_vops::web {

boost::asio::awaitable<Result<Response>> control(const AppState& state, Request request,
                                                 std::string host,
                                                 std::optional<std::string> org_label) {
  // The router picks the handler; its response or error is returned as is.
  co_return co_await route(control_routes(), state, std::move(request), std::move(host),
                           std::move(org_label));
}

}  // namespace brevant_vops::web
