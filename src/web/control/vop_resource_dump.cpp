/*
 * Streams a vop's database as SQL. It refuses with 503 when there is no vop store, otherwise asks
 * the store for an export stream and attaches it to a 200 response with download headers.
 */
#include "web/control/vop_resource_dump.h"

#include "store/vop_store.h"

namespace brevant_vops::web::vop_dump {

boost::asio::awaitable<Result<Response>> sql_export(ResourceCall call) {
  if (!call.state.vops)
    co_return std::unexpected(
        ApiError(503, "DB_NOT_CONFIGURED", "Configure the service database URL."));
  BV_CO_TRY(auto stream, co_await call.state.vops->sql_export(call.org_id, call.vop_id));
  Response response;
  response.status = 200;
  response.set_header("content-type", "application/sql");
  response.set_header("content-disposition", "attachment; filename=store.sql");
  response.stream = std::move(stream);
  co_return response;
}

}  // namespace brevant_vops::web::vop_dump
