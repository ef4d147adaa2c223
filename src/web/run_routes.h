#pragma once
// The read-only routes that let a member watch what the organisation's vops do: a vop's runs
// page (also open to a read-only service capability), the organisation's usage of the last 30
// days, the state of its runtime, and a vop's recent log lines. None of them changes anything.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control_call.h"
#include "web/response.h"

namespace brevant_vops::web {

// GET, HEAD /v1/orgs/{org}/vops/{vop}/runs: one page of the vop's run receipts.
boost::asio::awaitable<Result<Response>> runs_page(OrgCall call);
// GET, HEAD /v1/orgs/{org}/usage
boost::asio::awaitable<Result<Response>> usage(OrgCall call);
// GET, HEAD /v1/orgs/{org}/runtime
boost::asio::awaitable<Result<Response>> runtime_state(OrgCall call);
// GET, HEAD /v1/orgs/{org}/vops/{vop}/logs
boost::asio::awaitable<Result<Response>> vop_logs(OrgCall call);

}  // namespace brevant_vops::web
