/*
 * Serves a vop's secrets, secret groups and export manifest through one SecretStore, which
 * secret_store takes from the vop store or replaces with an empty default. The writing handlers
 * check the body first, then require an author, then pass the db store, author, org and vop to the
 * secret store. attach and detach share `attachment` and differ only in a flag. The listing joins
 * a refresh-pending flag, read with SQL on the secret store's pool, to the secret names.
 * names_only reduces those same names to their texts.
 */
#include "web/control/vop_resource_secrets.h"

#include <optional>
#include <string>
#include <utility>

#include "db/store.h"
#include "json/strict.h"
#include "secrets/names.h"
#include "secrets/secret_store.h"
#include "store/vop_store.h"
#include "web/extract.h"

namespace brevant_vops::web {

namespace {

// The COALESCE yields false when the vop has no vop_secret_refresh row, so the query always
// returns exactly one row.
constexpr std::string_view REFRESH_PENDING =
    "SELECT COALESCE((SELECT pending FROM vop_secret_refresh WHERE org_id=$1 AND vop_id=$2),"
    "false)";

Response answer(const json::Value& object) { return Response::json(200, json::write(object)); }

Result<model::Author> require_author(const ResourceCall& call) {
  if (!call.author) return std::unexpected(ApiError::unauthenticated());
  return *call.author;
}

// Checks run in order: an empty body, then a UUID group segment, then an author. A malformed group
// id is therefore refused before authentication.
boost::asio::awaitable<Result<Response>> attachment(ResourceCall call, bool attach) {
  const std::string segment = call.rest.at(1);
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  BV_CO_TRY(model::Uuid group_id, uuid(segment));
  BV_CO_TRY(model::Author author, require_author(call));
  BV_CO_TRY_VOID(co_await secret_store(call.state).attach(*call.state.store, std::move(author),
                                                          call.org_id, call.vop_id, group_id,
                                                          attach));
  // The reply key names the action: attach=false gives {"detached": true}.
  co_return answer(json::Value{{attach ? "attached" : "detached", true}});
}

}  // namespace

const secrets::SecretStore& secret_store(const AppState& state) {
  // Without one every operation answers as a service without a key or a database would.
  static const secrets::SecretStore none{};
  // The reference points either into the vop store held by state or at the static default, so it
  // lives as long as that source does.
  return state.vops ? state.vops->secrets() : none;
}

}  // namespace brevant_vops::web

namespace brevant_vops::web::vop_secrets {

boost::asio::awaitable<Result<Response>> list(ResourceCall call) {
  const secrets::SecretStore& secrets = secret_store(call.state);
  // A copy of the secret store's pool, so the refresh flag is read from the same database as the
  // names.
  db::Pool pool = secrets.pool;
  BV_CO_TRY(db::Row mark, co_await pool.query_one(REFRESH_PENDING, call.org_id, call.vop_id));
  // A first column that is not boolean becomes an error rather than a default.
  BV_CO_TRY(bool pending, mark.try_get<bool>(0));
  BV_CO_TRY(auto names, co_await secrets.names(call.org_id, call.vop_id));
  co_return answer(json::Value{{"refresh_pending", pending}, {"secrets", json::Value(names)}});
}

boost::asio::awaitable<Result<Response>> set(ResourceCall call) {
  const std::string name = call.rest.at(1);
  BV_CO_TRY(secrets::SetSecret input, co_await body<secrets::SetSecret>(std::move(call.request)));
  BV_CO_TRY(model::Author author, require_author(call));
  // A present value makes `change` set the secret. remove passes an empty optional to the same
  // call to delete it.
  std::optional<std::string> value(std::move(input.value));
  BV_CO_TRY_VOID(co_await secret_store(call.state).change(
      *call.state.store, std::move(author), call.org_id, call.vop_id, name, std::move(value)));
  // refresh_pending is always reported false here; it is not read back from the table.
  co_return answer(json::Value{{"name", name}, {"refresh_pending", false}, {"set", true}});
}

boost::asio::awaitable<Result<Response>> remove(ResourceCall call) {
  const std::string name = call.rest.at(1);
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  BV_CO_TRY(model::Author author, require_author(call));
  std::optional<std::string> none;
  BV_CO_TRY_VOID(co_await secret_store(call.state).change(
      *call.state.store, std::move(author), call.org_id, call.vop_id, name, std::move(none)));
  co_return answer(json::Value{{"deleted", true}, {"name", name}, {"refresh_pending", false}});
}

boost::asio::awaitable<Result<Response>> groups(ResourceCall call) {
  // `groups` takes an optional vop id, and here it is always this vop.
  std::optional<model::Uuid> vop_id = call.vop_id;
  BV_CO_TRY(auto attached, co_await secret_store(call.state).groups(call.org_id, vop_id));
  co_return answer(json::Value{{"groups", json::Value(attached)}});
}

boost::asio::awaitable<Result<Response>> attach(ResourceCall call) {
  co_return co_await attachment(std::move(call), true);
}

boost::asio::awaitable<Result<Response>> detach(ResourceCall call) {
  co_return co_await attachment(std::move(call), false);
}

boost::asio::awaitable<Result<std::vector<std::string>>> names_only(const AppState& state,
                                                                  model::Uuid org_id,
                                                                  model::Uuid vop_id) {
  BV_CO_TRY(auto names, co_await secret_store(state).names(org_id, vop_id));
  std::vector<std::string> out;
  out.reserve(names.size());
  // Names are moved out of the listing, which is not used afterwards.
  for (secrets::SecretName& name : names) out.push_back(std::move(name.name));
  co_return out;
}

boost::asio::awaitable<Result<Response>> manifest(ResourceCall call) {
  const db::Store& store = *call.state.store;
  // The vop, its versions and its names are read in turn, and the first failure becomes the reply.
  BV_CO_TRY(model::Vop vop, co_await store.get(call.org_id, call.vop_id));
  BV_CO_TRY(auto versions, co_await store.versions(call.org_id, call.vop_id));
  BV_CO_TRY(auto names, co_await secret_store(call.state).names(call.org_id, call.vop_id));
  // The export locations always use the /v1/vops/{id} form with this id's text, whichever path the
  // request came through.
  const std::string id = call.vop_id.str();
  co_return answer(json::Value{
      {"format", "vop-manifest-v1"},
      {"secret_names", json::Value(names)},
      {"store",
       {{"files", "/v1/vops/" + id + "/store/files/export"}, {"sql", "/v1/vops/" + id + "/db/export"}}},
      {"versions", json::Value(versions)},
      {"vop", json::Value(vop)}});
}

}  // namespace brevant_vops::web::vop_secrets
