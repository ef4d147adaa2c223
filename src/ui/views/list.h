#pragma once
// The body of the workspace's home page: the organisation's vops in one table, the remix form
// and the creation form. A `main` element, without the shell.
#include <string>
#include <utility>
#include <vector>

#include "model/version.h"
#include "model/vop.h"

namespace brevant_vops::auth {
struct Member;
}

namespace brevant_vops::ui::view {

std::string list(const auth::Member& member,
                 const std::vector<std::pair<model::Vop, model::Version>>& vops);

}  // namespace brevant_vops::ui::view
