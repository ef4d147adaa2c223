/*
 * Answers the organisation's secret-group routes by branching on the method and the segments after
 * "secret-groups", then hands each case to a handler. Each handler parses the group id, asks the
 * secret store and replies. Writes need the author the router built; reads need none. Setting and
 * deleting a secret share one store call, change_group, which gets a value to set or none to
 * delete. History is read directly from the database with the store's pool, not through a
 * secret-store method.
 */
#include "web/control/group_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/store.h"
#include "json/strict.h"
#include "secrets/names.h"
#include "secrets/secret_store.h"
#include "web/extract.h"
#include "web/control/route_reply.h"
#include "web/control/vop_resource.h"
#include "web/control/vop_resource_secrets.h"

namespace brevant_vops::web {

namespace {

// The whole row as the database renders it; keys come out in ascending byte order. No paging:
// a group's history is short.
constexpr std::string_view GROUP_HISTORY =
    "SELECT to_jsonb(h) FROM org_secret_history h WHERE org_id=$1 AND group_id=$2 ORDER BY "
    "sequence";

// HEAD runs the same handlers as GET, so both get the same response.
bool is_read(const std::string& method) { return method == "GET" || method == "HEAD"; }

boost::asio::awaitable<Result<Response>> list_groups(OrgCall call) {
  std::optional<model::Uuid> no_vop;
  BV_CO_TRY(auto groups, co_await secret_store(call.state).groups(call.org_id, no_vop));
  co_return reply(200, {{"groups", json::Value(groups)}});
}

boost::asio::awaitable<Result<Response>> create(OrgCall call) {
  // The body is read and checked before the author, so a malformed body is refused even when no
  // session exists.
  BV_CO_TRY(secrets::CreateGroup input,
            co_await body<secrets::CreateGroup>(std::move(call.request)));
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(secrets::SecretGroup group,
            co_await secret_store(call.state).create_group(*call.state.store, call.org_id,
                                                           std::move(input.name),
                                                           std::move(author)));
  co_return reply(201, {{"group", json::Value(group)}});
}

boost::asio::awaitable<Result<Response>> names(OrgCall call, std::string segment) {
  BV_CO_TRY(model::Uuid group_id, uuid(segment));
  BV_CO_TRY(auto held, co_await secret_store(call.state).group_names(call.org_id, group_id));
  co_return reply(200, {{"secrets", json::Value(held)}});
}

boost::asio::awaitable<Result<Response>> history(OrgCall call, std::string segment) {
  BV_CO_TRY(model::Uuid group_id, uuid(segment));
  db::Pool pool = secret_store(call.state).pool;
  // Each row is one event already rendered by to_jsonb, so the loop only collects them in sequence
  // order; one unreadable row fails the whole reply.
  BV_CO_TRY(db::Rows rows, co_await pool.query(GROUP_HISTORY, call.org_id, group_id));
  json::Value events = json::Value::array();
  for (const db::Row& row : rows) {
    BV_CO_TRY(json::Value event, row.try_get<json::Value>(0));
    events.push_back(std::move(event));
  }
  co_return reply(200, {{"events", std::move(events)}});
}

boost::asio::awaitable<Result<Response>> set(OrgCall call, std::string segment, std::string name) {
  // The body comes first, then the group id, then the author; that order decides which refusal a
  // bad request gets.
  BV_CO_TRY(secrets::SetSecret input, co_await body<secrets::SetSecret>(std::move(call.request)));
  BV_CO_TRY(model::Uuid group_id, uuid(segment));
  BV_CO_TRY(model::Author author, call.require_author());
  // A present value means set; remove passes an empty optional to the same call to delete.
  std::optional<std::string> value(std::move(input.value));
  BV_CO_TRY_VOID(co_await secret_store(call.state).change_group(
      *call.state.store, call.org_id, group_id, name, std::move(value), std::move(author)));
  co_return reply(200, {{"name", name}, {"set", true}});
}

boost::asio::awaitable<Result<Response>> remove(OrgCall call, std::string segment,
                                                std::string name) {
  // A delete carries no body, and a non-empty one is refused before the group id is parsed.
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  BV_CO_TRY(model::Uuid group_id, uuid(segment));
  BV_CO_TRY(model::Author author, call.require_author());
  std::optional<std::string> none;
  BV_CO_TRY_VOID(co_await secret_store(call.state).change_group(
      *call.state.store, call.org_id, group_id, name, std::move(none), std::move(author)));
  co_return reply(200, {{"deleted", true}, {"name", name}});
}

}  // namespace

boost::asio::awaitable<Result<Response>> group_resource(OrgCall call) {
  // The segments after "secret-groups"; the first of several is the group id, which is not
  // looked at while the route is chosen.
  std::vector<std::string> rest(call.rest.begin() + 1, call.rest.end());
  const std::string method = call.request.head.method;
  if (rest.empty()) {
    if (is_read(method)) co_return co_await list_groups(std::move(call));
    if (method == "POST") co_return co_await create(std::move(call));
  } else if (rest.size() == 2 && is_read(method)) {
    if (rest[1] == "secrets") co_return co_await names(std::move(call), std::move(rest[0]));
    if (rest[1] == "history") co_return co_await history(std::move(call), std::move(rest[0]));
  } else if (rest.size() == 3 && rest[1] == "secrets") {
    if (method == "PUT")
      co_return co_await set(std::move(call), std::move(rest[0]), std::move(rest[2]));
    if (method == "DELETE")
      co_return co_await remove(std::move(call), std::move(rest[0]), std::move(rest[2]));
  }
  // Every other shape or method ends here before any body is read, e.g. PATCH with no segments, or
  // GET G/secrets/NAME.
  co_return std::unexpected(resource_not_supported());
}

}  // namespace brevant_vops::web
