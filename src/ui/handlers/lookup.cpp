/*
 * Resolves a vop by its exact name within the member's organisation. One SQL query turns the name
 * into an id, the store loads the vop by that id, and the store then loads the version that the
 * vop marks as current. Also holds the starter source given to every vop the workspace creates.
 */
#include "ui/handlers/lookup.h"

#include "auth/auth.h"
#include "db/store.h"
#include "web/app_state.h"

namespace brevant_vops::ui {

namespace {

// Matched on org_id as well as on name, so the same name in another organisation never resolves.
constexpr std::string_view kLookupByName = "SELECT id FROM vops WHERE org_id=$1 AND name=$2";

}  // namespace

boost::asio::awaitable<Result<std::pair<model::Vop, model::Version>>> current(
    const web::AppState& state, const auth::Member& member, std::string segment) {
  const db::Store& store = *state.store;
  db::Pool pool = store.pool();
  BV_CO_TRY(auto row, co_await pool.query_opt(kLookupByName, member.org_id, segment));
  // No matching row gives 404 before the store is asked for the vop.
  if (!row) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(model::Uuid vop_id, row->try_get<model::Uuid>(0));
  // The vop itself comes from the store by the id just found, so any error the store returns for
  // it ends the lookup.
  BV_CO_TRY(model::Vop vop, co_await store.get(member.org_id, vop_id));
  // A vop found without a current version is treated as a broken record: 500, not 404.
  if (!vop.current_version_id) co_return std::unexpected(ApiError::internal());
  BV_CO_TRY(model::Version version,
            co_await store.version(member.org_id, vop_id, *vop.current_version_id));
  co_return std::pair{std::move(vop), std::move(version)};
}

// TypeScript source whose inner quotes are escaped twice: once for this C++ literal and once for
// the string literal inside the generated code.
std::string hello_source() {
  return "export default function handler(_request: Request): Response {\n"
         "  return new Response(\n"
         "    \"<!doctype html><html lang=\\\"en\\\"><meta charset=\\\"utf-8\\\"><meta "
         "name=\\\"viewport\\\" content=\\\"width=device-width, initial-scale=1\\\"><title>Hello"
         "</title><body><h1>Hello</h1><p>Your vop is running.</p></body></html>\",\n"
         "    { headers: { \"content-type\": \"text/html; charset=utf-8\" } },\n"
         "  );\n"
         "}\n";
}

}  // namespace brevant_vops::ui
