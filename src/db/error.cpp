/*
 * Builds client errors (message only, no SQLSTATE) and server errors, and converts either to the
 * shared API error through DatabaseFailure.
 */
#include "db/error.h"

namespace brevant_vops::db {

Error Error::client(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

Error Error::server(std::string sqlstate, std::string message, std::string constraint) {
  Error e;
  e.sqlstate = std::move(sqlstate);
  e.message = std::move(message);
  e.constraint = std::move(constraint);
  return e;
}

std::string_view Error::sqlstate_or_none() const {
  // An empty sqlstate, as every client error has, reads as "none".
  return sqlstate.empty() ? std::string_view("none") : std::string_view(sqlstate);
}

ApiError Error::api() const { return ApiError::from(DatabaseFailure{sqlstate, message}); }

}  // namespace brevant_vops::db
