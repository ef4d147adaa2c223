#pragma once
// The colleague's whole interface under `/v1/orgs/{org}/`: a closed table of routes for reading
// vops, versions and differences, proposing saves, restores and new vops, reading proposals
// back and applying an approved one. Whatever the table does not name is refused, so a
// colleague never reaches a member route by accident.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::colleague {

// The control router hands every organisation request of a colleague principal here (its
// organisation compared with {org} here, first). Answers 200, 201 or 202 by the reply's `code`.
boost::asio::awaitable<Result<web::Response>> dispatch(web::OrgCall call);

}  // namespace brevant_vops::colleague
