/*
 * Builds the service's error values. Each named constructor fixes a status, a code and a message,
 * and the rvalue-only setters chain details or a retry hint onto a fresh error. Database failures
 * become 409 on a unique violation; any other failure becomes a logged 500.
 */
#include "error/api_error.h"

#include "json/strict.h"
#include "log/log.h"
#include "log/targets.h"

namespace brevant_vops {

namespace {
}

// Keys are listed alphabetically, independent of the struct's field order.
nlohmann::json ErrorBody::to_json() const {
  return {{"code", code}, {"details", details}, {"message", message}};
}

ApiError::ApiError(int status, std::string_view code, std::string_view message)
    : status(status), body{std::string(code), std::string(message), nlohmann::json::object()} {}

ApiError ApiError::invalid(std::string_view message) {
  return ApiError(400, "INVALID_REQUEST", message);
}

ApiError ApiError::missing() {
  return ApiError(404, "NOT_FOUND", "This vop or record was not found in your organisation.");
}

ApiError ApiError::forbidden() {
  return ApiError(403, "ORG_MEMBERSHIP_REQUIRED", "You must be a member of this organisation.");
}

ApiError ApiError::unauthenticated() {
  return ApiError(401, "SESSION_REQUIRED", "Sign in with a current member session to continue.");
}

ApiError ApiError::internal() {
  return ApiError(500, "INTERNAL_ERROR", "The service could not complete this operation.");
}

// Goes through the rvalue `details` setter, so the temporary is moved, not copied.
ApiError ApiError::not_in_item2(std::string_view feature) {
  return ApiError(501, "NOT_IN_ITEM_2", "This feature is not available in ITEM-2.")
      .details({{"feature", std::string(feature)}});
}

ApiError ApiError::from(DatabaseFailure failure) {
  // 23505 is the standard SQLSTATE for a unique violation; an empty sqlstate (a client-side
  // failure) falls through to 500.
  if (failure.sqlstate == "23505") {
    return ApiError(409, "ALREADY_EXISTS", "This name or record is already reserved.");
  }
  log::error(log::target::error, "A database operation failed; no row data logged.",
             {{"kind", "database_operation"}});
  return internal();
}

// Callable only on a temporary, e.g. `ApiError::invalid("x").details(...)`; the error is moved out
// rather than copied.
ApiError ApiError::details(nlohmann::json value) && {
  body.details = std::move(value);
  return std::move(*this);
}

ApiError ApiError::with_retry_after(std::int64_t seconds) && {
  retry_after = seconds;
  return std::move(*this);
}

std::string ApiError::display() const { return body.message + " (" + body.code + ")"; }

// Code and message go through json::write, so they print quoted and escaped; a retry_after of 30
// shows as "Some(30)", none as "None".
std::string ApiError::debug() const {
  return fmt::format(
      "ApiError {{ status: {}, body: ErrorBody {{ code: {}, message: {}, details: {} }}, "
      "retry_after: {} }}",
      status, json::write(nlohmann::json(body.code)), json::write(nlohmann::json(body.message)),
      json::write(body.details),
      retry_after ? fmt::format("Some({})", *retry_after) : std::string("None"));
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  return out << error.debug();
}

}  // namespace brevant_vops
