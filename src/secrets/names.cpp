/*
 * Validates vop secret names and converts secret and group rows to their database and JSON forms.
 * A name must look like an uppercase environment variable and must not clash with the runtime's
 * own variables or reserved prefixes. The conflict error is the shared 409 for a name a vop would
 * see twice. SecretName rows come from the listing queries, with group_id and group_name null for
 * a vop's own secrets.
 */
#include "secrets/names.h"

#include <array>

#include <nlohmann/json.hpp>

namespace brevant_vops::secrets {

namespace {

// Names the process environment of a vop's runtime owns, and prefixes of variables that steer
// loaders and runtimes: a vop may not shadow them.
constexpr std::array<std::string_view, 3> reserved_names = {"PATH", "HOME", "TMPDIR"};
constexpr std::array<std::string_view, 6> reserved_prefixes = {"LD_",   "DYLD_", "NODE_",
                                                               "DENO_", "BUN_",  "VOP_"};

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<void> validate_name(std::string_view name) {
  const ApiError refused = ApiError::invalid(
      "Use an uppercase environment name; runtime and VOP_ names are reserved.");
  // For example, "API_KEY" passes, while "1KEY", "api_key" and "" fail here; "NODE_ENV" fails on
  // the prefix check below.
  if (name.empty() || name.size() > 128 || !upper(name.front())) return std::unexpected(refused);
  for (char c : name)
    if (!upper(c) && !digit(c) && c != '_') return std::unexpected(refused);
  for (std::string_view reserved : reserved_names)
    if (name == reserved) return std::unexpected(refused);
  // starts_with reserves each prefix itself as well as every longer name, so "VOP_" alone is
  // refused.
  for (std::string_view prefix : reserved_prefixes)
    if (name.starts_with(prefix)) return std::unexpected(refused);
  return ok();
}

ApiError conflict() {
  return ApiError(409, "SECRET_NAME_CONFLICT",
                  "This name already comes from the vop or an attached group. Remove the "
                  "duplicate before applying this change.");
}

db::DbResult<SecretName> SecretName::from_row(const db::Row& row) {
  return row.read([](const db::Row& r) {
    return SecretName{r.get<std::string>("name"), r.get<bool>("set"),
                      r.get<std::optional<model::Uuid>>("group_id"),
                      r.get<std::optional<std::string>>("group_name")};
  });
}

void to_json(nlohmann::json& j, const SecretName& name) {
  // A vop's own secret has null group fields; a group secret carries its group's id and name.
  j = nlohmann::json{{"group_id", model::id_or_null(name.group_id)},
                     {"group_name", name.group_name ? nlohmann::json(*name.group_name) : nullptr},
                     {"name", name.name},
                     {"set", name.set}};
}

db::DbResult<SecretGroup> SecretGroup::from_row(const db::Row& row) {
  return row.read([](const db::Row& r) {
    return SecretGroup{r.get<model::Uuid>("id"), r.get<std::string>("name")};
  });
}

void to_json(nlohmann::json& j, const SecretGroup& group) {
  j = nlohmann::json{{"id", group.id.str()}, {"name", group.name}};
}

}  // namespace brevant_vops::secrets
