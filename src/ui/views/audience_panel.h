#pragma once
// The Audience pane: the saved audience as a form the screen script submits to the control
// API, the revision a change must name, and the history of audience changes, newest first.
#include <string>
#include <vector>

#include "audience/audience.h"
#include "model/history.h"

namespace brevant_vops::auth {
struct Member;
}

namespace brevant_vops::ui::view {

// `events`: the vop's history in ascending sequence; only "audience.changed" is shown.
std::string audience_panel(const auth::Member& member, const audience::Audience& saved,
                           const std::vector<model::HistoryEvent>& events);

}  // namespace brevant_vops::ui::view
