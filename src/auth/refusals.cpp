/*
 * Builds each refusal as a fresh ApiError with a fixed status, code and message, so every call
 * returns identical text and nothing is parameterised. The 401s answer credentials that fail
 * verification, the 403 answers a verified capability used outside its single route, and the 503s
 * answer missing configuration or a dependency that could not answer.
 */
#include "auth/refusals.h"

namespace brevant_vops::auth {

ApiError colleague_token_invalid() {
  return ApiError(401, "COLLEAGUE_TOKEN_INVALID",
                  "The comms colleague credential is invalid or expired. Retry through the "
                  "colleague connection.");
}

ApiError service_capability_invalid() {
  return ApiError(401, "SERVICE_CAPABILITY_INVALID",
                  "The comms service capability is invalid or expired. Mint a fresh one for "
                  "this read.");
}

ApiError service_out_of_scope() {
  return ApiError(403, "SERVICE_CAPABILITY_SCOPE",
                  "This capability may read GET /v1/orgs/{org}/vops/{vop}/runs and nothing else. "
                  "Use a member credential for any other route.");
}

ApiError colleague_auth_not_configured() {
  return ApiError(503, "COLLEAGUE_AUTH_NOT_CONFIGURED",
                  "The comms colleague connection is not configured.");
}

ApiError auth_unavailable() {
  return ApiError(503, "AUTH_UNAVAILABLE",
                  "The platform could not verify your membership. Try again shortly.");
}

// Its message tells the client that nothing was created, so it fits only failures raised before
// anything was written.
ApiError address_service_unavailable() {
  return ApiError(503, "ADDRESS_SERVICE_UNAVAILABLE",
                  "The platform could not reserve this address right now. Nothing was created; "
                  "try again shortly.");
}

ApiError cookie_auth_not_configured() {
  return ApiError(503, "COOKIE_AUTH_NOT_CONFIGURED",
                  "Encrypted session cookies are not configured on this service.");
}

}  // namespace brevant_vops::auth
