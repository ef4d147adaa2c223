#pragma once
// The refusals of authentication that more than one file raises. None carries details, and
// none says which check failed.
#include "error/api_error.h"

namespace brevant_vops::auth {

// 401 COLLEAGUE_TOKEN_INVALID
ApiError colleague_token_invalid();
// 401 SERVICE_CAPABILITY_INVALID
ApiError service_capability_invalid();
// 403 SERVICE_CAPABILITY_SCOPE: a verified capability may read the runs list and nothing else.
// The braces in its message are literal text.
ApiError service_out_of_scope();
// 503 COLLEAGUE_AUTH_NOT_CONFIGURED
ApiError colleague_auth_not_configured();
// 503 AUTH_UNAVAILABLE
ApiError auth_unavailable();
// 503 ADDRESS_SERVICE_UNAVAILABLE
ApiError address_service_unavailable();
// 503 COOKIE_AUTH_NOT_CONFIGURED; the sign-in callback raises it too.
ApiError cookie_auth_not_configured();

}  // namespace brevant_vops::auth
