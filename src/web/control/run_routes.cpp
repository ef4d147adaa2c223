/*
 * Serves four read-only routes for one organisation. The runs page checks its query against three
 * allowed keys, parses "limit" and "failed_since" through ui::runs, and reads one page from the
 * store with the caller's member, if any. Usage, runtime and logs each make a single store call
 * and wrap the result in a JSON reply. Each BV_CO_TRY step hands its error back as the handler's
 * result.
 */
#include "web/control/run_routes.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "colleague/query.h"
#include "db/store.h"
#include "triggers/config.h"
#include "ui/runs.h"
#include "web/control/route_reply.h"

namespace brevant_vops::web::run_routes {

namespace {

// Measured, never enforced: usage refuses nothing.
constexpr std::string_view usage_note =
    "These are measured totals for the last 30 days, not a ceiling: nothing is refused when they "
    "grow. Runtime is measured wall clock, not CPU.";
// The window passed to the store's usage query; it must agree with the "30 days" stated in
// usage_note.
constexpr std::int32_t usage_days = 30;

// Returns a view into the map's own string, so it is valid only while the query map lives; an
// absent key gives nullopt, while a present but empty value gives an empty view.
std::optional<std::string_view> value_of(const std::map<std::string, std::string>& query,
                                         const std::string& key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

}  // namespace

boost::asio::awaitable<Result<Response>> runs(OrgCall call) {
  const std::vector<std::string_view> allowed = {"cursor", "limit", "failed_since"};
  // A request with no query string is parsed as an empty one, and the allowed list is passed along
  // with it.
  BV_CO_TRY(auto query,
            colleague::query(call.request.head.query().value_or(std::string_view()), allowed));
  BV_CO_TRY(auto limit, ui::runs::limit(value_of(query, "limit")));
  BV_CO_TRY(auto since, ui::runs::failed_since(value_of(query, "failed_since")));
  // When the call carries no config, one is derived from the request head; it is dereferenced
  // below, so either source must yield one.
  auto config = call.config ? call.config : triggers::config_of(call.request.head);
  std::optional<auth::Member> member;
  // Copied out of the call's pointer so it can be moved into the read; it stays empty when the
  // caller is not a member.
  if (const auto* m = call.member()) member = *m;
  // An empty cursor is the first page, as an absent one is.
  std::string cursor(value_of(query, "cursor").value_or(std::string_view()));
  BV_CO_TRY(auto page, co_await ui::runs::read(*call.state.store, call.state.auth_domain,
                                               call.org_id, *call.vop_id, std::move(member),
                                               std::move(cursor), limit, since, *config));
  co_return Response::json(200, ui::runs::to_json(page));
}

boost::asio::awaitable<Result<Response>> usage(OrgCall call) {
  BV_CO_TRY(auto rows, co_await call.state.store->usage(call.org_id, usage_days));
  // "enforced" is always false here, matching the note that usage refuses nothing.
  co_return reply(200, {{"enforced", false}, {"note", usage_note}, {"usage", std::move(rows)}});
}

boost::asio::awaitable<Result<Response>> runtime(OrgCall call) {
  BV_CO_TRY(auto status, co_await call.state.store->runtime_status(call.org_id));
  co_return reply(200, {{"runtime", json::Value(status)}});
}

boost::asio::awaitable<Result<Response>> logs(OrgCall call) {
  BV_CO_TRY(auto lines, co_await call.state.store->logs(call.org_id, *call.vop_id));
  co_return reply(200, {{"logs", std::move(lines)}});
}

}  // namespace brevant_vops::web::run_routes
