#pragma once
// One hosted unit of an organisation, read from `vops`. Other columns of that table (the
// invited list, the audience revision, the source visibility) belong to the code that owns
// them and are read separately.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/author.h"
#include "model/disabled.h"
#include "model/row.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model {

struct Vop {
  Uuid id;
  Uuid org_id;
  Uuid owner_member_id;
  // Its address label, unique in the organisation for ever.
  std::string name;
  // "members", "invited" or "public".
  std::string audience;
  std::string main_file;
  std::optional<Uuid> current_version_id;
  Time created_at;
  Time updated_at;
  std::optional<Time> last_run_at;
  std::optional<Time> deleted_at;
  std::optional<Time> recover_until;
  std::optional<Time> disabled_at;
  std::optional<std::string> disabled_reason;
  std::optional<AuthorKind> disabled_by_kind;
  std::optional<Uuid> disabled_by_id;
  std::optional<std::string> disabled_by_label;

  static constexpr auto columns() {
    return model::columns(
        column("id", &Vop::id), column("org_id", &Vop::org_id),
        column("owner_member_id", &Vop::owner_member_id), column("name", &Vop::name),
        column("audience", &Vop::audience), column("main_file", &Vop::main_file),
        column("current_version_id", &Vop::current_version_id),
        column("created_at", &Vop::created_at), column("updated_at", &Vop::updated_at),
        column("last_run_at", &Vop::last_run_at), column("deleted_at", &Vop::deleted_at),
        column("recover_until", &Vop::recover_until), column("disabled_at", &Vop::disabled_at),
        column("disabled_reason", &Vop::disabled_reason),
        column("disabled_by_kind", &Vop::disabled_by_kind),
        column("disabled_by_id", &Vop::disabled_by_id),
        column("disabled_by_label", &Vop::disabled_by_label));
  }

  template <RowLike R>
  static Decoded<Vop> from_row(const R& row) {
    return read_row<Vop>(row);
  }

  // Switched off only when reason, time, kind and id are all set; the label is optional.
  std::optional<Disabled> disabled() const;

  bool operator==(const Vop&) const = default;
};

void to_json(nlohmann::json& j, const Vop& vop);

}  // namespace brevant_vops::model
