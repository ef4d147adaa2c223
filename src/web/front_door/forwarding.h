#pragma once
// Turning an admitted visit into the request the vop's code sees: the visitor's credentials,
// hop-by-hop headers and any identity headers of its own are removed, the service's signed
// statement and the resolved host are set, and the target becomes an absolute HTTPS URL. The
// body is left on the connection (or, for a signed endpoint call, is the verified buffer).
#include <string_view>

#include "endpoints/admission.h"
#include "error/result.h"
#include "web/message.h"

namespace brevant_vops::web {

// Whether a request header never reaches a vop. `name` is lower case.
bool stripped_towards_vop(std::string_view name);

// Rewrites `request` in place. 500 INTERNAL_ERROR when the statement or the host cannot travel
// as a header value; 400 INVALID_REQUEST "This request URL is invalid." when the URL cannot be
// rebuilt. `admitted` is the endpoint admission, if any: a secret-address call is forwarded to
// the rest of the path after the secret.
Result<void> prepare_forwarding(Request& request, std::string_view host,
                                std::string_view statement,
                                const endpoints::Admitted* admitted);

}  // namespace brevant_vops::web
