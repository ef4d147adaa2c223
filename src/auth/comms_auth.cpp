#include "auth/comms_auth.h"

#include <chrono>

// g++ 12 pairs Asio's aligned coroutine-frame allocation with the wrong deallocation when it
// inlines both into one frame and warns; Asio frees what it allocates with its own matching call.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/colleague_bearer.h"
#include "auth/refusals.h"

namespace brevant_vops::auth {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::shared_ptr<CommsAuth>> CommsAuth::create(std::shared_ptr<const Auth> inner,
                                                     std::string_view key_hex) {
  BV_TRY(auto key, CommsKey::from_hex(key_hex));
  return std::make_shared<CommsAuth>(std::move(inner), std::move(key));
}

boost::asio::awaitable<Result<Principal>> CommsAuth::principal(const Request& request,
                                                               std::optional<std::string> org_hint,
                                                               bool write) const {
  auto bearer = colleague_bearer(request);
  if (!bearer) co_return std::unexpected(std::move(bearer).error());
  if (!*bearer) co_return co_await inner_->principal(request, std::move(org_hint), write);
  // A capability is routed by what it claims before its signature is looked at: it is never a
  // principal, however it is signed.
  if (claimed_audience(**bearer) == SERVICE_AUDIENCE) {
    co_return std::unexpected(service_out_of_scope());
  }
  auto colleague = check_colleague_token(**bearer, key_, unix_now());
  if (!colleague) co_return std::unexpected(std::move(colleague).error());
  co_return Principal(std::move(*colleague));
}

boost::asio::awaitable<Result<std::optional<ServiceCap>>> CommsAuth::service(
    const Request& request) const {
  auto bearer = colleague_bearer(request);
  if (!bearer) co_return std::unexpected(std::move(bearer).error());
  if (!*bearer || claimed_audience(**bearer) != SERVICE_AUDIENCE) {
    co_return std::optional<ServiceCap>();
  }
  auto cap = check_service_token(**bearer, key_, unix_now());
  if (!cap) co_return std::unexpected(std::move(cap).error());
  co_return std::optional<ServiceCap>(std::move(*cap));
}

boost::asio::awaitable<Result<Member>> CommsAuth::member(const Request& request,
                                                         std::optional<std::string> org_hint,
                                                         bool write) const {
  auto bearer = colleague_bearer(request);
  if (!bearer) co_return std::unexpected(std::move(bearer).error());
  if (*bearer) co_return std::unexpected(ApiError::forbidden());
  co_return co_await inner_->member(request, std::move(org_hint), write);
}

}  // namespace brevant_vops::auth
