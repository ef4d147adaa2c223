/*
 * Answers the vop screen's panes as bare HTML fragments. Every handler first resolves the vop by
 * the name in the path's third segment through current(), then reads only what its pane needs,
 * scoped by the member's organisation and that vop's id. Versions, version and difference fail the
 * request on any error. Store instead renders each failure as a 200 error body, so the pane shows
 * it in place. Audience pairs the saved audience with the vop's history.
 */
#include "ui/handlers/pane_routes.h"

#include <array>
#include <utility>
#include <vector>

#include "audience/audience.h"
#include "branches/records.h"
#include "db/store.h"
#include "store/vop_store.h"
#include "ui/handlers/lookup.h"
#include "ui/views/audience_panel.h"
#include "ui/views/html.h"
#include "ui/views/store_view.h"
#include "ui/views/versions.h"
#include "web/app_state.h"

namespace brevant_vops::ui::pane_routes {

namespace {

// Reads the approval on one version's link row; rows without an approver are excluded, so an
// unapproved version yields no row and no approval line.
constexpr std::string_view kPaneApprover =
    "SELECT approver_id,approver_client FROM vop_version_links WHERE org_id=$1 AND vop_id=$2 AND "
    "version_id=$3 AND approver_id IS NOT NULL";
// Order matters: from is loaded first and becomes the first argument to the difference view.
constexpr std::array<std::string_view, 2> kPaneDiffKeys{"from", "to"};
// No row here means the vop has never used its database.
constexpr std::string_view kPaneSchemaName =
    "SELECT schema_name FROM vop_store_databases WHERE org_id=$1 AND vop_id=$2";

}  // namespace

boost::asio::awaitable<Result<net::Response>> versions(Context& context, Fields fields) {
  const db::Store& db = *context.state.store;
  const model::Uuid org_id = context.member.org_id;
  BV_CO_TRY(auto found, co_await current(context.state, context.member, context.segments[2]));
  model::Vop vop = std::move(found.first);
  std::string name = "main";
  // The branch comes from the query and defaults to "main"; an unknown branch fails in
  // branches::get, and nothing is rendered.
  if (auto given = fields.find("branch"); given != fields.end()) name = std::move(given->second);
  BV_CO_TRY(branches::Branch branch, co_await branches::get(db, org_id, vop.id, name));
  // The list marks the branch's own current version, not main's.
  vop.current_version_id = branch.current_version_id;
  BV_CO_TRY(std::vector<model::Version> saved,
            co_await branches::versions(db, org_id, vop.id, std::move(name)));
  co_return html_response(200, view::version_list(context.member, vop, saved));
}

boost::asio::awaitable<Result<net::Response>> version(Context& context, Fields) {
  const db::Store& db = *context.state.store;
  const model::Uuid org_id = context.member.org_id;
  BV_CO_TRY(auto found, co_await current(context.state, context.member, context.segments[2]));
  const model::Uuid vop_id = found.first.id;
  // The fifth segment is the version id; a name or malformed text fails with 400 before any read.
  BV_CO_TRY(model::Uuid version_id, id(context.segments[4]));
  // The read is given the vop id from the name lookup, so the version is sought only within that
  // vop.
  BV_CO_TRY(model::Version shown, co_await db.version(org_id, vop_id, version_id));
  db::Pool pool = db.pool();
  BV_CO_TRY(auto approver, co_await pool.query_opt(kPaneApprover, org_id, vop_id, version_id));
  std::string markup = view::version_detail(shown);
  if (approver) {
    BV_CO_TRY(model::Uuid approver_id, approver->try_get<model::Uuid>(0));
    BV_CO_TRY(std::string client, approver->try_get<std::string>(1));
    // The approver id is written as the UUID's text; only the client string comes from stored free
    // text, so only that part is escaped.
    markup += "<p class=\"meta\">Approved by member " + approver_id.str() + " · ";
    html::append_escaped(markup, client);
    markup += "</p>";
  }
  co_return html_response(200, std::move(markup));
}

boost::asio::awaitable<Result<net::Response>> difference(Context& context, Fields) {
  const db::Store& db = *context.state.store;
  const model::Uuid org_id = context.member.org_id;
  BV_CO_TRY(auto found, co_await current(context.state, context.member, context.segments[2]));
  const model::Uuid vop_id = found.first.id;
  // The handler's own Fields argument is not used. The query is re-read here with only from and to
  // allowed and the shell marker dropped, so a repeated or unknown key is 400.
  BV_CO_TRY(Fields query, fields(context.request.head.query(), {"from", "to"}, true));
  std::vector<model::Version> pair;
  for (const std::string_view key : kPaneDiffKeys) {
    auto given = query.find(std::string(key));
    if (given == query.end())
      co_return std::unexpected(ApiError::invalid("Choose both versions to compare."));
    // Each value must parse as an id and load for this vop; the first failure ends the request, so
    // nothing is compared unless both load.
    BV_CO_TRY(model::Uuid version_id, id(given->second));
    BV_CO_TRY(model::Version loaded, co_await db.version(org_id, vop_id, version_id));
    pair.push_back(std::move(loaded));
  }
  // pair holds exactly two versions here, from then to, because each key either loaded or returned
  // early.
  co_return html_response(200, view::difference(pair[0], pair[1]));
}

boost::asio::awaitable<Result<net::Response>> store(Context& context, Fields) {
  const model::Uuid org_id = context.member.org_id;
  BV_CO_TRY(auto found, co_await current(context.state, context.member, context.segments[2]));
  const model::Vop& vop = found.first;
  // The schema registry lives in the control-plane database, which the vop store shares.
  db::Pool pool = context.state.store->pool();
  auto schema = co_await pool.query_opt(kPaneSchemaName, org_id, vop.id);
  // A database error is shown inside the pane as a 200 fragment rather than as a failed request.
  if (!schema) {
    ApiError error = ApiError::from(std::move(schema).error());
    co_return html_response(200, view::store_error_body(error, vop.name));
  }
  // The query succeeded but found no row: the pane says the database is unused, with no schema and
  // no tables.
  if (!*schema)
    co_return html_response(200, view::store_body(std::nullopt, {}, 0,
                                                  "This vop has not used its database yet.",
                                                  std::nullopt, vop.name));
  auto schema_name = (*schema)->try_get<std::string>(0);
  if (!schema_name) {
    ApiError error = ApiError::from(std::move(schema_name).error());
    co_return html_response(200, view::store_error_body(error, vop.name));
  }
  // A service built without a vop store answers as the control API's database routes do.
  if (!context.state.vops)
    co_return html_response(
        200, view::store_error_body(
                 ApiError(503, "DB_NOT_CONFIGURED", "Configure the service database URL."),
                 vop.name));
  // Tables come from the vop store, not the control-plane pool; its error is rendered in place
  // like the others.
  auto listing = co_await context.state.vops->tables(org_id, vop.id);
  if (!listing) co_return html_response(200, view::store_error_body(listing.error(), vop.name));
  // store_tables splits the listing into the tables shown and a count of those left out, and both
  // go to the body.
  view::StoreTables tables = view::store_tables(listing->rows);
  co_return html_response(200, view::store_body(*schema_name, tables.shown, tables.left_out,
                                                std::nullopt, std::nullopt, vop.name));
}

boost::asio::awaitable<Result<net::Response>> audience(Context& context, Fields) {
  const model::Uuid org_id = context.member.org_id;
  BV_CO_TRY(auto found, co_await current(context.state, context.member, context.segments[2]));
  const model::Uuid vop_id = found.first.id;
  // The audience and history are read fresh on each request; a failure of either fails the
  // fragment.
  BV_CO_TRY(audience::Audience saved, co_await audience::read(context.state.store->pool(), org_id, vop_id));
  BV_CO_TRY(std::vector<model::HistoryEvent> history,
            co_await context.state.store->history(org_id, vop_id));
  co_return html_response(200, view::audience_panel(context.member, saved, history));
}

}  // namespace brevant_vops::ui::pane_routes
