#pragma once
// The e-mail worker's routes under /v1/internal/inbox: attachment uploads (PUT
// /v1/internal/inbox/attachments/{attachment}) and the parsed message (POST /v1/internal/inbox).
// They authenticate the worker themselves, before anything else, and answer every method and
// path under the prefix.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/app_state.h"
#include "web/message.h"

namespace brevant_vops::triggers::http {

boost::asio::awaitable<Result<web::Response>> internal(const web::AppState& state,
                                                       web::Request request);

}  // namespace brevant_vops::triggers::http
