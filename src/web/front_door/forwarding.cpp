/*
 * Rewrites a request before it reaches a vop. Headers on a fixed name list or with a fixed prefix
 * are removed. The signed statement and the host are then set as single headers. The target is
 * rebuilt as an absolute HTTPS URL and parsed back to confirm it names the same host.
 */
#include "web/front_door/forwarding.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

namespace brevant_vops::web {

namespace {

// Names are compared byte for byte, so incoming names must already be lower case.
constexpr std::array<std::string_view, 16> STRIPPED_NAMES = {
    "te",         "cookie",          "trailer",         "upgrade",
    "x-api-key",  "forwarded",       "x-rsc-role",      "connection",
    "keep-alive", "authorization",   "x-session-token", "x-original-host",
    "x-callback-token", "proxy-connection", "transfer-encoding", "proxy-authorization"};

constexpr std::array<std::string_view, 3> STRIPPED_PREFIXES = {"x-brevant-", "x-forwarded-",
                                                               "x-vops-"};

// Erasing before appending leaves exactly one header of that name.
void set_header(Headers& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace

bool stripped_towards_vop(std::string_view name) {
  if (std::ranges::find(STRIPPED_NAMES, name) != STRIPPED_NAMES.end()) return true;
  return std::ranges::any_of(STRIPPED_PREFIXES,
                             [&](std::string_view p) { return name.starts_with(p); });
}

Result<void> prepare_forwarding(Request& request, std::string_view host,
                                std::string_view statement,
                                const endpoints::Admitted* admitted) {
  Head& head = request.head;
  // Stripping first also removes any visitor-sent x-brevant-user, so the statement set below is
  // the only one the vop sees.
  std::erase_if(head.headers, [](const auto& h) { return stripped_towards_vop(h.first); });

  if (!net::header_value_ok(statement)) return std::unexpected(ApiError::internal());
  set_header(head.headers, "x-brevant-user", statement);
  if (!net::header_value_ok(host)) return std::unexpected(ApiError::internal());
  set_header(head.headers, "host", host);

  std::string_view path = head.path();
  // For an endpoint admission, the forwarded path is the remainder after the secret, so the secret
  // segment is not part of the rebuilt target.
  if (admitted && admitted->rest) path = *admitted->rest;
  if (path.empty()) path = "/";
  // Anything but an absolute path would be read as part of the authority ("https://host*"
  // names another host), so the vop would be told a URL the visitor never asked for.
  if (!path.starts_with('/')) return std::unexpected(ApiError::invalid("This request URL is invalid."));

  std::string url;
  url.reserve(8 + host.size() + path.size() + (head.query() ? head.query()->size() + 1 : 0));
  url.append("https://").append(host).append(path);
  if (auto query = head.query()) url.append("?").append(*query);
  auto parsed = boost::urls::parse_absolute_uri(url);
  // Parsing back catches a host or path that changes the authority, such as one containing '@' or
  // '/': the parsed host and port must equal `host` exactly.
  if (!parsed || parsed->encoded_host_and_port() != host)
    return std::unexpected(ApiError::invalid("This request URL is invalid."));
  head.target = std::move(url);
  return {};
}

}  // namespace brevant_vops::web
