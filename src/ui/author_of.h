#pragma once
// The attribution words a workspace view shows for a change: the viewer's own changes by the
// viewer's e-mail, others by their label or by kind and id. The text is not escaped; the view
// that inserts it escapes it.
#include <optional>
#include <string>

#include "model/author.h"
#include "model/uuid.h"

namespace brevant_vops::auth {
struct Member;
}

namespace brevant_vops::ui::view {

std::string author_of(model::AuthorKind kind, const model::Uuid& author_id,
                      const std::optional<std::string>& label, const auth::Member& member);

}  // namespace brevant_vops::ui::view
