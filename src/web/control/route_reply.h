#pragma once
// Small helpers the record, version and credential routes share.
#include <cstddef>
#include <optional>
#include <utility>

#include "error/result.h"
#include "json/strict.h"
#include "model/uuid.h"
#include "web/control/control_call.h"
#include "web/extract.h"
#include "web/message.h"

namespace brevant_vops::web {

// A JSON object reply; its members come out in ascending byte order of their names.
inline Response reply(int status, const json::Value& object) {
  return Response::json(status, json::write(object));
}

// The id in segment `index` after {org}, parsed when the route reaches that step of its order
// (400 "Record and organisation IDs must be UUIDs.").
inline Result<model::Uuid> path_id(const OrgCall& call, std::size_t index) {
  if (index >= call.rest.size()) return std::unexpected(ApiError::missing());
  return uuid(call.rest[index]);
}

}  // namespace brevant_vops::web
