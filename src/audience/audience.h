#pragma once
// Who may open a vop on its address: its saved audience, the canonical invited list, and the
// two questions the front door and the audience routes ask of it. Bypass tokens are no part of
// the audience and keep working whatever it says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "db/pool.h"
#include "db/row.h"
#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::audience {

// Declared in widening order: a later mode admits more.
enum class Mode { members, invited, public_ };

std::string_view to_string(Mode mode);
std::optional<Mode> mode_from(std::string_view text);

struct Audience {
  Mode audience = Mode::members;
  // Canonical, sorted, without duplicates; empty unless the mode is invited.
  std::vector<std::string> invited;
  // Grows by exactly 1 with every applied change; a change names the revision it loaded.
  std::int64_t revision = 0;

  // May this signed-in member open the vop of `org_id`? Only the invited list is consulted,
  // never the mode: the caller decides by mode.
  bool admits(const auth::Member& member, const model::Uuid& org_id) const;
  // Would saving `mode` with the canonical `list` admit anyone the saved audience does not?
  bool widens(Mode mode, const std::vector<std::string>& list) const;

  // From a row with the columns audience, invited and revision; an unknown mode text is a
  // decoding failure of the database.
  static Result<Audience> from_row(const db::Row& row);

  bool operator==(const Audience&) const = default;
};

void to_json(nlohmann::json& j, const Audience& audience);

// The saved audience of a live vop, read outside any transaction; 404 NOT_FOUND for a vop that
// is unknown or deleted.
boost::asio::awaitable<Result<Audience>> read(db::Pool pool, model::Uuid org_id,
                                              model::Uuid vop_id);

// The submitted entries in canonical form, sorted; 422 INVALID_INVITEE or DUPLICATE_INVITEE
// naming the 1-based entry.
Result<std::vector<std::string>> canonical_invites(const std::vector<std::string>& submitted);

// At most 253 bytes, at least one dot, every label 1–63 of a–z, 0–9 and inner hyphens.
bool domain_valid(std::string_view domain);

// 422 INVALID_INVITEE for the entry at zero-based `index`.
ApiError invalid_invitee(std::size_t index);

}  // namespace brevant_vops::audience
