/*
 * Serves colleague credentials their own table of vop routes below an org: dispatch admits only a
 * colleague of the call's org, limits one holding an approval handle to the two apply routes, maps
 * method and segments to a ColleagueRoute, and hands the route to answer. answer parses ids from
 * the segments, reads or writes through the Store and the colleague module, and returns a bare
 * JSON object; complete then adds the vop's address when the object carries a vop and picks 200,
 * 201 or 202 from its code. Unmatched shapes answer 403 UI_ACTION_UNAVAILABLE rather than 405.
 */
#include "web/control/colleague_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "colleague/checks.h"
#include "colleague/create.h"
#include "colleague/query.h"
#include "colleague/save.h"
#include "db/store.h"
#include "json/strict.h"
#include "model/trigger.h"
#include "model/version.h"
#include "web/extract.h"

namespace brevant_vops::colleague {

namespace {

// One value per matched route, plus refused for every other method and path.
enum class ColleagueRoute {
  refused,
  list,
  create,
  vop,
  create_read,
  save,
  version_list,
  diff,
  create_apply,
  proposal_read,
  version,
  restore,
  save_apply,
};

bool colleague_read(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The route of a method and the segments after {org}, in the order the table is tried.
// Nothing but the method and the segments is looked at.
ColleagueRoute colleague_route(std::string_view method, const web::Segments& s) {
  using R = ColleagueRoute;
  const bool read = colleague_read(method);
  const bool post = method == "POST";
  // Every route lives under "vops" and has at most five segments; anything else is refused without
  // looking further.
  if (s.empty() || s.size() > 5 || s[0] != "vops") return R::refused;
  switch (s.size()) {
    case 1:
      if (post) return R::create;
      if (read) return R::list;
      break;
    case 2:
      // A read of vops/{x} is always the vop route; vops/creates lands here too and then fails as
      // a vop id.
      if (read) return R::vop;
      break;
    case 3:
      // Tried first, so vops/creates/{id} reads a create proposal; a PUT to vops/creates/files
      // still reaches save, where "creates" fails as a vop id.
      if (s[1] == "creates" && read) return R::create_read;
      if (method == "PUT" && s[2] == "files") return R::save;
      if (read && s[2] == "versions") return R::version_list;
      if (read && s[2] == "diff") return R::diff;
      break;
    case 4:
      if (post && s[1] == "creates" && s[3] == "apply") return R::create_apply;
      // vops/{vop}/saves/{id} reads a save proposal and vops/{vop}/versions/{id} one stored
      // version.
      if (read && s[2] == "saves") return R::proposal_read;
      if (read && s[2] == "versions") return R::version;
      break;
    case 5:
      if (post && s[2] == "versions" && s[4] == "restore") return R::restore;
      if (post && s[2] == "saves" && s[4] == "apply") return R::save_apply;
      break;
  }
  return R::refused;
}

// An approval credential reaches the two apply routes and nothing else: it can neither read
// nor propose.
bool approval_route(std::string_view method, const web::Segments& s) {
  // Matches exactly the shapes colleague_route maps to create_apply and save_apply.
  if (method != "POST" || s.empty() || s[0] != "vops") return false;
  if (s.size() == 5) return s[2] == "saves" && s[4] == "apply";
  if (s.size() == 4) return s[1] == "creates" && s[3] == "apply";
  return false;
}

ApiError unavailable() {
  return ApiError(403, "UI_ACTION_UNAVAILABLE",
                  "This action is not available on the existing-vop colleague connection.");
}

using Reply = Result<nlohmann::json>;

boost::asio::awaitable<Reply> vop_reply(const db::Store& store, model::Uuid org,
                                        const web::Segments& s) {
  // s[1] is the vop id; a text that is no UUID fails here before any database read.
  BV_CO_TRY(model::Uuid vop_id, id(s[1]));
  BV_CO_TRY(model::Vop vop, co_await store.get(org, vop_id));
  // Creation commits a vop with its first version: a live vop without one is our fault.
  if (!vop.current_version_id) co_return std::unexpected(ApiError::internal());
  BV_CO_TRY(model::Version version, co_await store.version(org, vop_id, *vop.current_version_id));
  BV_CO_TRY(auto triggers, co_await store.triggers(org, vop_id));
  nlohmann::json files = model::file_set_json(version.files);
  // The reply holds a vop key, so complete adds its address.
  co_return nlohmann::json{{"files", std::move(files)},
                           {"triggers", triggers},
                           {"version", version},
                           {"vop", vop}};
}

boost::asio::awaitable<Reply> diff_reply(const db::Store& store, model::Uuid org,
                                         const web::Request& request, const web::Segments& s) {
  std::string_view raw = request.head.query().value_or(std::string_view());
  const std::vector<std::string_view> allowed = {"from", "to"};
  // The query is parsed with from and to as its only allowed keys.
  BV_CO_TRY(auto keys, query(raw, allowed));
  // An absent key reads as the empty text, which is no UUID.
  BV_CO_TRY(model::Uuid from, id(keys.contains("from") ? keys["from"] : std::string()));
  BV_CO_TRY(model::Uuid to, id(keys.contains("to") ? keys["to"] : std::string()));
  BV_CO_TRY(model::Uuid vop_id, id(s[1]));
  // Both versions are looked up under the same org and vop the path names.
  BV_CO_TRY(model::Version before, co_await store.version(org, vop_id, from));
  BV_CO_TRY(model::Version after, co_await store.version(org, vop_id, to));
  nlohmann::json main_file = {{"after", after.main_file}, {"before", before.main_file}};
  // The reply names both ids, the per-file diff and the request file of each side, even when that
  // file is the same.
  co_return nlohmann::json{{"files", model::diff(before.files, after.files)},
                           {"from", from.str()},
                           {"main_file", std::move(main_file)},
                           {"to", to.str()}};
}

// The route's own work: its reply object before completion.
boost::asio::awaitable<Reply> answer(ColleagueRoute route, web::OrgCall& call,
                                     const auth::Colleague& colleague) {
  using R = ColleagueRoute;
  const db::Store& store = *call.state.store;
  const model::Uuid org = call.org_id;
  // These segments still begin with "vops", so s[1] is the vop id and s[3] the second id where one
  // exists.
  const web::Segments& s = call.rest;
  switch (route) {
    case R::list: {
      BV_CO_TRY(auto vops, co_await store.list(org, false));
      co_return nlohmann::json{{"vops", vops}};
    }
    case R::vop:
      co_return co_await vop_reply(store, org, s);
    case R::version_list: {
      BV_CO_TRY(model::Uuid vop_id, id(s[1]));
      BV_CO_TRY(auto versions, co_await store.versions(org, vop_id));
      co_return nlohmann::json{{"versions", versions}};
    }
    case R::version: {
      BV_CO_TRY(model::Uuid vop_id, id(s[1]));
      BV_CO_TRY(model::Uuid version_id, id(s[3]));
      BV_CO_TRY(model::Version version, co_await store.version(org, vop_id, version_id));
      co_return nlohmann::json{{"version", version}};
    }
    case R::diff:
      co_return co_await diff_reply(store, org, call.request, s);
    case R::save:
    case R::restore: {
      // The operation id comes from the headers and is checked before the vop id or the body, so a
      // missing header fails without reading the body.
      BV_CO_TRY(model::Uuid operation_id, operation(call.request.head.headers));
      BV_CO_TRY(model::Uuid vop_id, id(s[1]));
      BV_CO_TRY(json::Value body, co_await web::body<json::Value>(std::move(call.request)));
      // Save and restore share colleague_save; only a restore passes the version id from s[3].
      std::optional<model::Uuid> restore;
      if (route == R::restore) {
        BV_CO_TRY(restore, id(s[3]));
      }
      co_return co_await colleague_save(store, colleague, vop_id, operation_id, std::move(body),
                                        restore);
    }
    case R::proposal_read: {
      BV_CO_TRY(model::Uuid vop_id, id(s[1]));
      BV_CO_TRY(model::Uuid proposal_id, id(s[3]));
      co_return co_await colleague_proposal(store, colleague, vop_id, proposal_id);
    }
    case R::save_apply: {
      // An apply must come with an empty body, and that is checked before either id.
      BV_CO_TRY_VOID(co_await web::empty_body(std::move(call.request)));
      BV_CO_TRY(model::Uuid vop_id, id(s[1]));
      BV_CO_TRY(model::Uuid proposal_id, id(s[3]));
      co_return co_await colleague_apply(store, colleague, vop_id, proposal_id);
    }
    case R::create: {
      BV_CO_TRY(model::Uuid operation_id, operation(call.request.head.headers));
      BV_CO_TRY(json::Value body, co_await web::body<json::Value>(std::move(call.request)));
      co_return co_await colleague_create(store, colleague, operation_id, std::move(body));
    }
    case R::create_read: {
      // Create proposals sit directly under vops, so their id is s[2].
      BV_CO_TRY(model::Uuid proposal_id, id(s[2]));
      co_return co_await colleague_create_proposal(store, colleague, proposal_id);
    }
    case R::create_apply: {
      BV_CO_TRY_VOID(co_await web::empty_body(std::move(call.request)));
      BV_CO_TRY(model::Uuid proposal_id, id(s[2]));
      co_return co_await colleague_create_apply(store, colleague, proposal_id);
    }
    case R::refused:
      break;
  }
  // Reached only for refused, which dispatch already turns away.
  co_return std::unexpected(unavailable());
}

// Every reply that carries a vop gets that vop's address; the status follows `code`. Runs after
// any commit, so a refusal here reports a change that is nonetheless stored.
boost::asio::awaitable<Result<web::Response>> complete(const web::AppState& state,
                                                       model::Uuid org, nlohmann::json reply) {
  auto vop = reply.find("vop");
  // A null or absent vop adds no address.
  if (vop != reply.end() && !vop->is_null()) {
    BV_CO_TRY(std::optional<std::string> slug, co_await state.store->org_slug(org));
    // An org with no slug answers missing instead of the reply.
    if (!slug) co_return std::unexpected(ApiError::missing());
    auto name = vop->find("name");
    if (!vop->is_object() || name == vop->end() || !name->is_string())
      co_return std::unexpected(ApiError::internal());
    reply["address"] =
        fmt::format("https://{}.{}.{}", name->get<std::string>(), *slug, state.app_domain);
  }
  int status = 200;
  // Any other or absent code keeps 200.
  if (auto code = reply.find("code"); code != reply.end() && code->is_string()) {
    if (*code == "CREATED") status = 201;
    if (*code == "PENDING_APPROVAL") status = 202;
  }
  co_return web::Response::json(status, json::write(reply));
}

}  // namespace

boost::asio::awaitable<Result<web::Response>> dispatch(web::OrgCall call) {
  const auto* principal = std::get_if<auth::Colleague>(&call.caller);
  if (!principal) co_return std::unexpected(ApiError::forbidden());
  // A copy of the credential is kept for the whole call.
  const auth::Colleague colleague = *principal;
  if (colleague.org_id != call.org_id) co_return std::unexpected(ApiError::forbidden());
  const std::string method = call.request.head.method;
  // An approval handle is checked before route matching, so its refusal is a plain forbidden, not
  // UI_ACTION_UNAVAILABLE.
  if (colleague.approved_handle && !approval_route(method, call.rest))
    co_return std::unexpected(ApiError::forbidden());
  const ColleagueRoute route = colleague_route(method, call.rest);
  if (route == ColleagueRoute::refused) co_return std::unexpected(unavailable());

  // Org and state are taken before answer moves the request out of call.
  const model::Uuid org = call.org_id;
  const web::AppState& state = call.state;
  BV_CO_TRY(nlohmann::json reply, co_await answer(route, call, colleague));
  co_return co_await complete(state, org, std::move(reply));
}

}  // namespace brevant_vops::colleague
