/*
 * Recognises an organisation member by asking the platform's authentication service. `create`
 * checks the base address and turns each cookie secret into a key. `member` finds the credential,
 * applies the Origin rule to cookie writes, then calls `get` twice in order, first for the session
 * and then for the membership lookup built from the session's organisation and email, mapping each
 * platform status onto 401, 403 or 503. The object holds only the base, the keys and the HTTP
 * client and changes none of them after construction.
 */
#include "auth/platform_auth.h"

#include <boost/url/parse.hpp>

#include "auth/credential.h"
#include "auth/platform_replies.h"
#include "auth/refusals.h"

namespace brevant_vops::auth {

namespace {

// Returns the text minus trailing "/", so a base ending in "/base//" keeps "/base" and `base_ +
// path` later joins with one slash. Only scheme, host, user information, query and fragment are
// checked; the path stays as written.
Result<std::string> checked_base(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) {
    return std::unexpected(ApiError::invalid("AUTH_VALIDATE_URL must be an absolute service URL."));
  }
  const auto scheme = url->scheme_id();
  // Any user information is refused, even an empty one: the platform origin carries no
  // credentials in its address.
  if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) ||
      !url->has_authority() || url->encoded_host().empty() || url->has_userinfo() ||
      url->has_query() || url->has_fragment()) {
    return std::unexpected(ApiError::invalid(
        "AUTH_VALIDATE_URL must contain only the service origin and optional base path."));
  }
  std::string base(text);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

Result<std::shared_ptr<PlatformAuth>> PlatformAuth::create(std::string_view base,
                                                           const std::vector<std::string>& secrets,
                                                           std::chrono::milliseconds timeout) {
  BV_TRY(auto checked, checked_base(base));
  std::vector<CookieKey> keys;
  // Keys keep the order of `secrets`, which is the order `find_credential` tries them in; one
  // short secret fails the whole creation.
  for (const auto& secret : secrets) {
    auto key = CookieKey::from_secret(secret);
    if (!key) return std::unexpected(ApiError::invalid("Cookie secrets must contain at least 64 bytes."));
    keys.push_back(*key);
  }
  // The platform sees no user agent of ours, only the headers each call names.
  auto client = http::Client::create({.timeout = timeout, .user_agent = ""});
  if (!client) return std::unexpected(ApiError::internal());
  return std::make_shared<PlatformAuth>(std::move(checked), std::move(keys), std::move(*client));
}

boost::asio::awaitable<Result<http::Reply>> PlatformAuth::get(std::string path, std::string token,
                                                              std::string host) const {
  http::Request call;
  call.method = "GET";
  call.url = base_ + path;
  call.headers.emplace_back("x-session-token", std::move(token));
  call.headers.emplace_back("x-original-host", std::move(host));
  auto reply = co_await client_->send(std::move(call));
  // Any send failure, a timeout included, becomes 503 rather than 401, so an unreachable platform
  // never reads as a bad session.
  if (!reply) co_return std::unexpected(auth_unavailable());
  co_return std::move(*reply);
}

boost::asio::awaitable<Result<Member>> PlatformAuth::member(const Request& request,
                                                            std::optional<std::string> org_hint,
                                                            bool write) const {
  auto credential = find_credential(request, org_hint, keys_);
  if (!credential) co_return std::unexpected(std::move(credential).error());
  // Checked before the platform is asked, so a forged cross-site write costs nothing upstream.
  if (write && credential->from_cookie && !origin_matches(request)) {
    co_return std::unexpected(origin_required());
  }

  BV_CO_TRY(auto session, co_await get("/v1/me", credential->session_token, request.host));
  // Only 401 and 403 mean the token is refused; any other status that `success` rejects is treated
  // as the platform's fault and gives 503.
  if (session.status == 401 || session.status == 403) {
    co_return std::unexpected(ApiError::unauthenticated());
  }
  if (!success(session.status)) co_return std::unexpected(auth_unavailable());
  auto me = read_me(session.body);
  if (!me) co_return std::unexpected(auth_unavailable());

  // A session the platform reports valid but without an organisation is still unauthenticated.
  if (!me->valid || me->org_id.is_nil()) co_return std::unexpected(ApiError::unauthenticated());
  if (me->token_type != "jwt" && me->token_type != "session") {
    co_return std::unexpected(ApiError::not_in_item2("agent, service and API-key principals"));
  }
  if (me->workspace_id || me->project_id) {
    co_return std::unexpected(ApiError::not_in_item2("workspace/project-scoped credentials"));
  }
  if (!me->member_id || me->member_id->is_nil()) {
    co_return std::unexpected(ApiError::unauthenticated());
  }
  // A missing or malformed slug, or a missing email, is a fault in the platform's reply, so 503
  // rather than an error of the caller.
  if (!me->org_slug || !dns_label(*me->org_slug)) co_return std::unexpected(auth_unavailable());
  // The hint is compared byte for byte with the platform's slug: a member of another organisation
  // gets 403.
  if (org_hint && *org_hint != *me->org_slug) co_return std::unexpected(ApiError::forbidden());
  if (!me->email || me->email->empty()) co_return std::unexpected(auth_unavailable());

  BV_CO_TRY(auto lookup, co_await get(lookup_path(me->org_id, *me->email),
                                      credential->session_token, request.host));
  // Here 404 joins 401 and 403 as a refusal, 403, rather than an outage.
  if (lookup.status == 401 || lookup.status == 403 || lookup.status == 404) {
    co_return std::unexpected(ApiError::forbidden());
  }
  if (!success(lookup.status)) co_return std::unexpected(auth_unavailable());
  auto active = read_active_member(lookup.body);
  if (!active) co_return std::unexpected(auth_unavailable());
  // The lookup must name the same member id and the same email ignoring ASCII case; the returned
  // Member carries the lookup's spelling of the email and its role.
  if (active->member_id != *me->member_id || !equal_ignoring_ascii_case(active->email, *me->email)) {
    co_return std::unexpected(ApiError::forbidden());
  }
  co_return Member{.member_id = *me->member_id,
                   .org_id = me->org_id,
                   .org_slug = std::move(*me->org_slug),
                   .email = std::move(active->email),
                   .role = std::move(active->role)};
}

}  // namespace brevant_vops::auth
