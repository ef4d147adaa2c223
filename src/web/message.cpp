/*
 * Renders an ApiError as a JSON response, placing its body under "error" and adding retry-after in
 * whole seconds when the error carries one.
 */
#include "web/message.h"

#include <string>
#include <utility>

#include "json/strict.h"

namespace brevant_vops::web {

Response error_response(ApiError error) {
  nlohmann::json envelope = {{"error", error.body.to_json()}};
  auto response = Response::json(error.status, json::write(envelope));
  if (error.retry_after) response.set_header("retry-after", std::to_string(*error.retry_after));
  return response;
}

}  // namespace brevant_vops::web
