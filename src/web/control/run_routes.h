#pragma once
// The read-only routes that let a member watch what the organisation's vops do: a vop's runs
// page (also open to a read-only service capability), the organisation's usage of the last 30
// days, the state of its runtime, and a vop's recent log lines. None of them changes anything
// or reads a body; only the runs page reads its query.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web::run_routes {

// GET, HEAD vops/{vop}/runs: one page of the vop's run receipts (query "cursor", "limit",
// "failed_since"), written in its declared field order.
boost::asio::awaitable<Result<Response>> runs(OrgCall call);
// GET, HEAD usage: {"enforced": false, "note", "usage": per vop and UTC day, 30 days}.
boost::asio::awaitable<Result<Response>> usage(OrgCall call);
// GET, HEAD runtime: {"runtime": the organisation's boundary status}.
boost::asio::awaitable<Result<Response>> runtime(OrgCall call);
// GET, HEAD vops/{vop}/logs: {"logs": the newest 500 lines within the log retention}.
boost::asio::awaitable<Result<Response>> logs(OrgCall call);

}  // namespace brevant_vops::web::run_routes
