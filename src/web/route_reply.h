#pragma once
// Small helpers the record, version and credential routes share.
#include <optional>
#include <utility>

#include "error/result.h"
#include "json/strict.h"
#include "model/author.h"
#include "web/response.h"

namespace brevant_vops::web {

// A JSON object reply; its members come out in ascending byte order of their names.
inline Response reply(int status, const json::Value& object) {
  return Response::json(status, json::write(object));
}

// The router derives an author for every write; a write route reached without one refuses as
// an unauthenticated request would rather than record an anonymous change.
inline Result<model::Author> required(std::optional<model::Author> author) {
  if (!author) return std::unexpected(ApiError::unauthenticated());
  return std::move(*author);
}

}  // namespace brevant_vops::web
