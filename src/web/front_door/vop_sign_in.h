#pragma once
// Visitor sign-in on a vop address: the redirect out to the platform's sign-in for the
// organisation, and the callback in ("/__vops/sso/callback"), which redeems the platform's
// single-sign-on token, seals the session into the service's own cookie for this exact host and
// sends the browser back to the page it asked for.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/app_state.h"
#include "web/message.h"

namespace brevant_vops::web {

inline constexpr std::string_view SIGN_IN_CALLBACK_PATH = "/__vops/sso/callback";

// What the sign-in carries to the platform and back: the refused visit's path and query, "/"
// when the target has no path.
std::string sign_in_state(const Head& head);

// 302 to https://{org label}.{auth domain}/auth/sso/vop-start?vop=…&state=…, with the refusal
// envelope as its body: ORG_SIGN_IN_REQUIRED, or AUDIENCE_INVITATION_REQUIRED when `invitation`.
Response sign_in(const AppState& state, std::string_view host, std::string_view org_label,
                 std::string_view redirect_state, bool invitation);

// The callback. `query` is the raw query string of the request, none when it has no "?".
boost::asio::awaitable<Result<Response>> complete_sign_in(const AppState& state, std::string host,
                                                          std::string org_label,
                                                          std::optional<std::string> query);

// The page the callback returns to: the state when it is a path on this host, else "/". A
// browser reads "//x", "/\x" and "/<TAB>/x" as another site, so those go to "/" as well.
std::string next_page(std::optional<std::string_view> state);


}  // namespace brevant_vops::web
