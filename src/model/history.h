#pragma once
// One append-only record of a change, read from `history_events`. The sequence is the row's
// identity, assigned by the database in insertion order.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "model/author.h"
#include "model/row.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model {

struct HistoryEvent {
  std::int64_t sequence = 0;
  Uuid id;
  Uuid org_id;
  Uuid vop_id;
  // A dotted name such as "vop.created".
  std::string kind;
  AuthorKind author_kind = AuthorKind::member;
  Uuid author_id;
  std::string client;
  // As stored (jsonb, {} by default).
  nlohmann::json details = nlohmann::json::object();
  Time created_at;

  static constexpr auto columns() {
    return model::columns(
        column("sequence", &HistoryEvent::sequence), column("id", &HistoryEvent::id),
        column("org_id", &HistoryEvent::org_id), column("vop_id", &HistoryEvent::vop_id),
        column("kind", &HistoryEvent::kind), column("author_kind", &HistoryEvent::author_kind),
        column("author_id", &HistoryEvent::author_id), column("client", &HistoryEvent::client),
        column("details", &HistoryEvent::details),
        column("created_at", &HistoryEvent::created_at));
  }

  template <RowLike R>
  static Decoded<HistoryEvent> from_row(const R& row) {
    return read_row<HistoryEvent>(row);
  }

  bool operator==(const HistoryEvent&) const = default;
};

void to_json(nlohmann::json& j, const HistoryEvent& event);

}  // namespace brevant_vops::model
