#pragma once
// Organisation members, recognised through the platform's authentication service: the session
// token is found in the request (auth/credential.h), then the platform is asked, strictly in
// sequence, whether the session is valid (GET /v1/me) and whether its holder is a member of the
// organisation (the membership lookup). Nothing is cached: every call asks again.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "auth/cookie_seal.h"
#include "http/client.h"

namespace brevant_vops::auth {

class PlatformAuth final : public Auth {
 public:
  // `base`: AUTH_VALIDATE_URL, an http or https origin with an optional base path (400
  // INVALID_REQUEST otherwise). `secrets`: COOKIE_SECRET then COOKIE_SECRET_PREVIOUS, those that
  // are set; each must hold at least 64 bytes (400 INVALID_REQUEST). 500 INTERNAL_ERROR when the
  // HTTP client cannot be built. `timeout` bounds each platform call.
  static Result<std::shared_ptr<PlatformAuth>> create(
      std::string_view base, const std::vector<std::string>& secrets,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  boost::asio::awaitable<Result<Member>> member(const Request& request,
                                                std::optional<std::string> org_hint,
                                                bool write) const override;

  // One GET of `base` + `path` with the session token and the original host; the reply
  // whatever its status, or 503 AUTH_UNAVAILABLE when no complete reply arrives in time (or
  // the token cannot travel as a header value).
  boost::asio::awaitable<Result<http::Reply>> get(std::string path, std::string token,
                                                  std::string host) const;

  const std::string& base() const { return base_; }

  PlatformAuth(std::string base, std::vector<CookieKey> keys, std::shared_ptr<http::Client> client)
      : base_(std::move(base)), keys_(std::move(keys)), client_(std::move(client)) {}

 private:
  std::string base_;
  std::vector<CookieKey> keys_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace brevant_vops::auth
