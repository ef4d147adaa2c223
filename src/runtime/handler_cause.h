#pragma once
// The supervisor's account of why a vop's handler failed, carried on the visitor's response as
// an extension (never sent). The request-run recording copies its members into the failure
// details of a visit answered with a 5xx status. The object is the supervisor's own: the
// service reads no member of it and adds none.
//
//   if (auto cause = response.extensions.get<runtime::HandlerCause>()) … cause->object …
#include <nlohmann/json.hpp>

namespace brevant_vops::runtime {

struct HandlerCause {
  // Always a JSON object.
  nlohmann::json object;
};

}  // namespace brevant_vops::runtime
