#pragma once
// A vop's own database, for members and for the vop's code with its store credential: rows of
// the per-vop resource table (web/vop_resource.h). Every reply is JSON; errors of the vop's
// own SQL never carry database text.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "web/app_state.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web::vop_db {

// POST db/query: {"rows", "row_count"} of one statement, 200.
boost::asio::awaitable<Result<Response>> query(ResourceCall call);
// GET db/tables: {"tables"}, the listing's rows without their count.
boost::asio::awaitable<Result<Response>> tables(ResourceCall call);
// db/tables/{table}/rows[/{key}]: GET, POST (201), PUT and DELETE of rows.
boost::asio::awaitable<Result<Response>> rows(ResourceCall call);

// The control router's store-credential hand-off: the organisation the credential was minted
// for when it names this vop (401 INVALID_STORE_CREDENTIAL otherwise), once the vop is live
// with a published version (404 STORE_NOT_READY).
boost::asio::awaitable<Result<model::Uuid>> store_credential(const AppState& state,
                                                             std::string credential,
                                                             model::Uuid vop_id);

}  // namespace brevant_vops::web::vop_db
