#pragma once
// One trigger of a vop, read from `triggers`. The lease columns are read with every trigger
// but never written to JSON: a lease is the engine's business, not the member's.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/author.h"
#include "model/row.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model {

struct Trigger {
  Uuid id;
  Uuid org_id;
  Uuid vop_id;
  // The file the trigger runs.
  std::string file_path;
  // "request", "schedule" or "inbox".
  std::string kind;
  bool enabled = false;
  AuthorKind author_kind = AuthorKind::member;
  Uuid author_id;
  std::string client;
  Time created_at;
  Time updated_at;
  std::optional<std::int64_t> interval_seconds;
  std::optional<std::string> cron;
  std::optional<Time> next_run_at;
  std::optional<Time> last_run_at;
  std::optional<Uuid> lease_id;
  std::optional<Time> lease_until;

  static constexpr auto columns() {
    return model::columns(
        column("id", &Trigger::id), column("org_id", &Trigger::org_id),
        column("vop_id", &Trigger::vop_id), column("file_path", &Trigger::file_path),
        column("kind", &Trigger::kind), column("enabled", &Trigger::enabled),
        column("author_kind", &Trigger::author_kind), column("author_id", &Trigger::author_id),
        column("client", &Trigger::client), column("created_at", &Trigger::created_at),
        column("updated_at", &Trigger::updated_at),
        column("interval_seconds", &Trigger::interval_seconds), column("cron", &Trigger::cron),
        column("next_run_at", &Trigger::next_run_at), column("last_run_at", &Trigger::last_run_at),
        row_only("lease_id", &Trigger::lease_id), row_only("lease_until", &Trigger::lease_until));
  }

  template <RowLike R>
  static Decoded<Trigger> from_row(const R& row) {
    return read_row<Trigger>(row);
  }

  bool operator==(const Trigger&) const = default;
};

void to_json(nlohmann::json& j, const Trigger& trigger);

}  // namespace brevant_vops::model
