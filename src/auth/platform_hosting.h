#pragma once
// The single client of the platform's hosting calls and sign-on exchange: one JSON POST per
// operation to the authentication service's base address, authenticated by the callback
// token. Nothing is retried, cached or logged.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/hosting.h"
#include "http/client.h"
#include "json/strict.h"

namespace brevant_vops::auth {

class PlatformHosting final : public Hosting, public SsoBridge {
 public:
  // 400 INVALID_REQUEST when the callback token is blank; 500 INTERNAL_ERROR when the HTTP
  // client cannot be built. The base address keeps its text, minus trailing "/".
  static Result<std::shared_ptr<PlatformHosting>> create(
      std::string_view base, std::string callback_token,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  boost::asio::awaitable<Result<void>> reserve(model::Uuid org_id, std::string label,
                                               model::Uuid owner_id) const override;
  boost::asio::awaitable<Result<void>> tombstone(model::Uuid org_id, std::string label,
                                                 model::Uuid owner_id) const override;
  boost::asio::awaitable<Result<void>> restore(model::Uuid org_id, std::string label,
                                               model::Uuid owner_id) const override;
  boost::asio::awaitable<Result<VopSignIn>> redeem(std::string sso_token,
                                                   std::string host) const override;

  // The platform's answer whatever its status, or 503 ADDRESS_SERVICE_UNAVAILABLE when it
  // cannot be sent or no complete answer arrives in time.
  boost::asio::awaitable<Result<http::Reply>> post(std::string path, json::Value body) const;

  PlatformHosting(std::string base, std::string callback_token,
                  std::shared_ptr<http::Client> client)
      : base_(std::move(base)), callback_token_(std::move(callback_token)),
        client_(std::move(client)) {}

 private:
  boost::asio::awaitable<Result<void>> change(std::string path, model::Uuid org_id,
                                              std::string label, model::Uuid owner_id) const;

  std::string base_;
  std::string callback_token_;
  std::shared_ptr<http::Client> client_;
};

// Reading the exchange's reply: all seven members with their types, none given twice; other
// members ignored.
std::optional<VopSignIn> read_vop_sign_in(std::string_view body);

// Why a label is held, from the body of a 409 to a reservation: anything unreadable is an app.
Held::Kind held_kind(std::string_view body);

}  // namespace brevant_vops::auth
