/*
 * Talks to the platform for address reservations and vop sign-on. `create` refuses a blank
 * callback token and trims the base; every operation goes through `post`, which sends the callback
 * token with a JSON body and returns any reply, and `reserve`, `tombstone`, `restore` and `redeem`
 * then map its status, with `change` shared by the two label moves. Failures of `post` become 503
 * ADDRESS_SERVICE_UNAVAILABLE, except in `redeem`, which turns them into 503 AUTH_UNAVAILABLE.
 */
#include "auth/platform_hosting.h"
#include "auth/platform_replies.h"

#include "auth/refusals.h"

namespace brevant_vops::auth {

namespace {

constexpr std::string_view default_sign_in_refusal =
    "This sign-in link is no longer valid. Open the vop's address again.";

// True for an empty text as well as for one of only ASCII whitespace, so "" and " \t" are both
// refused by `create`.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

Result<std::shared_ptr<PlatformHosting>> PlatformHosting::create(std::string_view base,
                                                                 std::string callback_token,
                                                                 std::chrono::milliseconds timeout) {
  if (blank(callback_token)) {
    return std::unexpected(ApiError::invalid(
        "AUTH_CALLBACK_TOKEN is required: the hostname namespace is service-authenticated."));
  }
  auto client = http::Client::create({.timeout = timeout, .user_agent = ""});
  if (!client) return std::unexpected(ApiError::internal());
  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return std::make_shared<PlatformHosting>(std::move(trimmed), std::move(callback_token),
                                           std::move(*client));
}

boost::asio::awaitable<Result<http::Reply>> PlatformHosting::post(std::string path,
                                                                  json::Value body) const {
  http::Request call;
  call.method = "POST";
  call.url = base_ + path;
  call.headers.emplace_back("x-callback-token", callback_token_);
  call.headers.emplace_back("content-type", "application/json");
  call.body = json::write(body);
  auto reply = co_await client_->send(std::move(call));
  if (!reply) co_return std::unexpected(address_service_unavailable());
  co_return std::move(*reply);
}

boost::asio::awaitable<Result<void>> PlatformHosting::reserve(model::Uuid org_id, std::string label,
                                                              model::Uuid owner_id) const {
  // `label` is copied rather than moved, because the refusal below still quotes it.
  const json::Value body = {{"label", label},
                            {"org_id", org_id.str()},
                            {"owner_id", owner_id.str()},
                            {"owner_kind", "vop"}};
  BV_CO_TRY(auto reply, co_await post("/v1/internal/hosting/reserve", body));
  if (success(reply.status)) co_return ok();
  // Only a 409 is read for a holder; its body sets the kind through `held_kind`, while the refusal
  // quotes the label asked for. Every other status `success` rejects, 4xx included, is 503.
  if (reply.status == 409) co_return std::unexpected(Held::refusal(held_kind(reply.body), label));
  co_return std::unexpected(address_service_unavailable());
}

boost::asio::awaitable<Result<void>> PlatformHosting::change(std::string path, model::Uuid org_id,
                                                             std::string label,
                                                             model::Uuid owner_id) const {
  // Unlike a reservation, the body carries no owner_kind.
  const json::Value body = {
      {"label", std::move(label)}, {"org_id", org_id.str()}, {"owner_id", owner_id.str()}};
  BV_CO_TRY(auto reply, co_await post(std::move(path), body));
  // A 409 here is no held address: the label is this vop's, and the platform refused to move it.
  if (!success(reply.status)) co_return std::unexpected(address_service_unavailable());
  co_return ok();
}

boost::asio::awaitable<Result<void>> PlatformHosting::tombstone(model::Uuid org_id,
                                                                std::string label,
                                                                model::Uuid owner_id) const {
  co_return co_await change("/v1/internal/hosting/tombstone", org_id, std::move(label), owner_id);
}

boost::asio::awaitable<Result<void>> PlatformHosting::restore(model::Uuid org_id, std::string label,
                                                              model::Uuid owner_id) const {
  co_return co_await change("/v1/internal/hosting/restore", org_id, std::move(label), owner_id);
}

boost::asio::awaitable<Result<VopSignIn>> PlatformHosting::redeem(std::string sso_token,
                                                                  std::string host) const {
  const json::Value body = {{"host", std::move(host)}, {"sso_token", std::move(sso_token)}};
  auto reply = co_await post("/v1/internal/sso/vop-exchange", body);
  // A visitor signing in is told that the sign-in could not be checked, not that an address
  // could not be reserved.
  if (!reply) co_return std::unexpected(auth_unavailable());
  // The platform's own "message", when it is a JSON string, replaces the default text; a body that
  // does not parse, or a message of another type, keeps the default.
  if (reply->status == 401 || reply->status == 403) {
    std::string message(default_sign_in_refusal);
    if (auto parsed = json::parse_lenient(reply->body); parsed && parsed->is_object()) {
      if (auto m = parsed->find("message"); m != parsed->end() && m->is_string()) {
        message = m->get<std::string>();
      }
    }
    co_return std::unexpected(ApiError(403, "SIGN_IN_NOT_COMPLETED", message));
  }
  // A success status with a body that `read_vop_sign_in` rejects is also 503: the exchange
  // answered, but not in the expected shape.
  if (!success(reply->status)) co_return std::unexpected(auth_unavailable());
  auto sign_in = read_vop_sign_in(reply->body);
  if (!sign_in) co_return std::unexpected(auth_unavailable());
  co_return std::move(*sign_in);
}

}  // namespace brevant_vops::auth
