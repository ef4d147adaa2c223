/*
 * Picks a member's session token out of a request and provides the Origin check for
 * cookie-authenticated writes. `find_credential` tries the two headers first, then parses the
 * cookies with `read_cookies` and opens the organisation's sealed cookie with each key in turn.
 * `origin_matches` and `origin_required` serve the caller, which applies them only when the
 * credential came from a cookie.
 */
#include "auth/credential.h"

#include "auth/cookies.h"
#include "auth/refusals.h"

namespace brevant_vops::auth {

Result<Credential> find_credential(const Request& request,
                                   const std::optional<std::string>& org_hint,
                                   const std::vector<CookieKey>& keys) {
  const auto session = request.values("x-session-token");
  const auto authorization = request.values("authorization");
  // Two copies of either header are a 400 even when both carry the same token.
  if (session.size() > 1 || authorization.size() > 1) {
    return std::unexpected(ApiError::invalid("Supply a single authentication credential header."));
  }
  if (session.size() == 1) {
    if (session[0].empty() || !visible_ascii(session[0])) {
      return std::unexpected(ApiError::unauthenticated());
    }
    return Credential{std::string(session[0]), false};
  }
  if (authorization.size() == 1) {
    constexpr std::string_view scheme = "Bearer ";
    const auto value = authorization[0];
    // The scheme is case-sensitive and must be followed by at least one byte, so "Bearer " alone
    // is refused.
    if (!visible_ascii(value) || !value.starts_with(scheme) || value.size() <= scheme.size()) {
      return std::unexpected(ApiError::unauthenticated());
    }
    return Credential{std::string(value.substr(scheme.size())), false};
  }

  // Cookies are parsed only here, so a malformed cookie header does not matter when a header
  // credential was found above.
  BV_TRY(auto cookies, read_cookies(request.values("cookie")));
  if (org_hint) {
    const auto name = own_cookie_name(*org_hint);
    if (auto own = cookies.find(name); own != cookies.end()) {
      if (keys.empty()) return std::unexpected(cookie_auth_not_configured());
      // Keys are tried in the order given; a cookie that opens to empty plaintext counts as not
      // opened, and the next key is tried.
      for (const auto& key : keys) {
        auto token = open_cookie(key, name, own->second);
        if (token && !token->empty()) return Credential{std::move(*token), true};
      }
      return std::unexpected(ApiError::unauthenticated());
    }
  }
  auto platform = cookies.find(std::string(PLATFORM_COOKIE_NAME));
  if (platform == cookies.end() || platform->second.empty()) {
    return std::unexpected(ApiError::unauthenticated());
  }
  return Credential{std::move(platform->second), true};
}

bool origin_matches(const Request& request) {
  const auto origin = request.first("origin");
  return origin && !request.host.empty() && visible_ascii(*origin) &&
         origin->starts_with("https://") &&
         origin->substr(8) == request.host;
}

ApiError origin_required() {
  return ApiError(403, "ORIGIN_REQUIRED",
                  "Cookie-authenticated changes require the matching HTTPS Origin header.");
}

}  // namespace brevant_vops::auth
