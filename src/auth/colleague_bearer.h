#pragma once
// Recognising the credentials of the messaging service from the headers alone, before any
// token is verified. On the wire: one `authorization` header "Bearer " + COLLEAGUE_TOKEN_PREFIX
// + a JWS in compact form; a colleague token and a service capability look the same there.
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "error/result.h"

namespace brevant_vops::auth {

// Agreed with the messaging service. platform/mint_token.py reads it from this line, so keep
// it a plain four-character string literal.
inline constexpr std::string_view COLLEAGUE_TOKEN_PREFIX = "cmt_";
static_assert(COLLEAGUE_TOKEN_PREFIX.size() == 4);

// The client name of every colleague request and of every colleague change.
inline constexpr std::string_view COLLEAGUE_CLIENT = "comms";

// Nothing when the request carries no colleague bearer; the token text (everything after
// "Bearer " and the prefix, possibly empty) when it does; 401 COLLEAGUE_TOKEN_INVALID when a
// colleague-bearer request also carries a member credential, a second `authorization`, or an
// `x-brevant-client` other than exactly one "comms".
Result<std::optional<std::string>> colleague_bearer(const Request& request);

}  // namespace brevant_vops::auth
