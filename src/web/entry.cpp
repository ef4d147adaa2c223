/*
 * Routes every request by host. router wraps the state in one shared const handle. entry notes
 * whether the method was HEAD, then dispatch resolves the host and hands the request to the vop
 * front door or the control API. finish turns any outcome into the final response. destination
 * depends only on host, path and state, and the order of its rules matters: the application domain
 * is tested first, so a host under it never reaches the control or auth-domain rules.
 */
#include "web/entry.h"

#include "model/validate.h"
#include "web/control/control.h"
#include "web/host.h"
#include "web/front_door/serve_vop.h"

namespace brevant_vops::web {

namespace {

// The text before ".<domain>", when `host` ends with it.
std::optional<std::string_view> under(std::string_view host, std::string_view domain) {
  // The host needs at least one byte plus a dot before the domain. For example, "v.o.apps.test"
  // under "apps.test" gives the prefix "v.o.", then "v.o"; the dot check rejects "xapps.test",
  // which ends with the domain but is no subdomain of it.
  if (host.size() < domain.size() + 1 || !host.ends_with(domain)) return std::nullopt;
  std::string_view prefix = host.substr(0, host.size() - domain.size());
  if (!prefix.ends_with('.')) return std::nullopt;
  prefix.remove_suffix(1);
  return prefix;
}

}  // namespace

Handler router(AppState state) {
  auto shared = std::make_shared<const AppState>(std::move(state));
  // The lambda captures only the shared pointer, so copying the Handler copies no state.
  return [shared](Request request) { return entry(shared, std::move(request)); };
}

boost::asio::awaitable<Response> entry(std::shared_ptr<const AppState> state, Request request) {
  // Read before the request is moved into dispatch, since the request cannot be inspected
  // afterwards.
  const bool head = request.head.method == "HEAD";
  co_return finish(co_await dispatch(*state, std::move(request)), head);
}

Response finish(Result<Response> outcome, bool head) {
  // From here on, an error and a success are both a plain Response, so the header rules below
  // apply to refusals as well.
  Response response = outcome ? std::move(*outcome) : error_response(std::move(outcome.error()));
  response.set_header("cache-control", response.extensions.contains<PublicIdentityKeys>()
                                           ? "public, max-age=300"
                                           : "private, no-store");
  response.set_header("x-content-type-options", "nosniff");
  // Only the body and any stream are emptied; the headers set above stay.
  if (head) {
    response.body.clear();
    response.stream.reset();
  }
  return response;
}

Destination destination(const AppState& state, std::string_view host, std::string_view path) {
  using Kind = Destination::Kind;
  // Everything under the application domain is a vop address or nothing: no later rule may
  // answer for it.
  if (auto labels = under(host, state.app_domain)) {
    // `labels` is everything before the application domain, and exactly one dot must split it.
    // "shop.acme" gives vop "shop" and org "acme"; "shop" alone or "a.b.c" gives missing.
    auto dot = labels->find('.');
    if (dot == std::string_view::npos) return {};
    std::string_view vop = labels->substr(0, dot);
    std::string_view org = labels->substr(dot + 1);
    if (org.find('.') != std::string_view::npos || !model::valid_label(vop) || !model::valid_label(org)) return {};
    return {Kind::vop, std::string(vop), std::string(org)};
  }

  std::optional<std::string> org_label;
  // The control host is never read as an organisation host, even when it also lies under the auth
  // domain.
  if (host != state.control_host) {
    if (auto label = under(host, state.auth_domain); label && model::valid_label(*label))
      org_label = std::string(*label);
  }
  // A health check on a loopback host reaches control with no organisation, whatever hosts are
  // configured.
  if (path == "/health" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]"))
    return {Kind::control, {}, std::nullopt};
  if (host == state.control_host) return {Kind::control, {}, std::nullopt};
  if (org_label) return {Kind::control, {}, std::move(org_label)};
  return {};
}

boost::asio::awaitable<Result<Response>> dispatch(const AppState& state, Request request) {
  BV_CO_TRY(std::string host, request_host(request.head.headers));
  Destination to = destination(state, host, request.head.path());
  switch (to.kind) {
    case Destination::Kind::vop:
      // destination always fills org_label for Kind::vop, so the dereference has a value.
      co_return co_await serve_vop(state, std::move(request), std::move(host),
                                   std::move(to.vop_label), std::move(*to.org_label));
    case Destination::Kind::control:
      co_return co_await control(state, std::move(request), std::move(host), std::move(to.org_label));
    case Destination::Kind::missing:
      break;
  }
  // Kind::missing falls through to the 404 ApiError.
  co_return std::unexpected(ApiError::missing());
}

}  // namespace brevant_vops::web
