#pragma once
// The members' face of the trigger engine for one vop: every method of
// `/v1/orgs/{org}/vops/{vop}/triggers…` and `…/trigger-runs…` comes here (the control router's
// row "vops/{vop}/triggers|trigger-runs/**", for members only).
//
//   GET, HEAD  triggers                          list, with the vop's mail address and limits
//   POST       triggers                          attach a schedule or inbox trigger
//   PUT        triggers/{id}                     change the request trigger
//   DELETE     triggers/{id}                     remove a schedule or inbox trigger
//   POST       triggers/{id}/pause|resume        pause, resume
//   POST       triggers/{id}/run-now             run a schedule and answer its closed receipt
//   GET, HEAD  trigger-runs[?before={id}]        a page of receipts, newest first
//   GET, HEAD  trigger-runs/{id}                 one receipt with the e-mail it ran on
//   POST       trigger-runs/{id}/acknowledge     acknowledge a failed or missed receipt
//
// Anything else is 405 OPERATION_NOT_SUPPORTED, but only once the vop is known: an unknown vop
// is 404 whatever the path.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "triggers/engine.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::triggers::http {

boost::asio::awaitable<Result<web::Response>> member(web::OrgCall call);

namespace member_detail {

// The selected route's operations; `call.rest` is the whole path after {org}.
boost::asio::awaitable<Result<web::Response>> page(const Engine& engine, web::OrgCall call);
boost::asio::awaitable<Result<web::Response>> receipt(const Engine& engine, web::OrgCall call);
boost::asio::awaitable<Result<web::Response>> acknowledge(const Engine& engine,
                                                          web::OrgCall call);

}  // namespace member_detail

}  // namespace brevant_vops::triggers::http
