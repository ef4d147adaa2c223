#pragma once
// The gate every run of a vop passes before the runtime executes its code, and the step that
// brings changed secrets into the vop's running processes.
//
// A vop's processes get their secrets as environment variables only when a version is
// deployed, so a committed secret change leaves a durable refresh mark (`vop_secret_refresh`)
// and reaches running code only once a refresh has stopped the vop and deployed every branch
// head again. Every path about to run a vop calls the refresh first (the front door for a
// visit, the trigger engine for a run, a remix's initialisation, the workspace preview) and
// every committed secret change calls it after its commit; a failed refresh leaves the mark for
// the next caller to retry. There is no timer and no background retry.
//
// Of several refreshes of one vop at once exactly one stops and deploys: the mark is read again
// under the vop's row lock, and a refresh that finds it cleared by the one before only commits.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/pool.h"
#include "db/store.h"
#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::secrets {

// What the check reads before it decides: an unfinished remix, the first secret without a
// value, and the vop's refresh mark.
struct Readiness {
  bool remix_pending = false;
  std::optional<std::string> first_unset;
  bool marked = false;
};

// The one statement that reads it, for a caller that sends it beside reads of its own
// (the front door sends it with the vop's reads under one sync point, `Pool::run_reads`), and
// its answer read back.
db::Statement readiness_statement(model::Uuid org_id, model::Uuid vop_id);
Result<Readiness> readiness(const db::Rows& rows);

// 503 SECRET_REFRESH_PENDING with details {"change_committed": true}.
ApiError refresh_error();

// The readiness check, on the pool without a transaction: 503 REMIX_INITIALIZATION_PENDING
// while the vop's remix has not finished initialising, else 503 SECRET_UNSET for the first
// name (by name) that has no value. The unset name is also written once into the vop's live
// log under its current version, never once per call.
boost::asio::awaitable<Result<void>> ensure_ready(db::Pool pool, model::Uuid org_id,
                                                  model::Uuid vop_id);

// The readiness check, then, only when the vop's refresh mark is set, under the vop's row lock:
// stop the vop, deploy every branch head, clear the mark, commit, and tell the runtime. A
// failure of the stop or of a deploy answers `refresh_error()` and leaves the mark set.
// `pool` is the secret store's (the control-plane pool); the runtime is the Store's.
boost::asio::awaitable<Result<void>> refresh(db::Pool pool, const db::Store& store,
                                             model::Uuid org_id, model::Uuid vop_id);
// The same, with its first read already made by the caller.
boost::asio::awaitable<Result<void>> refresh(db::Pool pool, const db::Store& store,
                                             model::Uuid org_id, model::Uuid vop_id,
                                             Readiness read);

}  // namespace brevant_vops::secrets
