/*
 * Decides which paths the workspace UI takes, gives its routes helpers for reading ids, form
 * fields and header text, and wraps the router's result. dispatch adds a no-referrer policy to
 * every routed response. On a routing error it renders an HTML receipt, as a full page for direct
 * /ui/ loads and as a bare fragment for htmx requests; other callers get the error back unchanged.
 */
#include "ui/entry.h"

#include <algorithm>
#include <utility>

#include "net/form.h"
#include "ui/router.h"
#include "ui/views/shell.h"
#include "web/app_state.h"

namespace brevant_vops::ui {

namespace {

constexpr std::string_view kEntryHtmlType = "text/html; charset=utf-8";

// Slashes at both ends are dropped and the rest is split on '/': "/v1/vops/x/log/" gives v1, vops,
// x, log, an empty path gives one empty segment, and "a//b" gives a, empty, b.
std::vector<std::string_view> entry_segments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                      : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool handles(std::string_view path) {
  if (path == "/ui/vops" || path.starts_with("/ui/vops/") || path.starts_with("/ui/assets/"))
    return true;
  auto segments = entry_segments(path);
  // The third segment is not checked here; any value matches.
  return segments.size() == 4 && segments[0] == "v1" && segments[1] == "vops" &&
         segments[3] == "log";
}

std::optional<std::string_view> header_text(const std::string* value) {
  if (!value) return std::nullopt;
  // Only tab and bytes 0x20 to 0x7e pass; any other byte refuses the whole value.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string_view(*value);
}

Result<model::Uuid> id(std::string_view segment) {
  auto parsed = model::Uuid::parse(segment);
  if (!parsed) return std::unexpected(ApiError::invalid("Choose a valid record ID."));
  return *parsed;
}

Result<Fields> fields(std::optional<std::string_view> input,
                      const std::vector<std::string_view>& allowed, bool ignore_shell_marker) {
  Fields out;
  if (!input) return out;
  for (auto& [key, value] : net::form_decode(*input)) {
    // The shell marker is skipped before the known and repeat checks, so it may appear more than
    // once and need not be allowed.
    if (ignore_shell_marker && key == "brevant_shell") continue;
    const bool known = std::find(allowed.begin(), allowed.end(), key) != allowed.end();
    // One unknown or repeated key refuses the whole form: "a=1&a=2" with only a allowed fails.
    if (!known || out.contains(key))
      return std::unexpected(
          ApiError::invalid("This operation received an unknown or repeated field."));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

boost::asio::awaitable<Result<net::Response>> dispatch(const web::AppState& state,
                                                       net::Request request, std::string host,
                                                       std::optional<std::string> org_label) {
  const std::string* hx = request.head.header("hx-request");
  const bool htmx = hx && *hx == "true";
  // A non-htmx request outside /ui/, such as /v1/vops/x/log, is not a page, so its error is
  // returned as is.
  const bool page = !htmx && request.head.path().starts_with("/ui/");
  auto routed = co_await route(state, std::move(request), host, org_label);
  if (routed) {
    routed->set_header("referrer-policy", "no-referrer");
    co_return routed;
  }
  if (!page && !htmx) co_return routed;

  const ApiError& error = routed.error();
  std::optional<std::string> sign_in;
  // A sign-in link is offered only when an organisation label is known.
  if (org_label)
    sign_in = "https://" + *org_label + "." + state.auth_domain + "/auth/login?next=/ui/vops";
  std::string fragment = view::receipt_fragment(error, sign_in);
  net::Response response;
  response.status = error.status;
  response.set_header("content-type", kEntryHtmlType);
  response.body = page ? view::receipt_page(org_label, fragment) : std::move(fragment);
  response.set_header("referrer-policy", "no-referrer");
  co_return response;
}

}  // namespace brevant_vops::ui
