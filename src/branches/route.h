#pragma once
// Which vop, and which branch of it, a vop address names: the host catalogue's row for the
// organisation label and the vop label (a preview label "name--branch" is the catalogue's to
// match; it is never split here), the vop as seen through that branch, and the vop's saved
// audience, read with the vop row.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audience/audience.h"
#include "db/pool.h"
#include "error/result.h"
#include "model/vop.h"

namespace brevant_vops::branches {

struct Routed {
  // The vop row, deleted or not, with `current_version_id` the branch head and `main_file`
  // that head's main file (the vop's own when the branch has no head).
  model::Vop vop;
  // "main" for the vop's own address.
  std::string branch;
  // The vop's saved audience, from the same row.
  audience::Audience audience;
};

// 404 NOT_FOUND when the catalogue has no row; database failures through the shared conversion.
boost::asio::awaitable<Result<Routed>> route(db::Pool pool, std::string org_label,
                                             std::string vop_label);

}  // namespace brevant_vops::branches
