#pragma once
// Every request enters here: web::router → web::entry → web::dispatch → the vop front door
// (web::serve_vop) or the control API (web::control). The entry renders refusals and applies
// the response rules shared by every answer.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/app_state.h"
#include "web/handler.h"
#include "web/request.h"
#include "web/response.h"

namespace brevant_vops::web {

// The one handler of the server: every method and path reaches web::entry with its own copy
// of the state.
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
boost::asio::awaitable<Response> entry(AppState state, Request request);

// Chooses the handler by the normalised host.
boost::asio::awaitable<Result<Response>> dispatch(AppState state, Request request);

}  // namespace brevant_vops::web
