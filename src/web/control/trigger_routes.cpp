// The dispatcher of a vop's trigger and receipt routes, and the trigger routes themselves. Each
// write route keeps its refusal order: body first, then the id, then the author; the attach
// asks for the author before it reads anything.
#include "web/control/trigger_routes.h"

#include <string>
#include <utility>

#include "db/store.h"
#include "model/mail.h"
#include "triggers/config.h"
#include "triggers/http/request.h"
#include "triggers/schedule/attach.h"
#include "web/extract.h"
#include "web/control/route_reply.h"

namespace brevant_vops::triggers::http {

namespace {

// Deleted vops count: their receipts stay readable.
constexpr std::string_view VOP_EXISTS =
    "SELECT EXISTS(SELECT 1 FROM vops WHERE org_id=$1 AND id=$2)";

// The single refusal both dispatchers give for a path shape or method they do not route.
ApiError not_supported() {
  return ApiError(405, "OPERATION_NOT_SUPPORTED", "This trigger route or method is not supported.");
}

// HEAD is routed exactly like GET.
bool is_read(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The segments after {vop}.
std::size_t route_size(const web::OrgCall& call) { return call.rest.size() - 2; }
// The path after {org} begins with "vops" and the vop id, so index 0 is the first segment after
// {vop}; for ".../triggers/{id}/pause", route_size is 3 and segments 0, 1 and 2 are "triggers",
// the id and "pause".
const std::string& segment(const web::OrgCall& call, std::size_t index) {
  return call.rest[2 + index];
}

// Writes load the vop through store.get, while reads only ask whether a row exists, so a deleted
// vop's receipts and triggers can still be read.
boost::asio::awaitable<Result<void>> check_vop(const web::OrgCall& call) {
  const db::Store& store = *call.state.store;
  if (!is_read(call.request.head.method)) {
    BV_CO_TRY_VOID(co_await store.get(call.org_id, *call.vop_id));
    co_return ok();
  }
  auto pool = store.pool();
  BV_CO_TRY(auto row, co_await pool.query_one(VOP_EXISTS, call.org_id, *call.vop_id));
  // Column 0 holds the EXISTS result; false answers 404 before any route is chosen.
  BV_CO_TRY(bool exists, row.try_get<bool>(std::size_t{0}));
  if (!exists) co_return std::unexpected(ApiError::missing());
  co_return ok();
}

// Returns the triggers together with the limits that attach enforces and the vop's inbox address,
// built from the vop name and the organisation slug.
boost::asio::awaitable<Result<web::Response>> list(const Engine& engine, web::OrgCall call) {
  const db::Store& store = *call.state.store;
  BV_CO_TRY(model::Vop vop, co_await store.get(call.org_id, *call.vop_id));
  BV_CO_TRY(std::optional<std::string> slug, co_await store.org_slug(call.org_id));
  // Without a slug there is no mail address to show, so the listing is refused as missing.
  if (!slug) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(auto triggers, co_await store.triggers(call.org_id, *call.vop_id));
  const Config& config = engine.config();
  const json::Value limits = {{"inbox_bytes", inbox_body_bound},
                              {"minimum_interval_seconds", config.schedule_min_seconds},
                              {"schedules_per_vop", config.schedules_per_vop}};
  std::string address = model::inbox_address(vop.name, *slug);
  co_return web::reply(200, {{"limits", limits},
                             {"mail_address", std::move(address)},
                             {"triggers", json::Value(triggers)}});
}

boost::asio::awaitable<Result<web::Response>> attach(const Engine& engine, web::OrgCall call) {
  // The author is required before the body is read, so a caller who cannot author is refused even
  // when the body is bad.
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(std::string bytes, co_await web::detail::json_bytes(std::move(call.request)));
  // The body is read as raw JSON bytes and parsed as a schedule or inbox attach; a body that does
  // not fit becomes a JSON mismatch error.
  auto body = schedule::Attach::parse(bytes);
  if (!body) co_return std::unexpected(web::detail::json_mismatch());
  BV_CO_TRY(model::Trigger trigger,
            co_await engine.attach(std::move(author), call.org_id, *call.vop_id, std::move(*body)));
  co_return web::reply(201, {{"trigger", json::Value(trigger)}});
}

boost::asio::awaitable<Result<web::Response>> change_request_trigger(web::OrgCall call) {
  // Copied out of the path first; the body is checked before the id, so a bad body is reported
  // even when the id is also malformed.
  const std::string id_text = segment(call, 1);
  BV_CO_TRY(model::ChangeTrigger body,
            co_await web::body<model::ChangeTrigger>(std::move(call.request)));
  BV_CO_TRY(model::Uuid trigger_id, id(id_text));
  BV_CO_TRY(model::Author author, call.require_author());
  BV_CO_TRY(model::Trigger trigger,
            co_await call.state.store->change_trigger(call.org_id, *call.vop_id, trigger_id,
                                                      std::move(body), std::move(author)));
  co_return web::reply(200, {{"trigger", json::Value(trigger)}});
}

// pause, resume, remove and run now: no body, then the id, then the author.
boost::asio::awaitable<Result<std::pair<model::Uuid, model::Author>>> bodiless_write(
    web::OrgCall& call) {
  const std::string id_text = segment(call, 1);
  BV_CO_TRY_VOID(co_await web::empty_body(std::move(call.request)));
  BV_CO_TRY(model::Uuid trigger_id, id(id_text));
  BV_CO_TRY(model::Author author, call.require_author());
  co_return std::make_pair(trigger_id, std::move(author));
}

boost::asio::awaitable<Result<web::Response>> change(const Engine& engine, web::OrgCall call,
                                                     std::string operation) {
  BV_CO_TRY(auto target, co_await bodiless_write(call));
  // The engine's ordered JSON is written as it is, so its member order is preserved in the reply.
  BV_CO_TRY(nlohmann::ordered_json reply,
            co_await engine.change(call.org_id, *call.vop_id, target.first, std::move(operation),
                                   std::move(target.second)));
  co_return web::Response::json(200, json::write(reply));
}

boost::asio::awaitable<Result<web::Response>> run_now(const Engine& engine, web::OrgCall call) {
  BV_CO_TRY(auto target, co_await bodiless_write(call));
  BV_CO_TRY(Run finished, co_await engine.run_now(call.org_id, *call.vop_id, target.first,
                                                  std::move(target.second)));
  co_return web::reply(200, {{"run", json::Value(finished)}});
}

boost::asio::awaitable<Result<web::Response>> triggers_route(const Engine& engine,
                                                             web::OrgCall call) {
  const std::string method = call.request.head.method;
  const std::size_t size = route_size(call);
  // One segment is "triggers" itself: read to list, or POST to attach.
  if (size == 1) {
    if (is_read(method)) co_return co_await list(engine, std::move(call));
    if (method == "POST") co_return co_await attach(engine, std::move(call));
  } else if (size == 2) {
    if (method == "PUT") co_return co_await change_request_trigger(std::move(call));
    if (method == "DELETE") {
      // DELETE reaches the engine as the "remove" operation, alongside "pause" and "resume".
      std::string word = "remove";
      co_return co_await change(engine, std::move(call), std::move(word));
    }
  } else if (size == 3 && method == "POST") {
    const std::string word = segment(call, 2);
    if (word == "pause" || word == "resume")
      co_return co_await change(engine, std::move(call), word);
    if (word == "run-now") co_return co_await run_now(engine, std::move(call));
  }
  co_return std::unexpected(not_supported());
}

boost::asio::awaitable<Result<web::Response>> trigger_runs_route(const Engine& engine,
                                                                 web::OrgCall call) {
  const std::string method = call.request.head.method;
  const std::size_t size = route_size(call);
  // This dispatcher does not look at segment 0 again: any path whose first segment is not
  // "triggers" is routed here by size and method alone.
  if (size == 1 && is_read(method)) co_return co_await member_detail::page(engine, std::move(call));
  if (size == 2 && is_read(method))
    co_return co_await member_detail::receipt(engine, std::move(call));
  if (size == 3 && method == "POST" && segment(call, 2) == "acknowledge")
    co_return co_await member_detail::acknowledge(engine, std::move(call));
  co_return std::unexpected(not_supported());
}

}  // namespace

boost::asio::awaitable<Result<web::Response>> member(web::OrgCall call) {
  // The vop check runs before any dispatch, so an unknown vop answers 404 even on a path or method
  // that would otherwise be 405.
  const Engine built = engine(call.state, call.request.head);
  BV_CO_TRY_VOID(co_await check_vop(call));
  if (route_size(call) >= 1 && segment(call, 0) == "triggers")
    co_return co_await triggers_route(built, std::move(call));
  co_return co_await trigger_runs_route(built, std::move(call));
}

}  // namespace brevant_vops::triggers::http
