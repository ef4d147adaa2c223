#pragma once
// A vop's file area in the object store, for members and for the vop's own code with its
// store credential: rows of the per-vop resource table (web/vop_resource.h). The key of a
// single file is the one query parameter `key`.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web::vop_files {

// GET store/files: {"files": [FileInfo…]} in key byte order.
boost::asio::awaitable<Result<Response>> list(ResourceCall call);
// GET store/files/export: the ustar archive `files.tar`, streamed; a failure after the headers
// cuts the connection.
boost::asio::awaitable<Result<Response>> archive(ResourceCall call);
// GET store/files/object?key=…: the bytes, as "attachment; filename=blob".
boost::asio::awaitable<Result<Response>> read(ResourceCall call);
// PUT store/files/object?key=…: {"key", "stored": true}.
boost::asio::awaitable<Result<Response>> write(ResourceCall call);
// DELETE store/files/object?key=…: {"deleted": true, "key"}.
boost::asio::awaitable<Result<Response>> remove(ResourceCall call);

}  // namespace brevant_vops::web::vop_files
