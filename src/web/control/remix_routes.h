#pragma once
// The remix routes, everything the control API hands over below
// /v1/orgs/{org}/vops/{vop}/ whose next segment is "remix", "source-visibility" or
// "change-requests", and the creation route POST /v1/orgs/{org}/remixes:
//
//   GET, HEAD  remix                            the lineage reply
//   GET, HEAD  source-visibility                the lineage reply
//   PUT        source-visibility                the lineage reply after the change
//   POST       remix/retry                      {"ready": true}: the initialisation again
//   GET, HEAD  change-requests                  {"change_requests": [...]}
//   POST       change-requests                  {"id", "target_branch", "target_org_id",
//                                               "target_vop_id"}
//   POST       change-requests/{id}/apply       a preview, or the applied version
//
// The vop must be live before any route is matched (404 first); any other method or path is
// 405 REMIX_OPERATION_UNSUPPORTED. The control router has already refused colleagues, required
// a member of the path's organisation and built the author of a write.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "model/vop.h"
#include "web/app_state.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::remix {

// The router's row "vops/{vop}/source-visibility|change-requests|remix/**".
boost::asio::awaitable<Result<web::Response>> dispatch(web::OrgCall call);

// The router's row POST "remixes": 201 with the creation's reply.
boost::asio::awaitable<Result<web::Response>> create_route(web::OrgCall call);

// The read-only source address's readability check, for a viewer of `viewer_org` (none: no
// session).
boost::asio::awaitable<Result<model::Vop>> source_readable(const web::AppState& state,
                                                           model::Uuid org_id, model::Uuid vop_id,
                                                           std::optional<model::Uuid> viewer_org);

}  // namespace brevant_vops::remix
