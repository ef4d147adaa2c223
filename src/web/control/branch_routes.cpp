/*
 * Routes the branch requests below a vop to the branches module's list, create, get, head, save,
 * merge and restore calls and wraps each result as a JSON reply. dispatch drops the leading "vops"
 * and {vop} segments, copies the branch name out, and picks a Route from segment count, literals
 * and method alone, before any body or database read. Changes read the body only after
 * require_author succeeds, except a restore, which parses its version id first and passes the
 * call's author on as it is.
 */
#include "web/control/branch_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "branches/bodies.h"
#include "branches/changes.h"
#include "branches/records.h"
#include "db/store.h"
#include "model/bodies.h"
#include "web/extract.h"
#include "web/control/route_reply.h"

namespace brevant_vops::branches {

namespace {

using web::OrgCall;
using web::Response;
using web::reply;

// One value per route in the header's table, plus unsupported for every other shape.
enum class Route { list, create, one, versions, save, merge, restore, unsupported };

// From the segments after {vop} ("branches" first) and the method; HEAD is GET.
Route route_of(const web::Segments& segments, std::string_view method) {
  const bool read = method == "GET" || method == "HEAD";
  // Only called in the three- and five-segment cases, where a third segment exists.
  const auto third = [&](std::string_view literal) { return segments[2] == literal; };
  switch (segments.size()) {
    case 1:
      if (read) return Route::list;
      if (method == "POST") return Route::create;
      break;
    case 2:
      // Any read with two segments is a single branch whatever its name, so GET branches/merge
      // looks up a branch called merge.
      if (read) return Route::one;
      break;
    case 3:
      if (third("versions") && read) return Route::versions;
      // A read of branches/{name}/files matches nothing and falls to unsupported.
      if (third("files") && method == "PUT") return Route::save;
      if (third("merge") && method == "POST") return Route::merge;
      break;
    case 5:
      // Five segments are branches, {name}, versions, {id}, restore; four segments always end
      // unsupported.
      if (third("versions") && segments[4] == "restore" && method == "POST") return Route::restore;
      break;
    default:
      break;
  }
  return Route::unsupported;
}

ApiError unsupported() {
  return ApiError(405, "BRANCH_OPERATION_UNSUPPORTED",
                  "This branch route or method is not supported.");
}

// Save, merge and restore all answer with this same {"version"} shape.
Response version_reply(const model::Version& version) {
  return reply(200, {{"version", json::Value(version)}});
}

boost::asio::awaitable<Result<Response>> list_branches(const db::Store& store, model::Uuid org_id,
                                                       model::Uuid vop_id) {
  BV_CO_TRY(auto listed, co_await list(store, org_id, vop_id));
  co_return reply(200, {{"branches", json::Value(listed)}});
}

// require_author fails before the body is read, so an unauthenticated create never consumes its
// body.
boost::asio::awaitable<Result<Response>> create_branch(OrgCall call, model::Uuid vop_id) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto input, co_await web::body<CreateBranch>(std::move(call.request)));
  BV_CO_TRY(Branch made, co_await create(*call.state.store, call.org_id, vop_id, author,
                                         std::move(input)));
  co_return reply(200, {{"branch", json::Value(made)}});
}

boost::asio::awaitable<Result<Response>> one_branch(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id, std::string name) {
  BV_CO_TRY(Branch branch, co_await get(store, org_id, vop_id, name));
  // The branch is read first, so an unknown name fails there before its head version is looked up.
  BV_CO_TRY(model::Version version, co_await head(store, org_id, vop_id, std::move(name)));
  co_return reply(200, {{"branch", json::Value(branch)}, {"version", json::Value(version)}});
}

boost::asio::awaitable<Result<Response>> branch_versions(const db::Store& store,
                                                         model::Uuid org_id, model::Uuid vop_id,
                                                         std::string name) {
  BV_CO_TRY(json::Value entries, co_await version_entries(store, org_id, vop_id, std::move(name)));
  co_return reply(200, {{"versions", std::move(entries)}});
}

boost::asio::awaitable<Result<Response>> save_files(OrgCall call, model::Uuid vop_id,
                                                    std::string name) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto input, co_await web::body<model::SaveFiles>(std::move(call.request)));
  BV_CO_TRY(model::Version version, co_await save(*call.state.store, call.org_id, vop_id, name,
                                                  author, std::move(input)));
  co_return version_reply(version);
}

boost::asio::awaitable<Result<Response>> restore_version(OrgCall call, model::Uuid vop_id,
                                                         std::string name, std::string id) {
  // The id first, before the caller is looked at.
  BV_CO_TRY(model::Uuid version_id, web::uuid(id));
  BV_CO_TRY(auto input, co_await web::body<model::RestoreVersion>(std::move(call.request)));
  // Unlike the other changes there is no require_author here; call.author is handed over
  // unchecked, leaving restore to decide about it.
  BV_CO_TRY(model::Version version,
            co_await restore(*call.state.store, call.org_id, vop_id, name, version_id,
                             call.author, std::move(input)));
  co_return version_reply(version);
}

boost::asio::awaitable<Result<Response>> merge_branch(OrgCall call, model::Uuid vop_id,
                                                      std::string name) {
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(auto input, co_await web::body<Merge>(std::move(call.request)));
  BV_CO_TRY(auto merged, co_await merge(*call.state.store, call.org_id, vop_id, name, author,
                                        std::move(input)));
  // A merge returns either a preview, sent as its own JSON object, or the merged version.
  if (auto* preview = std::get_if<MergePreview>(&merged))
    co_return reply(200, json::Value(*preview));
  co_return version_reply(std::get<model::Version>(merged));
}

}  // namespace

boost::asio::awaitable<Result<Response>> dispatch(OrgCall call) {
  // call.rest must hold at least "vops", {vop} and "branches".
  if (!call.vop_id || call.rest.size() < 3) co_return std::unexpected(unsupported());
  const model::Uuid vop_id = *call.vop_id;
  // segments starts at the third element of rest, which route_of treats as "branches" without
  // checking it.
  web::Segments segments(call.rest.begin() + 2, call.rest.end());
  const db::Store& store = *call.state.store;
  // Copied out before a body reader takes the request.
  std::string name = segments.size() >= 2 ? segments[1] : std::string();
  switch (route_of(segments, call.request.head.method)) {
    case Route::list:
      co_return co_await list_branches(store, call.org_id, vop_id);
    case Route::create:
      co_return co_await create_branch(std::move(call), vop_id);
    case Route::one:
      co_return co_await one_branch(store, call.org_id, vop_id, std::move(name));
    case Route::versions:
      co_return co_await branch_versions(store, call.org_id, vop_id, std::move(name));
    case Route::save:
      co_return co_await save_files(std::move(call), vop_id, std::move(name));
    case Route::merge:
      co_return co_await merge_branch(std::move(call), vop_id, std::move(name));
    case Route::restore: {
      // The version id is the fourth segment, which exists because the restore route needs five.
      std::string id = segments[3];
      co_return co_await restore_version(std::move(call), vop_id, std::move(name), std::move(id));
    }
    case Route::unsupported:
      break;
  }
  co_return std::unexpected(unsupported());
}

boost::asio::awaitable<Result<model::Version>> main_version(const web::AppState& state,
                                                            model::Uuid org_id,
                                                            model::Uuid vop_id) {
  // Always the branch literally named main.
  co_return co_await head(*state.store, org_id, vop_id, "main");
}

}  // namespace brevant_vops::branches
