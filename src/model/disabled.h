#pragma once
// The switched-off state of a vop, built fresh from the vop's columns each time it is needed
// (Vop::disabled) and never stored. Refused entry points answer with Disabled::refusal.
#include <optional>
#include <string>

#include "error/api_error.h"
#include "model/author.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model {

struct Disabled {
  std::string reason;
  std::optional<std::string> label;
  Uuid id;
  Time at;
  AuthorKind kind = AuthorKind::member;

  // The label when set, else a phrase for the kind ("A member of your organisation", …).
  std::string who() const;
  // "This vop is switched off. {who} switched it off on 05 Mar 2026 at 14:07 UTC, and gave
  // this reason: “{reason}”. …" The minute is truncated, never rounded.
  std::string sentence() const;
  // 403 VOP_DISABLED with the sentence and details disabled_at, reason, disabled_by,
  // disabled_by_kind, disabled_by_id and action.
  ApiError refusal() const;

  bool operator==(const Disabled&) const = default;
};

}  // namespace brevant_vops::model
