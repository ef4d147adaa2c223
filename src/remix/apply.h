#pragma once
// Applying a change request: a three-way merge of the request's frozen files into the target
// branch's current version, from the base the request recorded. A preview shows the merge and
// writes nothing; a publish needs an explicit resolution of every conflicting path, publishes
// one new version on the target branch (authored by the proposer, approved by the applying
// member), and marks the request applied, once.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "branches/bodies.h"
#include "branches/merge.h"
#include "error/result.h"
#include "json/record.h"
#include "model/author.h"
#include "model/uuid.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::remix {

// The body of POST change-requests/{id}/apply.
struct Apply {
  // The target branch's current version as the client last saw it.
  model::Uuid base_version_id;
  bool preview = false;
  // Absent and null alike: none given.
  std::optional<branches::Resolutions> resolutions;
  std::optional<std::string> resolved_main_file;

  static constexpr auto json_fields() {
    return json::fields(json::required("base_version_id", &Apply::base_version_id),
                        json::optional("preview", &Apply::preview),
                        json::optional("resolutions", &Apply::resolutions),
                        json::optional("resolved_main_file", &Apply::resolved_main_file));
  }

  bool operator==(const Apply&) const = default;
};

// A preview: {"diff" (from the request's base to its files), "plan", "request" (the whole
// row)}. A publish: {"approver_client", "approver_id", "version"}. `approver` is the applying
// member's author.
boost::asio::awaitable<Result<nlohmann::json>> apply(const db::Store& store,
                                                     const model::Author& approver,
                                                     model::Uuid org_id, model::Uuid vop_id,
                                                     model::Uuid request_id, Apply body);

}  // namespace brevant_vops::remix
