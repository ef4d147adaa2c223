#pragma once
// Every request enters here: web::router → web::entry → web::dispatch → the vop front door
// (web::serve_vop) or the control API (web::control). The entry renders refusals and applies
// the response rules shared by every answer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/app_state.h"
#include "web/server/handler.h"
#include "web/message.h"

namespace brevant_vops::web {

// The one handler of the server: every method and path reaches web::entry with a handle on
// the one shared state.
Handler router(AppState state);

// Puts one shared value into the extensions of every request before `inner` sees it.
template <class T>
Handler with_extension(Handler inner, std::shared_ptr<const T> value) {
  return [inner = std::move(inner), value = std::move(value)](Request request) {
    request.head.extensions.insert<T>(value);
    return inner(std::move(request));
  };
}

// Never fails: an ApiError becomes its envelope. Every answer then gets cache-control
// ("public, max-age=300" only with the PublicIdentityKeys marker, else "private, no-store")
// and x-content-type-options "nosniff", replacing any a handler or a vop set; HEAD gets an
// empty body.
// The handle keeps the state alive for as long as the request runs.
boost::asio::awaitable<Response> entry(std::shared_ptr<const AppState> state, Request request);

// The entry's last step, for any outcome of a handler: the envelope of an error, the two
// shared headers, and an empty body for HEAD.
Response finish(Result<Response> outcome, bool head);

// Where a request with this normalised host and path goes.
struct Destination {
  enum class Kind { vop, control, missing };
  Kind kind = Kind::missing;
  std::string vop_label;                 // vop
  std::optional<std::string> org_label;  // vop (always), control (organisation hosts only)

  bool operator==(const Destination&) const = default;
};
Destination destination(const AppState& state, std::string_view host, std::string_view path);

// Resolves the host, then hands the whole request to the front door of a vop address or to
// the control API; 404 for any other host.
boost::asio::awaitable<Result<Response>> dispatch(const AppState& state, Request request);

}  // namespace brevant_vops::web
