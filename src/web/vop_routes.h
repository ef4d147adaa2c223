#pragma once
// The vop record routes under /v1/orgs/{org}/vops: list, create, read one, switch off and on,
// save files. Each parses its input in a fixed order (the order decides which refusal a faulty
// request gets), calls the Store and wraps the result in a JSON object.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/author.h"
#include "model/uuid.h"
#include "web/request.h"
#include "web/response.h"

namespace brevant_vops::auth {
struct Member;
}
namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::web::vop_routes {

// GET, HEAD vops: 200 {"vops": [...]}, the live vops, most recently updated first.
boost::asio::awaitable<Result<Response>> list(const db::Store& store, model::Uuid org_id);

// POST vops: 201 {"address", "bypass_token", "version", "vop"}; the token's text is shown here
// and never again. `app_domain` forms the address.
boost::asio::awaitable<Result<Response>> create(const db::Store& store, std::string app_domain,
                                                auth::Member member,
                                                std::optional<model::Author> author,
                                                Request request);

// GET, HEAD vops/{vop}: 200 {"files", "triggers", "version", "vop"}.
boost::asio::awaitable<Result<Response>> read(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment);

// POST vops/{vop}/disable: body first, then the path; 200 {"vop"}.
boost::asio::awaitable<Result<Response>> disable(const db::Store& store, model::Uuid org_id,
                                                 std::string vop_segment,
                                                 std::optional<model::Author> author,
                                                 Request request);

// POST vops/{vop}/enable: the body must be empty; 200 {"vop"}.
boost::asio::awaitable<Result<Response>> enable(const db::Store& store, model::Uuid org_id,
                                                std::string vop_segment,
                                                std::optional<model::Author> author,
                                                Request request);

// PUT vops/{vop}/files: the path first, then the body; 200 {"version"}.
boost::asio::awaitable<Result<Response>> save(const db::Store& store, model::Uuid org_id,
                                              std::string vop_segment,
                                              std::optional<model::Author> author,
                                              Request request);

// "https://{name}.{slug}.{app_domain}": the one form of a vop's address.
std::string address(std::string_view name, std::string_view slug, std::string_view app_domain);

}  // namespace brevant_vops::web::vop_routes
