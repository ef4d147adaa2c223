/*
 * Handlers for the version, comparison and history routes. Each one turns its path segments into
 * UUIDs, awaits one or two db::Store reads or writes, and wraps the result in a 200 JSON object.
 * Every BV_CO_TRY step ends the handler at the first failure, so the order of the steps decides
 * which refusal a faulty request gets. The only shared state is the borrowed Store.
 */
#include "web/version_routes.h"

#include <utility>

#include "db/store.h"
#include "json/strict.h"
#include "model/bodies.h"
#include "model/files.h"
#include "web/extract.h"
#include "web/route_reply.h"

namespace brevant_vops::web::version_routes {

boost::asio::awaitable<Result<Response>> list(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment) {
  // The segment is parsed before the Store is called, so a malformed vop id is refused without a
  // database round trip.
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  BV_CO_TRY(auto versions, co_await store.versions(org_id, vop_id));
  co_return reply(200, {{"versions", json::Value(versions)}});
}

boost::asio::awaitable<Result<Response>> read(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment,
                                              std::string version_segment) {
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  BV_CO_TRY(model::Uuid version_id, uuid(version_segment));
  BV_CO_TRY(model::Version version, co_await store.version(org_id, vop_id, version_id));
  co_return reply(200, {{"version", json::Value(version)}});
}

boost::asio::awaitable<Result<Response>> restore(const db::Store& store, model::Uuid org_id,
                                                 std::string vop_segment,
                                                 std::string version_segment,
                                                 std::optional<model::Author> author,
                                                 Request request) {
  // The author is checked before the body is read, and the body before either path segment, so a
  // request with no author is refused that way even if its body and path are also faulty.
  BV_CO_TRY(model::Author writer, required(std::move(author)));
  BV_CO_TRY(auto input, co_await body<model::RestoreVersion>(std::move(request)));
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  BV_CO_TRY(model::Uuid version_id, uuid(version_segment));
  // The body's base_version_id goes to the Store next to the path's version id; restore_version
  // alone decides what it accepts.
  BV_CO_TRY(model::Version version,
            co_await store.restore_version(org_id, vop_id, version_id, input.base_version_id,
                                           std::move(writer)));
  co_return reply(200, {{"version", json::Value(version)}});
}

// Pairs are taken in query order. A name fills its slot only while that slot is still empty. A
// repeated name, or any other name, is refused at once: for "from=A&to=B&from=C" the third pair
// finds out.from already set, so slot stays null. An empty query gives both ids absent with no
// refusal here.
Result<DiffQuery> diff_query(std::string_view query) {
  DiffQuery out;
  for (auto& [name, value] : form_decode(query)) {
    // Points at the field the current pair may fill, or stays null when the name is unknown or
    // already used.
    std::optional<model::Uuid>* slot = nullptr;
    if (name == "from" && !out.from) slot = &out.from;
    if (name == "to" && !out.to) slot = &out.to;
    if (!slot)
      return std::unexpected(
          ApiError::invalid("Diff accepts exactly one from and one to version ID."));
    // The value is parsed only after its name is accepted, so "x=bad" gets the name refusal rather
    // than a UUID refusal.
    BV_TRY(model::Uuid id, uuid(value));
    *slot = id;
  }
  return out;
}

boost::asio::awaitable<Result<Response>> diff(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment,
                                              std::optional<std::string> query) {
  // An absent query counts as empty, which yields an empty DiffQuery; missing ids are refused
  // further down, after the vop segment has been parsed.
  BV_CO_TRY(DiffQuery ids, diff_query(query.value_or(std::string())));
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  // "from" is checked and loaded before "to" is even checked, so a missing "to" is reported only
  // once "from" exists.
  if (!ids.from) co_return std::unexpected(ApiError::invalid("Supply the from version ID."));
  BV_CO_TRY(model::Version from, co_await store.version(org_id, vop_id, *ids.from));
  if (!ids.to) co_return std::unexpected(ApiError::invalid("Supply the to version ID."));
  BV_CO_TRY(model::Version to, co_await store.version(org_id, vop_id, *ids.to));
  // Files are compared from the older side to the newer, and main_file reports both sides as
  // before/after, taken from "from" and "to".
  co_return reply(200, {{"files", json::Value(model::diff(from.files, to.files))},
                        {"from", from.id.str()},
                        {"main_file", {{"after", to.main_file}, {"before", from.main_file}}},
                        {"to", to.id.str()}});
}

boost::asio::awaitable<Result<Response>> history(const db::Store& store, model::Uuid org_id,
                                                 std::string vop_segment) {
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  BV_CO_TRY(auto events, co_await store.history(org_id, vop_id));
  co_return reply(200, {{"events", json::Value(events)}});
}

}  // namespace brevant_vops::web::version_routes
