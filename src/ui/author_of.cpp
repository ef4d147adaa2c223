/*
 * Builds the attribution text for a change: the viewer's own member changes show their e-mail with
 * "member", others a non-empty label, otherwise kind and id.
 */
#include "ui/author_of.h"

#include <fmt/format.h>

#include "auth/auth.h"

namespace brevant_vops::ui::view {

std::string author_of(model::AuthorKind kind, const model::Uuid& author_id,
                      const std::optional<std::string>& label, const auth::Member& member) {
  if (kind == model::AuthorKind::member && author_id == member.member_id)
    return fmt::format("{} · {}", member.email, "member");
  if (label && !label->empty()) return *label;
  return fmt::format("{} {}", model::to_string(kind), author_id.str());
}

}  // namespace brevant_vops::ui::view
