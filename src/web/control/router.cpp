/*
 * Chooses the one handler of a control API request by trying rules in a fixed order: the inbox, a
 * colleague's log read, the read-only source address, the workspace, the public routes, per-vop
 * resources and then organisation routes, where the first rule that matches answers. Per-vop
 * requests go either the store-credential way or through a member of the vop's organisation.
 * Organisation requests settle a service capability first, then a principal. A principal goes to
 * the audience handoff, to colleague refusals or the colleague handoff, or, as a member, through
 * the OrgRoute table with its placeholders bound. path_segments, method_matches and
 * pattern_matches do the matching the rules share.
 */
#include "web/control/router.h"

#include <utility>

#include "auth/colleague_bearer.h"
#include "auth/refusals.h"
#include "db/store.h"
#include "triggers/config.h"
#include "web/extract.h"
#include "web/control/public_routes.h"

namespace brevant_vops::web {

namespace {

// HEAD counts as a read everywhere in the router, so it needs no author and matches "GET" rows.
bool is_read(std::string_view method) { return method == "GET" || method == "HEAD"; }

auth::Request auth_request(const Head& head, const std::string& host) {
  return auth::Request{head.headers, host};
}

ApiError not_supported() {
  return ApiError(405, "OPERATION_NOT_SUPPORTED",
                  "This route or method is not supported. See the ITEM-2 API in README.md.");
}

ApiError colleague_unavailable(std::string_view code) {
  return ApiError(501, code,
                  "This action awaits the colleague owner/approval adapter recorded in D26 and "
                  "ITEM-11. No member identity was substituted.");
}

// An empty entry in shape matches any one segment, so {"vops", "", "runs"} matches ["vops", V,
// "runs"]; the lengths must be equal.
bool segments_are(const Segments& segments, std::initializer_list<std::string_view> shape) {
  if (segments.size() != shape.size()) return false;
  std::size_t i = 0;
  for (std::string_view want : shape) {
    if (!want.empty() && segments[i] != want) return false;
    ++i;
  }
  return true;
}

// The {vop} and {id} of a taken row, parsed in path order.
Result<void> bind_placeholders(std::string_view pattern, const Segments& rest, OrgCall& call) {
  // Walks pattern pieces and path segments in step until either runs out; only {vop} and {id} are
  // parsed, and a failed parse returns its error at once. For "vops/{vop}/triggers/{id}" and
  // ["vops", A, "triggers", B], vop_id becomes A and id becomes B.
  std::size_t i = 0;
  while (!pattern.empty() && i < rest.size()) {
    auto slash = pattern.find('/');
    std::string_view piece = pattern.substr(0, slash);
    if (piece == "{vop}") {
      BV_TRY(call.vop_id, uuid(rest[i]));
    } else if (piece == "{id}") {
      BV_TRY(call.id, uuid(rest[i]));
    }
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
    ++i;
  }
  return ok();
}

// /v1/vops/{vop}/{rest…}: the vop's own store credential, or a member of the vop's
// organisation.
boost::asio::awaitable<Result<Response>> per_vop(const Routes& routes, const AppState& state,
                                                 Request request, const Segments& segments,
                                                 std::string host,
                                                 std::optional<std::string> host_org) {
  // segments is ["v1", "vops", V, ...]; route guarantees at least three, so index 2 is the vop id
  // and rest is what follows it.
  BV_CO_TRY(model::Uuid vop_id, uuid(segments[2]));
  Segments rest(segments.begin() + 3, segments.end());
  const bool write = !is_read(request.head.method);

  const std::string* authorization = request.head.header("authorization");
  constexpr std::string_view bearer = "Bearer ";
  // Only a header of visible ASCII that reads "Bearer " plus the store prefix takes the credential
  // path; any other authorization falls through to member authentication below.
  if (authorization && auth::visible_ascii(*authorization) && authorization->starts_with(bearer) &&
      std::string_view(*authorization).substr(bearer.size()).starts_with(STORE_CREDENTIAL_PREFIX)) {
    const ApiError out_of_scope(
        403, "STORE_SCOPE_REQUIRED",
        "A vop credential only permits database and file operations for its own vop.");
    // A credential request needs exactly one authorization header and a first segment of "store"
    // or "db"; anything else is 403 STORE_SCOPE_REQUIRED rather than a member check.
    if (request.head.header_count("authorization") != 1 || rest.empty() ||
        (rest.front() != "store" && rest.front() != "db"))
      co_return std::unexpected(out_of_scope);
    if (!routes.handoffs.store_credential) co_return std::unexpected(ApiError::missing());
    std::string credential = authorization->substr(bearer.size());
    BV_CO_TRY(model::Uuid org_id,
              co_await routes.handoffs.store_credential(state, std::move(credential), vop_id));
    // The organisation comes from the credential, not from a member, and the call carries no
    // author.
    ResourceCall call{state, std::move(request), std::move(rest), org_id, vop_id, std::nullopt};
    co_return co_await routes.handoffs.vop_resource(std::move(call));
  }

  // Auth::member receives the host and the host's organisation and answers for them; no
  // organisation-host guard of the router's own applies here.
  const auth::Request who = auth_request(request.head, host);
  BV_CO_TRY(auth::Member member, co_await state.auth->member(who, host_org, write));
  std::optional<model::Author> author;
  if (write) {
    BV_CO_TRY(author, member.author(who));
  }
  // The result is discarded: the vop must exist in the member's organisation, or that error
  // answers before the resource handler runs.
  BV_CO_TRY_VOID(co_await state.store->get(member.org_id, vop_id));
  ResourceCall call{state, std::move(request), std::move(rest), member.org_id, vop_id,
                    std::move(author)};
  co_return co_await routes.handoffs.vop_resource(std::move(call));
}

// The table rows of a member (or, for the runs list, of a service capability).
boost::asio::awaitable<Result<Response>> org_table(const Routes& routes, OrgCall call) {
  const std::string method = call.request.head.method;
  // Rows are tried in table order and a row with no handler is skipped; the first match has its
  // placeholders bound, and a bad UUID there stops the request.
  for (const OrgRoute& row : routes.org) {
    if (!row.handler || !method_matches(row.method, method) ||
        !pattern_matches(row.pattern, call.rest))
      continue;
    BV_CO_TRY_VOID(bind_placeholders(row.pattern, call.rest, call));
    co_return co_await row.handler(std::move(call));
  }
  // Unmatched paths under "vops" or "recovery" answer 405; anything else gets the missing error.
  if (!call.rest.empty() && (call.rest.front() == "vops" || call.rest.front() == "recovery"))
    co_return std::unexpected(not_supported());
  co_return std::unexpected(ApiError::missing());
}

// /v1/orgs/{org}/{rest…}
boost::asio::awaitable<Result<Response>> org_routes(const Routes& routes, const AppState& state,
                                                    Request request, const Segments& segments,
                                                    std::string host,
                                                    std::optional<std::string> host_org) {
  BV_CO_TRY(model::Uuid org_id, uuid(segments[2]));
  Segments rest(segments.begin() + 3, segments.end());
  const bool read = is_read(request.head.method);
  const auth::Request who = auth_request(request.head, host);
  auto config = triggers::config_of(request.head);

  // The recorded slug feeds the host-mismatch checks and, for principals, the hint when no
  // organisation host is present.
  BV_CO_TRY(std::optional<std::string> slug, co_await state.store->org_slug(org_id));

  BV_CO_TRY(std::optional<auth::ServiceCap> service, co_await state.auth->service(who));
  // A service capability is settled before any principal: it must belong to {org} and pass the
  // host check, and it reaches only GET or HEAD of vops/{vop}/runs; everything else is
  // service_out_of_scope.
  if (service) {
    if (service->org_id != org_id || org_host_mismatch(host_org, slug))
      co_return std::unexpected(ApiError::forbidden());
    if (read && segments_are(rest, {"vops", "", "runs"})) {
      BV_CO_TRY(model::Uuid vop_id, uuid(rest[1]));
      OrgCall call{state,  std::move(request), std::move(host), std::move(host_org),
                   org_id, std::move(*service), std::nullopt,    std::move(rest),
                   vop_id, {},                  std::move(config)};
      // The row that answers a member's read of the runs list answers the capability too.
      for (const OrgRoute& row : routes.org) {
        if (!row.handler || !method_matches(row.method, call.request.head.method) ||
            !pattern_matches(row.pattern, call.rest))
          continue;
        BV_CO_TRY_VOID(bind_placeholders(row.pattern, call.rest, call));
        co_return co_await row.handler(std::move(call));
      }
    }
    co_return std::unexpected(auth::service_out_of_scope());
  }

  // The organisation host's label wins over the recorded slug as the hint; on the control host the
  // slug is used.
  std::optional<std::string> hint = host_org ? host_org : slug;
  BV_CO_TRY(auth::Principal principal, co_await state.auth->principal(who, std::move(hint), !read));

  // The audience handoff comes before the colleague refusals, so colleagues and members both reach
  // it, each held to the organisation-host check.
  if (routes.handoffs.audience && segments_are(rest, {"vops", "", "audience"})) {
    if (org_host_mismatch(host_org, slug)) co_return std::unexpected(ApiError::forbidden());
    BV_CO_TRY(model::Uuid vop_id, uuid(rest[1]));
    OrgCaller caller = std::visit([](auto& p) -> OrgCaller { return std::move(p); }, principal);
    OrgCall call{state,  std::move(request), std::move(host), std::move(host_org),
                 org_id, std::move(caller),  std::nullopt,    std::move(rest),
                 vop_id, {},                 std::move(config)};
    co_return co_await routes.handoffs.audience(std::move(call));
  }

  // Colleagues are refused 501 for remix creation and for branch, remix and change-request actions
  // before the host check, so those answers do not depend on the host.
  if (auto* colleague = std::get_if<auth::Colleague>(&principal)) {
    if (segments_are(rest, {"remixes"}))
      co_return std::unexpected(colleague_unavailable("COLLEAGUE_CREATION_UNSETTLED"));
    // rest[2] is the segment after the vop id, as "change-requests" in ["vops", V,
    // "change-requests"].
    if (rest.size() >= 3 && rest[0] == "vops" &&
        (rest[2] == "remix" || rest[2] == "branches" || rest[2] == "change-requests" ||
         rest[2] == "source-visibility"))
      co_return std::unexpected(colleague_unavailable("COLLEAGUE_BRANCH_ACTION_UNAVAILABLE"));
    if (org_host_mismatch(host_org, slug)) co_return std::unexpected(ApiError::forbidden());
    if (!routes.handoffs.colleague) co_return std::unexpected(ApiError::missing());
    OrgCall call{state,  std::move(request),   std::move(host), std::move(host_org),
                 org_id, std::move(*colleague), std::nullopt,   std::move(rest),
                 {},     {},                   std::move(config)};
    co_return co_await routes.handoffs.colleague(std::move(call));
  }

  auto& member = std::get<auth::Member>(principal);
  // The host's organisation went to Auth::principal as the hint; members are not held to the
  // organisation-host guard here.
  if (member.org_id != org_id) co_return std::unexpected(ApiError::forbidden());
  std::optional<model::Author> author;
  if (!read) {
    BV_CO_TRY(author, member.author(who));
  }
  OrgCall call{state,  std::move(request), std::move(host), std::move(host_org),
               org_id, std::move(member),  std::move(author), std::move(rest),
               {},     {},                 std::move(config)};
  co_return co_await org_table(routes, std::move(call));
}

}  // namespace

// "/v1/orgs//x/" trims to "v1/orgs//x" and splits to ["v1", "orgs", "", "x"]; an empty or
// all-slash path gives one empty segment, never an empty list.
Segments path_segments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  Segments out;
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool method_matches(std::string_view spec, std::string_view method) {
  // Negation recurses, so "!GET" is every method but GET and HEAD.
  if (spec.starts_with('!')) return !method_matches(spec.substr(1), method);
  if (spec == "*") return true;
  if (spec == "GET") return is_read(method);
  return spec == method;
}

bool pattern_matches(std::string_view pattern, const Segments& rest) {
  std::size_t i = 0;
  while (true) {
    auto slash = pattern.find('/');
    std::string_view piece = pattern.substr(0, slash);
    if (piece == "**") return true;
    if (i == rest.size()) return false;
    if (piece != "{vop}" && piece != "{id}" && piece != "{any}") {
      bool any = false;
      std::string_view choices = piece;
      while (!any) {
        auto bar = choices.find('|');
        any = choices.substr(0, bar) == rest[i];
        if (bar == std::string_view::npos) break;
        choices.remove_prefix(bar + 1);
      }
      if (!any) return false;
    }
    ++i;
    if (slash == std::string_view::npos) return i == rest.size();
    pattern.remove_prefix(slash + 1);
  }
}

bool org_host_mismatch(const std::optional<std::string>& host_org,
                       const std::optional<std::string>& recorded_slug) {
  // Without an organisation host, as on the control host, there is never a mismatch; with one, a
  // slug that is unrecorded or different is a mismatch.
  return host_org && (!recorded_slug || *recorded_slug != *host_org);
}

boost::asio::awaitable<Result<Response>> remixes_not_supported(OrgCall call) {
  (void)call;
  co_return std::unexpected(ApiError(
      405, "OPERATION_NOT_SUPPORTED",
      "This Store/Secrets route or method is not supported. See docs/ITEM-7-API.md."));
}

boost::asio::awaitable<Result<Response>> runs_read_only(OrgCall call) {
  (void)call;
  co_return std::unexpected(
      ApiError(405, "RUNS_READ_ONLY",
               "The runs list is read-only. Start a run with POST "
               "/v1/orgs/{org}/vops/{vop}/triggers/{trigger}/run-now."));
}

boost::asio::awaitable<Result<Response>> route(const Routes& routes, const AppState& state,
                                               Request request, std::string host,
                                               std::optional<std::string> host_org) {
  // The path is copied into a string so that it stays readable after request is moved into a
  // handler.
  const std::string path(request.head.path());
  const Segments segments = path_segments(path);
  const std::string method = request.head.method;
  const bool read = is_read(method);
  const Handoffs& to = routes.handoffs;

  // 1. The e-mail worker's routes authenticate themselves.
  if (to.internal_inbox && (path == "/v1/internal/inbox" || path.starts_with("/v1/internal/inbox/")))
    co_return co_await to.internal_inbox(state, std::move(request));

  // 2. A colleague reads a vop's live log; a member on the same path is the workspace's.
  if (to.log_page && segments_are(segments, {"v1", "vops", "", "log"})) {
    const auth::Request who = auth_request(request.head, host);
    BV_CO_TRY(std::optional<std::string> bearer, auth::colleague_bearer(who));
    // Only a request that carries a colleague bearer is examined; a principal that turns out to be
    // a member falls through to the later rules.
    if (bearer) {
      BV_CO_TRY(auth::Principal principal, co_await state.auth->principal(who, host_org, !read));
      if (auto* colleague = std::get_if<auth::Colleague>(&principal))
        co_return co_await colleague_log(to, state, request.head, host_org, *colleague,
                                         segments[2]);
    }
  }

  // 3. The read-only source address refuses every write before looking at anything else.
  if (segments_are(segments, {"v1", "source", "", ""})) {
    // Writes are refused here even when the source handoffs are absent; reads need all three
    // handoffs or fall through to the later rules.
    if (!read)
      co_return std::unexpected(
          ApiError(405, "SOURCE_READ_ONLY", "The source address is read-only."));
    if (to.source_readable && to.main_version && to.secret_names)
      co_return co_await source(to, state, request.head, host, host_org, segments[2], segments[3]);
  }

  // 4. The workspace: its own paths anywhere, and everything under /ui/ on the control host.
  if (to.workspace &&
      ((to.workspace_handles && to.workspace_handles(path)) ||
       (host == state.control_host && path.size() >= 4 && path.starts_with("/ui/"))))
    co_return co_await to.workspace(state, std::move(request), std::move(host), std::move(host_org));

  // 5.–7. Public routes: no credential is asked for.
  if (path == "/health" && read) co_return co_await health(state);
  if (path == "/std/v1/mod.ts" && read) co_return standard_module();
  // Every method reaches the published keys; the method is passed on for that handler to judge.
  if (path == "/.well-known/jwks.json") co_return published_keys(state, method, host);

  // 8. Per-vop resources.
  if (to.vop_resource && segments.size() >= 3 && segments[0] == "v1" && segments[1] == "vops")
    co_return co_await per_vop(routes, state, std::move(request), segments, std::move(host),
                               std::move(host_org));

  // 9. Organisation routes.
  if (segments.size() >= 3 && segments[0] == "v1" && segments[1] == "orgs")
    co_return co_await org_routes(routes, state, std::move(request), segments, std::move(host),
                                  std::move(host_org));

  // No rule matched, and this includes /v1/vops paths when the resource handoff is absent.
  co_return std::unexpected(ApiError::missing());
}

}  // namespace brevant_vops::web
