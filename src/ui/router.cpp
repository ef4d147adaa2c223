/*
 * Routes each request to a handler in a fixed order. Static assets come first and need no sign-in.
 * Any /ui/ path on the control host gets the entry card. Every other path passes sign-in and the
 * organisation check. Only then is it matched against the route table, whose rows are tried in
 * order so the first match wins. The chosen row's query keys are parsed up front, and the handler
 * receives a Context built from the request, the member and the path segments.
 */
#include "ui/router.h"

#include <array>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "config/env.h"
#include "ui/assets/assets.h"
#include "ui/handlers/context.h"
#include "ui/handlers/list_routes.h"
#include "ui/handlers/log_route.h"
#include "ui/handlers/pane_routes.h"
#include "ui/handlers/runs_routes.h"
#include "ui/handlers/screen_routes.h"
#include "ui/views/shell.h"
#include "web/app_state.h"

namespace brevant_vops::ui {

namespace {

// Shared by the entry card and html_response, so every HTML reply from this router carries the
// same content type.
constexpr std::string_view kRouterHtmlType = "text/html; charset=utf-8";
// The path's remainder after this prefix is the asset name handed to assets::serve, so the
// trailing slash must stay.
constexpr std::string_view kRouterAssetPrefix = "/ui/assets/";

// One row of the route table. `pattern` holds the segments; "{}" matches any segment, empty
// included (the handler refuses what it cannot use). `method` "GET" also answers HEAD.
// `query`: the keys the router accepts in the query before the handler runs (empty: none);
// nothing when the router leaves the query alone (the form routes, and a handler that reads
// its query only once it has found the vop).
struct RouteRow {
  std::string_view method;
  std::vector<std::string_view> pattern;
  std::optional<std::vector<std::string_view>> query;
  Handler handler;
};

// Built once on first call and kept for the process. find_route walks it top to bottom, so a row
// placed earlier wins over any later row with the same method and shape.
const std::vector<RouteRow>& route_table() {
  using Keys = std::vector<std::string_view>;
  static const std::vector<RouteRow> rows = {
      {"GET", {"ui", "vops"}, Keys{}, list_routes::list},
      {"POST", {"ui", "vops"}, std::nullopt, list_routes::create},
      {"GET", {"ui", "vops", "{}"}, Keys{}, screen_routes::screen},
      {"POST", {"ui", "vops", "{}", "disable"}, std::nullopt, screen_routes::disable},
      {"POST", {"ui", "vops", "{}", "enable"}, std::nullopt, screen_routes::enable},
      {"GET", {"ui", "vops", "{}", "versions"}, Keys{"branch"}, pane_routes::versions},
      {"GET", {"ui", "vops", "{}", "versions", "{}"}, Keys{}, pane_routes::version},
      {"GET", {"ui", "vops", "{}", "diff"}, std::nullopt, pane_routes::difference},
      {"GET", {"ui", "vops", "{}", "store"}, Keys{}, pane_routes::store},
      {"GET", {"ui", "vops", "{}", "audience"}, Keys{}, pane_routes::audience},
      {"GET", {"ui", "vops", "{}", "runs"}, Keys{"cursor", "limit"}, runs_routes::runs},
      {"GET", {"ui", "vops", "{}", "runs", "{}", "log"}, Keys{}, runs_routes::run_log},
      {"GET", {"v1", "vops", "{}", "log"}, Keys{"after"}, log_route::live_log},
  };
  return rows;
}

// HEAD is folded into GET rows only. A HEAD request therefore never matches a POST row, and a row
// written as "HEAD" would match HEAD alone.
bool route_method_matches(std::string_view row, std::string_view method) {
  if (row == "GET") return method == "GET" || method == "HEAD";
  return row == method;
}

// Leading and trailing slashes are trimmed, but inner empty segments are kept: "/ui/vops/" gives
// ["ui","vops"], "/ui//vops" gives ["ui","","vops"], and "" or "/" gives a single empty segment.
std::vector<std::string> route_segments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      break;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Rows are skipped first on segment count, then on method. A path that matches a pattern under the
// wrong method returns nullptr like any unknown path, which route reports as missing rather than
// as a method error.
const RouteRow* find_route(std::string_view method, const std::vector<std::string>& segments) {
  for (const RouteRow& row : route_table()) {
    if (row.pattern.size() != segments.size() ||
        !route_method_matches(row.method, method))
      continue;
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i)
      same = row.pattern[i] == "{}" || row.pattern[i] == segments[i];
    if (same) return &row;
  }
  return nullptr;
}

}  // namespace

std::string branding_endpoint() {
  auto configured = config::env_text("AUTH_VALIDATE_URL");
  return configured ? *configured : std::string("http://127.0.0.1:3800");
}

// `method` is a reference into `request` and is read for the last time in find_route, before
// `request` is moved into the Context. `path` is copied out for the same reason. `host` and
// `org_label` are used by sign-in before they too are moved.
boost::asio::awaitable<Result<net::Response>> route(const web::AppState& state,
                                                    net::Request request, std::string host,
                                                    std::optional<std::string> org_label) {
  const std::string path(request.head.path());
  const std::string& method = request.head.method;

  // 1. Assets load on every page, signed-out receipts included: no sign-in.
  if (path.starts_with(kRouterAssetPrefix)) {
    // Anything but GET or HEAD on an asset path gets 405 here, before the table is consulted.
    if (method != "GET" && method != "HEAD")
      co_return std::unexpected(ApiError(405, "READ_ONLY_ASSET", "Assets can only be read."));
    co_return assets::serve(std::string_view(path).substr(kRouterAssetPrefix.size()));
  }

  // 2. The control host serves no organisation's pages: it points the member to their own.
  if (host == state.control_host && path.starts_with("/ui/")) {
    // Only /ui/ paths are turned into the card; other paths on the control host, such as /v1/, go
    // on to sign-in.
    net::Response card;
    card.status = 200;
    card.set_header("content-type", kRouterHtmlType);
    card.body = view::entry_card(state.auth_domain);
    co_return card;
  }

  // 3. Sign-in, then 4. the organisation the host names must be the member's.
  const bool write = method != "GET" && method != "HEAD";
  const auth::Request who{request.head.headers, host};
  auto signed_in = co_await state.auth->member(who, org_label, write);
  if (!signed_in) co_return std::unexpected(std::move(signed_in).error());
  // The check runs only when the host carries an organisation label; without one, the member's own
  // organisation stands.
  if (org_label && *org_label != signed_in->org_slug)
    co_return std::unexpected(ApiError(403, "ORG_MEMBERSHIP_REQUIRED",
                                       "You must be a member of this organisation."));

  // 5. Shared facts, 6. the row, 7. its query.
  const std::string* hx = request.head.header("hx-request");
  std::vector<std::string> segments = route_segments(path);
  const RouteRow* row = find_route(method, segments);
  // Reached both for unknown paths and for known paths asked with another method.
  if (!row) co_return std::unexpected(ApiError::missing());
  Fields query_fields;
  // Rows with no key list skip this step, and the handler gets an empty Fields and reads the raw
  // query itself.
  if (row->query) {
    auto parsed = fields(request.head.query(), *row->query, true);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    query_fields = std::move(*parsed);
  }
  Context context{
      .state = state,
      .host = std::move(host),
      .org_label = std::move(org_label),
      .request = std::move(request),
      .path = path,
      .member = std::move(*signed_in),
      .branding_endpoint = branding_endpoint(),
      .htmx = hx && *hx == "true",
      .segments = std::move(segments),
  };
  co_return co_await row->handler(context, std::move(query_fields));
}

// Wraps markup in a reply with the router's HTML content type and the given status.
net::Response html_response(int status, std::string markup) {
  net::Response response;
  response.status = status;
  response.set_header("content-type", kRouterHtmlType);
  response.body = std::move(markup);
  return response;
}

}  // namespace brevant_vops::ui
