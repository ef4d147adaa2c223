#pragma once
// The version, comparison and history routes under /v1/orgs/{org}/vops/{vop}: list the
// versions, read one, restore one as a new version, compare two, read the history.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/author.h"
#include "model/uuid.h"
#include "web/request.h"
#include "web/response.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::web::version_routes {

// GET, HEAD vops/{vop}/versions: 200 {"versions": [...]}, highest sequence first.
boost::asio::awaitable<Result<Response>> list(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment);

// GET, HEAD vops/{vop}/versions/{version}: 200 {"version"}.
boost::asio::awaitable<Result<Response>> read(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment,
                                              std::string version_segment);

// POST vops/{vop}/versions/{version}/restore: body first, then the path; 200 {"version"}, the
// new version whose restored_from names {version}.
boost::asio::awaitable<Result<Response>> restore(const db::Store& store, model::Uuid org_id,
                                                 std::string vop_segment,
                                                 std::string version_segment,
                                                 std::optional<model::Author> author,
                                                 Request request);

// GET, HEAD vops/{vop}/diff?from=…&to=…: 200 {"files", "from", "main_file", "to"}. `query` is
// the raw query string (absent counts as empty).
boost::asio::awaitable<Result<Response>> diff(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment,
                                              std::optional<std::string> query);

// GET, HEAD vops/{vop}/history: 200 {"events": [...]}, oldest first; readable for a deleted vop.
boost::asio::awaitable<Result<Response>> history(const db::Store& store, model::Uuid org_id,
                                                 std::string vop_segment);

// The two version ids of a comparison query, taken pair by pair in order; the first faulty
// pair decides the refusal.
struct DiffQuery {
  std::optional<model::Uuid> from;
  std::optional<model::Uuid> to;
};
Result<DiffQuery> diff_query(std::string_view query);

}  // namespace brevant_vops::web::version_routes
