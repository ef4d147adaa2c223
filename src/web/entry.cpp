#include "web/entry.h"

#include "web/control.h"
#include "web/host.h"
#include "web/serve_vop.h"

namespace brevant_vops::web {

namespace {

// TODO(model): model::valid_label once the domain model lands; the rule is the same.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : label)
    if (!alnum(c) && c != '-') return false;
  return alnum(label.front()) && alnum(label.back());
}

// The text before ".<domain>", when `host` ends with it.
std::optional<std::string_view> under(std::string_view host, std::string_view domain) {
  if (host.size() < domain.size() + 1 || !host.ends_with(domain)) return std::nullopt;
  std::string_view prefix = host.substr(0, host.size() - domain.size());
  if (!prefix.ends_with('.')) return std::nullopt;
  prefix.remove_suffix(1);
  return prefix;
}

}  // namespace

Handler router(AppState state) {
  auto shared = std::make_shared<const AppState>(std::move(state));
  return [shared](Request request) { return entry(*shared, std::move(request)); };
}

boost::asio::awaitable<Response> entry(AppState state, Request request) {
  const bool head = request.head.method == "HEAD";
  auto result = co_await dispatch(std::move(state), std::move(request));
  Response response = result ? std::move(*result) : std::move(result.error()).into_response();
  response.set_header("cache-control", response.extensions.contains<PublicIdentityKeys>()
                                           ? "public, max-age=300"
                                           : "private, no-store");
  response.set_header("x-content-type-options", "nosniff");
  if (head) {
    response.body.clear();
    response.stream.reset();
  }
  co_return response;
}

boost::asio::awaitable<Result<Response>> dispatch(AppState state, Request request) {
  BV_CO_TRY(std::string host, request_host(request.head.headers));

  if (auto labels = under(host, state.app_domain)) {
    auto dot = labels->find('.');
    if (dot != std::string_view::npos) {
      std::string_view vop = labels->substr(0, dot);
      std::string_view org = labels->substr(dot + 1);
      if (org.find('.') == std::string_view::npos && valid_label(vop) && valid_label(org)) {
        std::string vop_label(vop);
        std::string org_label(org);
        co_return co_await serve_vop(state, std::move(request), std::move(host),
                                     std::move(vop_label), std::move(org_label));
      }
    }
    co_return std::unexpected(ApiError::missing());
  }

  std::optional<std::string> org_label;
  if (host != state.control_host) {
    if (auto label = under(host, state.auth_domain); label && valid_label(*label))
      org_label = std::string(*label);
  }

  if (request.head.path() == "/health" &&
      (host == "localhost" || host == "127.0.0.1" || host == "[::1]"))
    co_return co_await control(state, std::move(request), std::move(host), std::nullopt);
  if (host == state.control_host)
    co_return co_await control(state, std::move(request), std::move(host), std::nullopt);
  if (org_label)
    co_return co_await control(state, std::move(request), std::move(host), std::move(org_label));
  co_return std::unexpected(ApiError::missing());
}

}  // namespace brevant_vops::web
