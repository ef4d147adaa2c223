#pragma once
// The Triggers pane's fixed markup, written once with the screen: the vop's mail address, the
// endpoint panel, the two attach forms offering the current version's files, and empty places
// that triggers.js fills from the control API.
#include <string>

#include "model/version.h"
#include "model/vop.h"

namespace brevant_vops::auth {
struct Member;
}

namespace brevant_vops::ui::triggers {

std::string pane(const auth::Member& member, const model::Vop& vop,
                 const model::Version& version, bool hidden);

}  // namespace brevant_vops::ui::triggers
