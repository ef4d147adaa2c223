#pragma once
// Deleting a vop, taking the deletion back, and the organisation's list of deleted vops.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control_call.h"
#include "web/response.h"

namespace brevant_vops::web {

// DELETE /v1/orgs/{org}/vops/{vop}: {"vop": the deleted vop}.
boost::asio::awaitable<Result<Response>> delete_vop(OrgCall call);
// POST /v1/orgs/{org}/vops/{vop}/recover: {"vop": the recovered vop}.
boost::asio::awaitable<Result<Response>> recover_vop(OrgCall call);
// GET, HEAD /v1/orgs/{org}/recovery: {"vops": every deleted vop, expired ones included}.
boost::asio::awaitable<Result<Response>> recovery_list(OrgCall call);

}  // namespace brevant_vops::web
