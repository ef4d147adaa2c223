#pragma once
// The routes the control router answers itself: the health check, the published key set and
// the standard module need no credential; the read-only source address asks for one only when
// the vop's source is private; the live-log read is a colleague's. None changes anything.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "error/result.h"
#include "web/app_state.h"
#include "web/message.h"
#include "web/control/router.h"

namespace brevant_vops::web {

// GET and HEAD of "/health": 200 {"runtime": …, "status": "ok"}, or 503 DATABASE_UNAVAILABLE
// when "SELECT 1" does not answer 1 within one second; then the runtime's own refusal.
boost::asio::awaitable<Result<Response>> health(const AppState& state);

// "/.well-known/jwks.json": the key set on the control host (GET, HEAD), 405 with allow for
// other methods there, 404 on any other host.
Result<Response> published_keys(const AppState& state, std::string_view method,
                                std::string_view host);

// GET and HEAD of "/std/v1/mod.ts": the module vop code imports, as it is stored.
Result<Response> standard_module();

// GET and HEAD of /v1/source/{org}/{vop}: the vop's name, current main version, triggers and
// secret names, when its source is readable by the caller.
boost::asio::awaitable<Result<Response>> source(const Handoffs& to, const AppState& state,
                                                const Head& head, const std::string& host,
                                                const std::optional<std::string>& host_org,
                                                std::string_view org_segment,
                                                std::string_view vop_segment);

// /v1/vops/{vop}/log for a colleague: one page of the vop's live log in the colleague's own
// organisation, after the cursor in `after`.
boost::asio::awaitable<Result<Response>> colleague_log(const Handoffs& to, const AppState& state,
                                                       const Head& head,
                                                       const std::optional<std::string>& host_org,
                                                       const auth::Colleague& colleague,
                                                       std::string_view vop_segment);

}  // namespace brevant_vops::web
