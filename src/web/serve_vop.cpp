#include "web/serve_vop.h"

namespace brevant_vops::web {

// The host catalogue, audience, credentials and forwarding arrive with the vop front door.
// Until then no address resolves to a vop, which is what a visitor of an unknown address is
// told as well.
boost::asio::awaitable<Result<Response>> serve_vop(const AppState&, Request, std::string,
                                                   std::string, std::string) {
  co_return std::unexpected(ApiError::missing());
}

}  // namespace brevant_vops::web
