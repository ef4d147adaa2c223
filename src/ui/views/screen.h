#pragma once
// The body of a vop's workspace page: heading and address, the switched-off banner, the branch
// bar, the one-time token after a creation, the file editor, the rendered app, six panes and
// the switch-off form. Everything the browser scripts act on is a data attribute of the root.
#include <optional>
#include <string>
#include <vector>

#include "audience/audience.h"
#include "model/history.h"
#include "model/version.h"
#include "model/vop.h"

namespace brevant_vops::auth {
struct Member;
}

namespace brevant_vops::ui::view {

struct ScreenInput {
  const auth::Member& member;
  const model::Vop& vop;
  // The vop's current version.
  const model::Version& version;
  // The "main" branch's versions, newest first.
  const std::vector<model::Version>& versions;
  std::string app_domain;
  const audience::Audience& audience;
  const std::vector<model::HistoryEvent>& history;
  // The default bypass token's text, only on the answer to a creation.
  std::optional<std::string> born_token;
};

// A `main` element with id "workspace", without the page shell.
std::string screen(const ScreenInput& input);

}  // namespace brevant_vops::ui::view
