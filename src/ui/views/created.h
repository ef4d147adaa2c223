#pragma once
// What a member sees right after making a vop from the list: its address, the default bypass
// token (its text is shown this once) and its one file. The vop screen with its editor and
// panes takes this place once it is built.
#include <string>

#include "model/token.h"
#include "model/version.h"
#include "model/vop.h"

namespace brevant_vops::auth {
struct Member;
}

namespace brevant_vops::ui::view {

std::string created(const auth::Member& member, const model::Vop& vop,
                    const model::Version& version, const model::TokenOnce& token,
                    const std::string& address);

}  // namespace brevant_vops::ui::view
