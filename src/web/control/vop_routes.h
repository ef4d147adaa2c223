#pragma once
// The vop record routes under /v1/orgs/{org}/vops: list, create, read one, switch off and on,
// save files. Each parses its input in a fixed order (the order decides which refusal a faulty
// request gets), calls the Store and wraps the result in a JSON object. Validation, locking,
// publication and history are the Store's.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web::vop_routes {

// GET, HEAD vops: 200 {"vops": [...]}, the live vops, most recently updated first.
boost::asio::awaitable<Result<Response>> list(OrgCall call);

// POST vops: 201 {"address", "bypass_token", "version", "vop"}; the token's text is shown here
// and never again.
boost::asio::awaitable<Result<Response>> create(OrgCall call);

// GET, HEAD vops/{vop}: 200 {"files", "triggers", "version", "vop"}.
boost::asio::awaitable<Result<Response>> read(OrgCall call);

// POST vops/{vop}/disable: the body first, then the path; 200 {"vop"}.
boost::asio::awaitable<Result<Response>> disable(OrgCall call);

// POST vops/{vop}/enable: the body must be empty (checked first); 200 {"vop"}.
boost::asio::awaitable<Result<Response>> enable(OrgCall call);

// PUT vops/{vop}/files: the path first, then the body; 200 {"version"}.
boost::asio::awaitable<Result<Response>> save(OrgCall call);

// "https://{name}.{slug}.{app_domain}": the one form of a vop's address.
std::string address(std::string_view name, std::string_view slug, std::string_view app_domain);

}  // namespace brevant_vops::web::vop_routes
