#pragma once
// The SQL export of a vop's database: GET and HEAD on db/export under the vop's resource path,
// for a member or the vop's own store credential.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web::vop_dump {

// 200 with the dump as an "application/sql" attachment named store.sql, streamed; a refusal
// before the stream starts as its error.
boost::asio::awaitable<Result<Response>> sql_export(ResourceCall call);

}  // namespace brevant_vops::web::vop_dump
