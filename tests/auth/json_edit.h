#pragma once
// Variations of a JSON object for tables of cases.
#include <string>

#include <nlohmann/json.hpp>

namespace brevant_vops::auth::testing {

inline nlohmann::json with(nlohmann::json value, const nlohmann::json& changes) {
  value.update(changes);
  return value;
}

inline nlohmann::json without(nlohmann::json value, const std::string& name) {
  value.erase(name);
  return value;
}

}  // namespace brevant_vops::auth::testing
