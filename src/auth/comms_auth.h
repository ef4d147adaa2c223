#pragma once
// Authentication with the messaging service's credentials added: colleague tokens become
// colleague principals, service capabilities the answer of `service`. A request without a
// colleague bearer goes to the wrapped `Auth` exactly as if this layer were absent. Tokens are
// verified locally; nothing is remembered between requests (a token may be presented again
// until it expires).
#include <memory>
#include <string_view>

#include "auth/auth.h"
#include "auth/comms_token.h"

namespace brevant_vops::auth {

class CommsAuth final : public Auth {
 public:
  // The errors of `CommsKey::from_hex`.
  static Result<std::shared_ptr<CommsAuth>> create(std::shared_ptr<const Auth> inner,
                                                   std::string_view key_hex);

  boost::asio::awaitable<Result<Principal>> principal(const Request& request,
                                                      std::optional<std::string> org_hint,
                                                      bool write) const override;
  boost::asio::awaitable<Result<std::optional<ServiceCap>>> service(
      const Request& request) const override;
  // A colleague bearer of either kind never reaches the member path: 403
  // ORG_MEMBERSHIP_REQUIRED.
  boost::asio::awaitable<Result<Member>> member(const Request& request,
                                                std::optional<std::string> org_hint,
                                                bool write) const override;

  CommsAuth(std::shared_ptr<const Auth> inner, CommsKey key)
      : inner_(std::move(inner)), key_(std::move(key)) {}

 private:
  std::shared_ptr<const Auth> inner_;
  CommsKey key_;
};

}  // namespace brevant_vops::auth
