#pragma once
// The Versions pane's markup: the saves of one branch with their actions and the comparison
// form, the stored files of one version, and the difference of two versions.
#include <string>
#include <vector>

#include "model/version.h"
#include "model/vop.h"

namespace brevant_vops::auth {
struct Member;
}

namespace brevant_vops::ui::view {

// `versions` in display order (highest sequence first); `vop.current_version_id` is marked
// "Current".
std::string version_list(const auth::Member& member, const model::Vop& vop,
                         const std::vector<model::Version>& versions);

std::string version_detail(const model::Version& version);

// `from` is the "Before" side, `to` the "After" side.
std::string difference(const model::Version& from, const model::Version& to);

}  // namespace brevant_vops::ui::view
