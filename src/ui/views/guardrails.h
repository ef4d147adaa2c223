#pragma once
// Switching a vop off and on from its screen: exactly one of the two is written for a vop. The
// banner tells everyone on the screen that the vop is off, who did it, when and why; the
// switch-off form asks for that reason first. Both post through htmx and replace the screen.
#include <string>

#include "model/vop.h"

namespace brevant_vops::ui::guardrails {

// Empty while the vop is on.
std::string banner(const model::Vop& vop);

// Empty while the vop is off.
std::string switch_form(const model::Vop& vop);

}  // namespace brevant_vops::ui::guardrails
