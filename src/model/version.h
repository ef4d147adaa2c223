#pragma once
// An immutable snapshot of a vop, read from `versions`.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/author.h"
#include "model/files.h"
#include "model/row.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model {

struct Version {
  Uuid id;
  Uuid org_id;
  Uuid vop_id;
  // 1, 2, 3 … within the vop.
  std::int64_t sequence = 0;
  std::string main_file;
  // Stored in the jsonb column `files` as one object of strings.
  FileSet files;
  AuthorKind author_kind = AuthorKind::member;
  Uuid author_id;
  std::string client;
  // Display label of a colleague author.
  std::optional<std::string> author_label;
  // The version this one restores.
  std::optional<Uuid> restored_from;
  Time created_at;

  static constexpr auto columns() {
    return model::columns(
        column("id", &Version::id), column("org_id", &Version::org_id),
        column("vop_id", &Version::vop_id), column("sequence", &Version::sequence),
        column("main_file", &Version::main_file), column("files", &Version::files),
        column("author_kind", &Version::author_kind), column("author_id", &Version::author_id),
        column("client", &Version::client), column("author_label", &Version::author_label),
        column("restored_from", &Version::restored_from),
        column("created_at", &Version::created_at));
  }

  template <RowLike R>
  static Decoded<Version> from_row(const R& row) {
    return read_row<Version>(row);
  }

  bool operator==(const Version&) const = default;
};

void to_json(nlohmann::json& j, const Version& version);

}  // namespace brevant_vops::model
