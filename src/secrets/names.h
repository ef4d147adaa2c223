#pragma once
// Secret names, the records in which secrets are listed, and the bodies of the secret routes.
// No record here ever holds a value: the secret API is write-only, and a listing tells only
// whether a name has one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/row.h"
#include "error/result.h"
#include "json/record.h"
#include "model/uuid.h"

namespace brevant_vops::secrets {

// 1 to 128 bytes of A–Z, 0–9 and "_", a letter first; not PATH, HOME or TMPDIR, and not
// beginning with LD_, DYLD_, NODE_, DENO_, BUN_ or VOP_. Every failure is the same 400.
Result<void> validate_name(std::string_view name);

// 409 SECRET_NAME_CONFLICT: one name would reach one vop from two sources.
ApiError conflict();

// One name a vop sees, as listed.
struct SecretName {
  std::string name;
  // A sealed value is stored; false for a name that exists without one (unset).
  bool set = false;
  // The group that supplies the name; both absent for the vop's own secret.
  std::optional<model::Uuid> group_id;
  std::optional<std::string> group_name;

  // From the columns "name", "set", "group_id" and "group_name".
  static db::DbResult<SecretName> from_row(const db::Row& row);

  bool operator==(const SecretName&) const = default;
};

// Always all four members, absent ones as null.
void to_json(nlohmann::json& j, const SecretName& name);

struct SecretGroup {
  model::Uuid id;
  std::string name;

  // From the columns "id" and "name".
  static db::DbResult<SecretGroup> from_row(const db::Row& row);

  bool operator==(const SecretGroup&) const = default;
};

void to_json(nlohmann::json& j, const SecretGroup& group);

// Sets one secret's value; the empty text is a value.
struct SetSecret {
  std::string value;

  static constexpr auto json_fields() {
    return json::fields(json::required("value", &SetSecret::value));
  }

  bool operator==(const SetSecret&) const = default;
};

// Creates a secret group; the name's rules belong to the group's creation.
struct CreateGroup {
  std::string name;

  static constexpr auto json_fields() {
    return json::fields(json::required("name", &CreateGroup::name));
  }

  bool operator==(const CreateGroup&) const = default;
};

// Every row of a listing statement, or the database error through the shared conversion.
template <class T>
Result<std::vector<T>> read_all(const db::Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    auto one = T::from_row(row);
    if (!one) return std::unexpected(ApiError(std::move(one).error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace brevant_vops::secrets
