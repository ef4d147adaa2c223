#pragma once
// The one error value of the service and its JSON envelope.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>


namespace brevant_vops {

struct ErrorBody {
  std::string code;
  std::string message;
  nlohmann::json details = nlohmann::json::object();

  // {"code":…, "details":…, "message":…}; the trigger engine stores refusals this way.
  nlohmann::json to_json() const;

  bool operator==(const ErrorBody&) const = default;
};

// A failure reported by the database client or server. `sqlstate` is empty for failures of
// the client itself (connection, time-out, decoding). `message` is for the developer's eyes in
// a debugger only: it may hold row data, so nothing ever logs or shows it.
struct DatabaseFailure {
  std::string sqlstate;
  std::string message;
};

class ApiError {
 public:
  int status = 500;
  ErrorBody body;
  std::optional<std::int64_t> retry_after;

  ApiError(int status, std::string_view code, std::string_view message);

  static ApiError invalid(std::string_view message);
  static ApiError missing();
  static ApiError forbidden();
  static ApiError unauthenticated();
  static ApiError internal();
  static ApiError not_in_item2(std::string_view feature);
  // 409 ALREADY_EXISTS for a unique violation; otherwise 500 INTERNAL_ERROR and one error
  // event that carries nothing of the failure.
  static ApiError from(DatabaseFailure failure);

  // The same error with `details` replaced whole.
  ApiError details(nlohmann::json value) &&;
  ApiError with_retry_after(std::int64_t seconds) &&;

  // "message (CODE)"
  std::string display() const;
  // Field by field in declared order.
  std::string debug() const;

  bool operator==(const ApiError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ApiError& error);

}  // namespace brevant_vops
