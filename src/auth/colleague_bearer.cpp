#include "auth/colleague_bearer.h"

#include "auth/refusals.h"

namespace brevant_vops::auth {

Result<std::optional<std::string>> colleague_bearer(const Request& request) {
  static const std::string marker = "Bearer " + std::string(COLLEAGUE_TOKEN_PREFIX);
  const auto authorization = request.values("authorization");
  bool prefixed = false;
  for (auto value : authorization) {
    if (value.starts_with(marker)) prefixed = true;
  }
  if (!prefixed) return std::nullopt;

  // From here on the request is a colleague-bearer request, and a member credential beside it
  // is refused rather than tried: the two must never mix.
  const auto clients = request.values("x-brevant-client");
  if (authorization.size() != 1 || request.count("x-session-token") != 0 ||
      request.count("cookie") != 0 || clients.size() != 1 || !visible_ascii(clients[0]) ||
      clients[0] != COLLEAGUE_CLIENT) {
    return std::unexpected(colleague_token_invalid());
  }
  if (!visible_ascii(authorization[0])) return std::nullopt;
  return std::string(authorization[0].substr(marker.size()));
}

}  // namespace brevant_vops::auth
