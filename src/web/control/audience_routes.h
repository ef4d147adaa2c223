#pragma once
// The member routes of a vop's audience, `/v1/orgs/{org}/vops/{vop}/audience`: the control
// router hands every method of that path here, for members and colleagues alike.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::audience {

// GET and HEAD: {"events", "policy"}; PUT: {"changed", "policy"}; else 405.
boost::asio::awaitable<Result<web::Response>> dispatch(web::OrgCall call);

}  // namespace brevant_vops::audience
