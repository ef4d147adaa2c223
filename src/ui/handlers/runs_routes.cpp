/*
 * Serves the Runs pane for a vop found by name: a page of runs after an optional cursor, and the
 * log of one run looked up by id.
 */
#include "ui/handlers/runs_routes.h"

#include <optional>
#include <utility>

#include "db/store.h"
#include "triggers/config.h"
#include "ui/handlers/lookup.h"
#include "ui/runs.h"
#include "ui/runs_pane.h"
#include "web/app_state.h"

namespace brevant_vops::ui::runs_routes {

boost::asio::awaitable<Result<net::Response>> runs(Context& context, Fields fields) {
  BV_CO_TRY(auto found, co_await current(context.state, context.member, context.segments[2]));
  const model::Vop& vop = found.first;
  std::string cursor;
  // Both fields are optional. An empty cursor starts from the first page, and an absent limit is
  // left to runs::limit, which also rejects a bad value.
  if (auto given = fields.find("cursor"); given != fields.end()) cursor = given->second;
  std::optional<std::string_view> limit_text;
  if (auto given = fields.find("limit"); given != fields.end()) limit_text = given->second;
  BV_CO_TRY(std::int64_t limit, runs::limit(limit_text));
  // appending is true exactly when a cursor was given; runs::response receives it along with the
  // htmx flag.
  const bool appending = !cursor.empty();
  auto config = triggers::config_of(context.request.head);
  std::optional<auth::Member> viewer = context.member;
  BV_CO_TRY(runs::Page page,
            co_await runs::read(*context.state.store, context.state.auth_domain,
                                context.member.org_id, vop.id, std::move(viewer),
                                std::move(cursor), limit, std::nullopt, *config));
  co_return runs::response(vop.name, page, context.htmx, appending);
}

boost::asio::awaitable<Result<net::Response>> run_log(Context& context, Fields) {
  BV_CO_TRY(auto found, co_await current(context.state, context.member, context.segments[2]));
  // The run id comes from the fifth segment, and the read is given the vop's id along with it, so
  // the run is sought within that vop.
  BV_CO_TRY(model::Uuid run_id, id(context.segments[4]));
  BV_CO_TRY(runs::RunLog log, co_await runs::run_log(*context.state.store, context.member.org_id,
                                                     found.first.id, run_id));
  co_return html_response(200, runs::run_log_markup(log));
}

}  // namespace brevant_vops::ui::runs_routes
