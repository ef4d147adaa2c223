#pragma once
// Refused calls to a vop's endpoint become notices in the vop's run history, so a member sees
// that a sender is being turned away. A stranger can cause refusals at will, so at most one
// notice is listed per vop, per refusal code and per clock hour, and the write happens off the
// response path: a refused sender never waits for the database.
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/error.h"
#include "db/pool.h"
#include "error/api_error.h"
#include "model/time.h"
#include "model/uuid.h"
#include "triggers/config.h"

namespace brevant_vops::endpoints {

// The `reason` of a notice receipt: the code, and what the member can do about it. The
// refusal's own message and details are for the sender and are not kept.
nlohmann::json notice_reason(std::string_view code);

// Spawns the notice write on the calling coroutine's executor and returns at once; reports
// nothing. Not for the 413 of a too-large body.
boost::asio::awaitable<void> record_refusal(db::Pool pool, const triggers::Config& config,
                                            model::Uuid org_id, model::Uuid vop_id,
                                            const ApiError& refusal, std::int64_t arrival_seconds);

// The write itself, as the spawned task runs it: true when this refusal claimed its hour and
// wrote a receipt, false when the hour already had one. Logs its outcome as the task does.
boost::asio::awaitable<db::DbResult<bool>> write_notice(db::Pool pool, model::Uuid org_id,
                                                        model::Uuid vop_id, model::Time at,
                                                        model::Time expires, std::string code);

}  // namespace brevant_vops::endpoints
