#pragma once
// Deleting a vop, taking the deletion back, and the organisation's list of deleted vops. The
// work itself is branches::lifecycle (branches/lifecycle.h).
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web::lifecycle_routes {

// DELETE vops/{vop}: the body must be empty, then the path; 200 {"vop": the deleted vop}.
boost::asio::awaitable<Result<Response>> remove(OrgCall call);
// POST vops/{vop}/recover: the same order; 200 {"vop": the recovered vop}.
boost::asio::awaitable<Result<Response>> recover(OrgCall call);
// GET, HEAD recovery: 200 {"vops": every deleted vop, expired ones included, most recently
// updated first}.
boost::asio::awaitable<Result<Response>> recovery(OrgCall call);

}  // namespace brevant_vops::web::lifecycle_routes
