#pragma once
// Which vop, and which branch of it, a vop address names: the host catalogue's row for the
// organisation label and the vop label (a preview label "name--branch" is the catalogue's to
// match; it is never split here), the vop as seen through that branch, and the vop's saved
// audience, read with the vop row.
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  // The vop row's own main file: the live vop's, whatever branch is addressed.
  std::string own_main_file;
  // The branch head's version row, whole; none when the branch has no head.
  std::optional<db::Rows> head_version;
  // The answers to the caller's `along` reads, in their order, untouched.
  db::BatchResult along;
};

// Reads of the caller's that need nothing but the addressed vop's ids; they travel with the
// vop row, so a visit's reads cost one round trip after the catalogue's.
using AlongReads =
    std::function<std::vector<db::Statement>(const model::Uuid& org_id, const model::Uuid& vop_id)>;

// 404 NOT_FOUND when the catalogue has no row; database failures through the shared conversion.
// The vop row, the head and `along` are read under one sync point: one snapshot, and a failed
// read leaves the later ones unrun (their answers say so).
boost::asio::awaitable<Result<Routed>> route(db::Pool pool, std::string org_label,
                                             std::string vop_label, AlongReads along = {});

}  // namespace brevant_vops::branches
