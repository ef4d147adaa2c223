/*
 * Serves a vop's database resources. Each handler decodes its input from the request and gets the
 * vop store from the app state, which is refused with 503 DB_NOT_CONFIGURED when the service has
 * none. It then forwards the org and vop ids to the store and writes the store's result as JSON.
 * The order of these steps decides which refusal a faulty request gets. store_credential stands
 * apart: it resolves a credential to its organisation, then requires the vop to be active there.
 */
#include "web/control/vop_resource_db.h"

#include <optional>
#include <string>
#include <utility>

#include "store/vop_store.h"
#include "web/extract.h"

namespace brevant_vops::web::vop_db {

namespace {

// A service built without a vop store answers as one without a database URL.
Result<const store::VopStore*> vop_store(const AppState& state) {
  if (!state.vops)
    return std::unexpected(
        ApiError(503, "DB_NOT_CONFIGURED", "Configure the service database URL."));
  // The pointer is borrowed from state.vops and stays valid only while that owner keeps the store.
  return state.vops.get();
}

}  // namespace

boost::asio::awaitable<Result<Response>> query(ResourceCall call) {
  // The body is parsed first, so a malformed body gets its parse error even when no store is
  // configured.
  BV_CO_TRY(store::Query input, co_await body<store::Query>(std::move(call.request)));
  BV_CO_TRY(const store::VopStore* vops, vop_store(call.state));
  BV_CO_TRY(store::QueryResult result,
            co_await vops->query(call.org_id, call.vop_id, std::move(input)));
  co_return Response::json(200, result.write());
}

boost::asio::awaitable<Result<Response>> tables(ResourceCall call) {
  BV_CO_TRY(const store::VopStore* vops, vop_store(call.state));
  BV_CO_TRY(store::QueryResult result, co_await vops->tables(call.org_id, call.vop_id));
  json::Value out = json::Value::object();
  out["tables"] = json::Value(std::move(result.rows));
  co_return Response::json(200, json::write(out));
}

boost::asio::awaitable<Result<Response>> rows(ResourceCall call) {
  // db / tables / {table} / rows [/ {key}]
  std::string table = call.rest.at(2);
  std::optional<std::string> key;
  // A key exists only with exactly five segments: db/tables/users/rows/7 gives key "7", while four
  // segments leave it unset.
  if (call.rest.size() == 5) key = call.rest.at(4);
  const std::string method = call.request.head.method;
  // HEAD is handed to the store as GET, so both perform the same read.
  std::string operation = method == "HEAD" ? "GET" : method;

  std::optional<json::Value> row;
  // Only POST and PUT read a JSON object, which becomes the row. DELETE must have an empty body. A
  // GET body is neither read nor checked.
  if (operation == "POST" || operation == "PUT") {
    BV_CO_TRY(JsonObject object, co_await body<JsonObject>(std::move(call.request)));
    row = std::move(object.value);
  } else if (operation == "DELETE") {
    BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  }
  BV_CO_TRY(const store::VopStore* vops, vop_store(call.state));
  // POST answers 201; every other operation answers 200.
  const int status = operation == "POST" ? 201 : 200;
  BV_CO_TRY(store::QueryResult result,
            co_await vops->rows(call.org_id, call.vop_id, std::move(operation), std::move(table),
                                std::move(key), std::move(row)));
  co_return Response::json(status, result.write());
}

boost::asio::awaitable<Result<model::Uuid>> store_credential(const AppState& state,
                                                             std::string credential,
                                                             model::Uuid vop_id) {
  // Without a vop store no credential can be verified, so the answer is the same 401 a bad
  // credential gets, not 503.
  if (!state.vops) co_return std::unexpected(
      ApiError(401, "INVALID_STORE_CREDENTIAL", "The store credential is invalid for this vop."));
  // verify_capability yields the org the credential was minted for. `active` then checks the vop
  // within that org, and its error passes through unchanged.
  BV_CO_TRY(model::Uuid org_id, state.vops->verify_capability(credential, vop_id));
  BV_CO_TRY_VOID(co_await state.vops->active(org_id, vop_id));
  co_return org_id;
}

}  // namespace brevant_vops::web::vop_db
