#pragma once
// The branch routes of a vop, everything the control API hands over below
// /v1/orgs/{org}/vops/{vop}/branches:
//
//   GET, HEAD  branches                            {"branches": [...]}, main first
//   POST       branches                            {"branch"}: a new child branch
//   GET, HEAD  branches/{name}                     {"branch", "version"}: its current version
//   GET, HEAD  branches/{name}/versions            {"versions": [...]}: saved on it, newest first
//   PUT        branches/{name}/files               {"version"}: a save
//   POST       branches/{name}/merge               a preview, or {"version"}: a merge
//   POST       branches/{name}/versions/{id}/restore  {"version"}: a restore
//
// The route is chosen from the segment count, the literal segments and the method before
// anything is read from the request or the database; any other combination is 405
// BRANCH_OPERATION_UNSUPPORTED. {name} is used as sent: a name no branch has simply finds
// nothing. Every change needs the member's author (401 SESSION_REQUIRED before the body is
// read; a restore asks only after its database checks, so a stale or unknown one answers first).
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "model/version.h"
#include "web/app_state.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::branches {

// The control router's row "vops/{vop}/branches/**": `call.vop_id` is parsed and `call.rest`
// still starts with "vops", {vop}.
boost::asio::awaitable<Result<web::Response>> dispatch(web::OrgCall call);

// The current version of the vop's `main` branch (the read-only source address shows it).
boost::asio::awaitable<Result<model::Version>> main_version(const web::AppState& state,
                                                            model::Uuid org_id,
                                                            model::Uuid vop_id);

}  // namespace brevant_vops::branches
