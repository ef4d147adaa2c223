/*
 * Builds both ends of a vop visitor's sign-in. sign_in_state records the refused request's path
 * and query. sign_in turns that state into a 302 to the organisation's platform sign-in start
 * page, with the vop label and the state form-encoded. complete_sign_in takes the platform's
 * callback query, redeems its single-sign-on token through state.sso, checks the result against
 * this host and organisation, seals the session into a cookie and redirects to next_page of the
 * returned state. The state travels out and back as plain text, so next_page is what keeps the
 * browser on this host.
 */
#include "web/front_door/vop_sign_in.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/cookie_seal.h"
#include "auth/hosting.h"
#include "auth/platform_replies.h"
#include "json/strict.h"
#include "net/form.h"
#include "web/extract.h"

namespace brevant_vops::web {

// A request for "/a?b=1" gives "/a?b=1"; an empty path gives "/" so that next_page accepts it on
// the way back.
std::string sign_in_state(const Head& head) {
  std::string_view path = head.path();
  if (path.empty()) path = "/";
  std::string out(path);
  if (auto query = head.query()) {
    out += '?';
    out += *query;
  }
  return out;
}

// Only a state starting with a single '/' can pass: a missing state, "" or "x" becomes "/", and
// the second-character check turns "//evil" and "/\evil" into "/".
std::string next_page(std::optional<std::string_view> state) {
  if (!state || state->empty() || state->front() != '/') return "/";
  if (state->size() > 1 && ((*state)[1] == '/' || (*state)[1] == '\\')) return "/";
  // Any space or control byte anywhere, as in "/\t/x", also sends the visitor to "/", since the
  // result is written into a location header.
  const bool clean = std::none_of(state->begin(), state->end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
  return clean ? std::string(*state) : "/";
}

Response sign_in(const AppState& state, std::string_view host, std::string_view org_label,
                 std::string_view redirect_state, bool invitation) {
  // The vop label is the host's first DNS label, so "shop.acme.example" gives "shop"; a host with
  // no dot is used whole, because find returns npos and substr then takes everything.
  const std::string_view vop_label = host.substr(0, host.find('.'));
  const std::string target = "https://" + std::string(org_label) + "." + state.auth_domain +
                             "/auth/sso/vop-start?vop=" + auth::form_encode(vop_label) +
                             "&state=" + auth::form_encode(redirect_state);
  // A target that the net layer's header check rejects becomes a 500 rather than an unfit location
  // header.
  if (!net::header_value_ok(target)) return error_response(ApiError::internal());
  ApiError refusal =
      invitation ? ApiError(302, "AUDIENCE_INVITATION_REQUIRED",
                            "Sign in as a current member of this organisation whose member ID, "
                            "email or mail domain is invited to this vop.")
                 : ApiError(302, "ORG_SIGN_IN_REQUIRED",
                            "Sign in to this organisation to open the vop.");
  // The refusal is rendered as the usual error envelope; its 302 status together with the location
  // header makes it a redirect.
  Response response = error_response(std::move(refusal));
  response.set_header("location", target);
  return response;
}

boost::asio::awaitable<Result<Response>> complete_sign_in(const AppState& state, std::string host,
                                                          std::string org_label,
                                                          std::optional<std::string> query) {
  std::optional<std::string> sso_token;
  std::optional<std::string> redirect_state;
  // Only the first sso_token and the first state in the query count; later duplicates are ignored.
  for (auto& [name, value] : net::form_decode(query.value_or(std::string()))) {
    if (name == "sso_token" && !sso_token) sso_token = std::move(value);
    if (name == "state" && !redirect_state) redirect_state = std::move(value);
  }
  if (!sso_token || sso_token->empty()) {
    co_return std::unexpected(ApiError::invalid(
        "This sign-in link is incomplete. Open the vop's address again to start over."));
  }
  // This is checked before redeeming, so no token is redeemed when no cookie could be sealed
  // afterwards.
  if (!state.cookie_key) {
    co_return std::unexpected(ApiError(503, "COOKIE_AUTH_NOT_CONFIGURED",
                                       "Encrypted session cookies are not configured on this "
                                       "service."));
  }
  BV_CO_TRY(auth::VopSignIn signed_in, co_await state.sso->redeem(std::move(*sso_token), host));
  // The redeemed sign-in must name this exact host and this organisation's label, so a token
  // issued for another vop or organisation cannot seat a session here.
  if (signed_in.host_aud != host) {
    co_return std::unexpected(ApiError(403, "SIGN_IN_HOST_MISMATCH",
                                       "This sign-in was issued for a different address."));
  }
  if (signed_in.org_slug != org_label) {
    co_return std::unexpected(ApiError(403, "SIGN_IN_ORG_MISMATCH",
                                       "This sign-in belongs to a different organisation."));
  }
  const std::string next = next_page(redirect_state);
  const auth::CookieKey key{*state.cookie_key};
  auto cookie = auth::session_cookie(key, org_label, signed_in.session_token,
                                     signed_in.session_ttl_seconds);
  // A failed seal, or a next page or cookie that the header check rejects, becomes a 500.
  if (!cookie || !net::header_value_ok(next) || !net::header_value_ok(*cookie))
    co_return std::unexpected(ApiError::internal());
  const nlohmann::json body = {{"next", next}, {"signed_in", true}};
  // The JSON body carries the same target that the location header names.
  Response response = Response::json(302, json::write(body));
  response.set_header("location", next);
  response.add_header("set-cookie", *cookie);
  co_return response;
}

}  // namespace brevant_vops::web
