/*
 * Handlers for the vop record routes: list, create, read, disable, enable and save files. Each
 * handler requires an author where it writes, parses the body and the path segment in its own
 * order, awaits the db::Store, and wraps what comes back in a JSON reply. create also builds the
 * vop's public address from its name, the member's organisation slug and the application domain.
 * read joins three Store reads: the vop, its current version and its triggers.
 */
#include "web/vop_routes.h"

#include <utility>

#include "auth/auth.h"
#include "db/store.h"
#include "json/strict.h"
#include "model/bodies.h"
#include "web/extract.h"
#include "web/route_reply.h"

namespace brevant_vops::web::vop_routes {

std::string address(std::string_view name, std::string_view slug, std::string_view app_domain) {
  std::string out = "https://";
  out.append(name).append(".").append(slug).append(".").append(app_domain);
  return out;
}

boost::asio::awaitable<Result<Response>> list(const db::Store& store, model::Uuid org_id) {
  BV_CO_TRY(auto vops, co_await store.list(org_id, false));
  co_return reply(200, {{"vops", json::Value(vops)}});
}

boost::asio::awaitable<Result<Response>> create(const db::Store& store, std::string app_domain,
                                                auth::Member member,
                                                std::optional<model::Author> author,
                                                Request request) {
  // The author is required before the owner is built or the body is read, so an unattributed
  // request is refused first.
  BV_CO_TRY(model::Author writer, required(std::move(author)));
  db::Owner owner = db::Owner::from(member);
  BV_CO_TRY(auto input, co_await body<model::CreateVop>(std::move(request)));
  // One Store call records the vop, its first version and its bypass token together; all three
  // come back in created.
  BV_CO_TRY(db::Created created,
            co_await store.create(std::move(owner), std::move(writer), std::move(input)));
  // The slug is the member's: creation has just recorded the organisation under it, or
  // refused with ORG_ROUTE_CHANGED.
  std::string at = address(created.vop.name, member.org_slug, app_domain);
  // The token's text appears only in this 201 reply; read and list return no token.
  co_return reply(201, {{"address", std::move(at)},
                        {"bypass_token", json::Value(created.token)},
                        {"version", json::Value(created.version)},
                        {"vop", json::Value(created.vop)}});
}

boost::asio::awaitable<Result<Response>> read(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment) {
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  BV_CO_TRY(model::Vop vop, co_await store.get(org_id, vop_id));
  // A live vop always points at a version once its creation has committed.
  if (!vop.current_version_id) co_return std::unexpected(ApiError::internal());
  // Loads the version that current_version_id names, then the triggers in a separate call; the
  // files are rendered from that version through file_set_json.
  BV_CO_TRY(model::Version version,
            co_await store.version(org_id, vop_id, *vop.current_version_id));
  BV_CO_TRY(auto triggers, co_await store.triggers(org_id, vop_id));
  co_return reply(200, {{"files", model::file_set_json(version.files)},
                        {"triggers", json::Value(triggers)},
                        {"version", json::Value(version)},
                        {"vop", json::Value(vop)}});
}

boost::asio::awaitable<Result<Response>> disable(const db::Store& store, model::Uuid org_id,
                                                 std::string vop_segment,
                                                 std::optional<model::Author> author,
                                                 Request request) {
  BV_CO_TRY(model::Author writer, required(std::move(author)));
  BV_CO_TRY(auto input, co_await body<model::DisableVop>(std::move(request)));
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  // Disabling passes the body's reason to set_disabled; enable makes the same call with
  // std::nullopt.
  BV_CO_TRY(model::Vop vop, co_await store.set_disabled(org_id, vop_id, std::move(input.reason),
                                                        std::move(writer)));
  co_return reply(200, {{"vop", json::Value(vop)}});
}

boost::asio::awaitable<Result<Response>> enable(const db::Store& store, model::Uuid org_id,
                                                std::string vop_segment,
                                                std::optional<model::Author> author,
                                                Request request) {
  BV_CO_TRY(model::Author writer, required(std::move(author)));
  // Any nonempty body is refused here, before the path segment is parsed.
  BV_CO_TRY_VOID(co_await empty_body(std::move(request)));
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  BV_CO_TRY(model::Vop vop,
            co_await store.set_disabled(org_id, vop_id, std::nullopt, std::move(writer)));
  co_return reply(200, {{"vop", json::Value(vop)}});
}

boost::asio::awaitable<Result<Response>> save(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment,
                                              std::optional<model::Author> author,
                                              Request request) {
  BV_CO_TRY(model::Author writer, required(std::move(author)));
  // Unlike disable, the path is parsed before the body, so a bad vop id wins over a faulty body.
  BV_CO_TRY(model::Uuid vop_id, uuid(vop_segment));
  BV_CO_TRY(auto input, co_await body<model::SaveFiles>(std::move(request)));
  BV_CO_TRY(model::Version version,
            co_await store.save(org_id, vop_id, std::move(writer), std::move(input)));
  co_return reply(200, {{"version", json::Value(version)}});
}

}  // namespace brevant_vops::web::vop_routes
