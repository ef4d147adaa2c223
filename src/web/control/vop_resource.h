#pragma once
// The per-vop data resources behind `/v1/vops/{vop}/…` and `/v1/orgs/{org}/vops/{vop}/…`: the
// vop's database, its file area, its secrets and attached secret groups, and its export
// manifest. The control router hands every such request to `vop_resource`, which decodes the
// path, matches it and the method against the one table below, and refuses everything else
// with 405 before the body is read.
//
// How to add a resource: write `awaitable<Result<Response>> handler(ResourceCall)` (its
// `rest` arrives percent-decoded) and put it into its row of `resource_routes()`. A row
// whose handler is null is part of the path table but not of the build yet: it answers as an
// unmatched route does.
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web {

// One row: the method ("GET" matches GET and HEAD) and the decoded segments after {vop},
// joined by "/", where "{any}" stands for any single segment, empty included.
struct ResourceRoute {
  std::string_view method;
  std::string_view pattern;
  ResourceHandler handler;
};

const std::vector<ResourceRoute>& resource_routes();

boost::asio::awaitable<Result<Response>> vop_resource(ResourceCall call);

// 405 OPERATION_NOT_SUPPORTED, the Store/Secrets text.
ApiError resource_not_supported();

// Percent escapes become bytes ("+" stays "+"); a "%" without two hex digits stays as it is.
// Nothing when the bytes are not UTF-8.
std::optional<std::string> decode_segment(std::string_view segment);

}  // namespace brevant_vops::web
