#pragma once
// The version, comparison and history routes under /v1/orgs/{org}/vops/{vop}: list the
// versions, read one, restore one as a new version, compare two, read the history. Restoring is
// the only write, and it is the Store's entirely.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/uuid.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web::version_routes {

// GET, HEAD vops/{vop}/versions: 200 {"versions": [...]}, highest sequence first.
boost::asio::awaitable<Result<Response>> list(OrgCall call);

// GET, HEAD vops/{vop}/versions/{version}: 200 {"version"}.
boost::asio::awaitable<Result<Response>> read(OrgCall call);

// POST vops/{vop}/versions/{version}/restore: the body first, then the path; 200 {"version"},
// the new version, whose restored_from names {version}.
boost::asio::awaitable<Result<Response>> restore(OrgCall call);

// GET, HEAD vops/{vop}/diff?from=…&to=…: the query first, then the path; 200 {"files", "from",
// "main_file", "to"}.
boost::asio::awaitable<Result<Response>> diff(OrgCall call);

// GET, HEAD vops/{vop}/history: 200 {"events": [...]}, oldest first; a deleted vop's too.
boost::asio::awaitable<Result<Response>> history(OrgCall call);

// The two version ids of a comparison query, taken pair by pair in order; the first faulty pair
// decides the refusal.
struct DiffQuery {
  std::optional<model::Uuid> from;
  std::optional<model::Uuid> to;
};
Result<DiffQuery> diff_query(std::string_view query);

}  // namespace brevant_vops::web::version_routes
