/*
 * Serves the version routes of one vop: list, read, restore, compare and history. Each handler
 * reads the vop id at path index 1, and the version id at index 3 where the route has one, then
 * forwards to a single store call. diff_query parses the comparison query on its own, so diff can
 * refuse a bad query before it looks at the path.
 */
#include "web/control/version_routes.h"

#include <utility>

#include "db/store.h"
#include "model/bodies.h"
#include "model/files.h"
#include "net/form.h"
#include "web/control/route_reply.h"

namespace brevant_vops::web::version_routes {

boost::asio::awaitable<Result<Response>> list(OrgCall call) {
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(auto versions, co_await call.state.store->versions(call.org_id, vop_id));
  co_return reply(200, {{"versions", json::Value(versions)}});
}

boost::asio::awaitable<Result<Response>> read(OrgCall call) {
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(model::Uuid version_id, path_id(call, 3));
  BV_CO_TRY(model::Version version,
            co_await call.state.store->version(call.org_id, vop_id, version_id));
  co_return reply(200, {{"version", json::Value(version)}});
}

boost::asio::awaitable<Result<Response>> restore(OrgCall call) {
  // Author, then body, then both path ids; the body's base_version_id goes to the store with the
  // restore.
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto input, co_await body<model::RestoreVersion>(std::move(call.request)));
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(model::Uuid version_id, path_id(call, 3));
  BV_CO_TRY(model::Version version,
            co_await call.state.store->restore_version(call.org_id, vop_id, version_id,
                                                       input.base_version_id, std::move(author)));
  co_return reply(200, {{"version", json::Value(version)}});
}

// Each name must fill an empty slot: a repeated "from" or "to", or any other name, finds none and
// refuses. For "from=a&to=b&from=c", the third pair refuses.
Result<DiffQuery> diff_query(std::string_view query) {
  DiffQuery out;
  for (auto& [name, value] : net::form_decode(query)) {
    std::optional<model::Uuid>* slot = nullptr;
    if (name == "from" && !out.from) slot = &out.from;
    if (name == "to" && !out.to) slot = &out.to;
    if (!slot)
      return std::unexpected(
          ApiError::invalid("Diff accepts exactly one from and one to version ID."));
    // The value is parsed only after its slot is found, so for "from=x&y=1" the bad id is reported
    // first.
    BV_TRY(model::Uuid id, uuid(value));
    *slot = id;
  }
  return out;
}

boost::asio::awaitable<Result<Response>> diff(OrgCall call) {
  const db::Store& store = *call.state.store;
  BV_CO_TRY(DiffQuery ids, diff_query(call.request.head.query().value_or(std::string_view())));
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  // Each missing id is reported only after the query and the path have passed.
  if (!ids.from) co_return std::unexpected(ApiError::invalid("Supply the from version ID."));
  BV_CO_TRY(model::Version from, co_await store.version(call.org_id, vop_id, *ids.from));
  // Asked only once the from version has loaded: a comparison against a version that does not
  // exist is answered 404 whether or not `to` was given.
  if (!ids.to) co_return std::unexpected(ApiError::invalid("Supply the to version ID."));
  BV_CO_TRY(model::Version to, co_await store.version(call.org_id, vop_id, *ids.to));
  // Files are compared with model::diff, and main_file reports the from version's value as
  // "before" and the to version's as "after".
  co_return reply(200, {{"files", json::Value(model::diff(from.files, to.files))},
                        {"from", from.id.str()},
                        {"main_file", {{"after", to.main_file}, {"before", from.main_file}}},
                        {"to", to.id.str()}});
}

boost::asio::awaitable<Result<Response>> history(OrgCall call) {
  BV_CO_TRY(model::Uuid vop_id, path_id(call, 1));
  BV_CO_TRY(auto events, co_await call.state.store->history(call.org_id, vop_id));
  co_return reply(200, {{"events", json::Value(events)}});
}

}  // namespace brevant_vops::web::version_routes
