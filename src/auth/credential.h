#pragma once
// Where a member's session token is found, and the HTTPS Origin rule for writes authenticated
// by a cookie. Pure functions of the request; the platform is asked only afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "auth/cookie_seal.h"
#include "error/result.h"

namespace brevant_vops::auth {

struct Credential {
  std::string session_token;  // handed to the platform unchanged
  bool from_cookie = false;
};

// The first source present wins and the later ones are not looked at: `x-session-token`, then
// `authorization: Bearer …`, then the own sealed cookie of the hinted organisation, then the
// platform's cookie. An own cookie that is present must open: it is never skipped for the
// platform cookie.
Result<Credential> find_credential(const Request& request,
                                   const std::optional<std::string>& org_hint,
                                   const std::vector<CookieKey>& keys);

// True when the first `origin` value is exactly "https://" followed by the request's host.
bool origin_matches(const Request& request);

// 403 ORIGIN_REQUIRED
ApiError origin_required();

}  // namespace brevant_vops::auth
