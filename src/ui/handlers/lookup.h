#pragma once
// A vop as every workspace address names it: by its name within the signed-in member's
// organisation, with the version its row names as current. And the starter file of a vop made
// from the workspace.
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/version.h"
#include "model/vop.h"

namespace brevant_vops::auth {
struct Member;
}
namespace brevant_vops::web {
struct AppState;
}

namespace brevant_vops::ui {

// The live vop named `segment` (exact text, never read as an id) and its current version.
// 404 NOT_FOUND for an unknown, deleted or other organisation's name; 500 for a live vop
// without a current version.
boost::asio::awaitable<Result<std::pair<model::Vop, model::Version>>> current(
    const web::AppState& state, const auth::Member& member, std::string segment);

// "main.ts" of a new vop: a handler that answers every request with a small hello page.
std::string hello_source();

}  // namespace brevant_vops::ui
