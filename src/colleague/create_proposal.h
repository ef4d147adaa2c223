#pragma once
// Proposals of a new vop by the colleague (`colleague_creates`): one immutable row per
// operation id that reserves nothing while it waits; applying it creates the vop for the member
// who asked the colleague and records the vop and its first version on the row, once.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "db/store.h"
#include "db/transaction.h"
#include "error/result.h"
#include "model/files.h"
#include "model/row.h"
#include "model/uuid.h"
#include "model/vop.h"

namespace brevant_vops::colleague {

// One row of `colleague_creates`.
struct CreateProposal {
  model::Uuid id;
  model::Uuid org_id;
  model::Uuid colleague_id;
  model::Uuid run_id;
  model::Uuid room_id;
  model::Uuid asked_by_member_id;
  // The creation route's body exactly as received.
  nlohmann::json request_body;
  std::string name;
  std::string main_file;
  model::FileSet files;
  bool approval_required = false;
  std::string approval_request;
  std::string diff_summary;
  // Both null while pending, both set once applied.
  std::optional<model::Uuid> vop_id;
  std::optional<model::Uuid> version_id;

  static constexpr auto columns() {
    using model::row_only;
    return model::columns(
        row_only("id", &CreateProposal::id), row_only("org_id", &CreateProposal::org_id),
        row_only("colleague_id", &CreateProposal::colleague_id),
        row_only("run_id", &CreateProposal::run_id),
        row_only("room_id", &CreateProposal::room_id),
        row_only("asked_by_member_id", &CreateProposal::asked_by_member_id),
        row_only("request_body", &CreateProposal::request_body),
        row_only("name", &CreateProposal::name),
        row_only("main_file", &CreateProposal::main_file),
        row_only("files", &CreateProposal::files),
        row_only("approval_required", &CreateProposal::approval_required),
        row_only("approval_request", &CreateProposal::approval_request),
        row_only("diff_summary", &CreateProposal::diff_summary),
        row_only("vop_id", &CreateProposal::vop_id),
        row_only("version_id", &CreateProposal::version_id));
  }

  template <model::RowLike R>
  static model::Decoded<CreateProposal> from_row(const R& row) {
    return model::read_row<CreateProposal>(row);
  }

  bool applied() const { return vop_id && version_id; }
};

// The member the new vop will belong to; 422 CREATE_NEEDS_THE_ASKING_MEMBER without one.
Result<model::Uuid> asking_member(const auth::Colleague& colleague);

// The organisation's recorded slug; 409 ORG_HAS_NO_VOPS_YET before its first vop.
boost::asio::awaitable<Result<std::string>> create_org_slug(const db::Store& store,
                                                            const auth::Colleague& colleague);

// Reads and locks the creation proposal `id`; nothing when there is none, 403 for a row of
// another colleague, run or room.
boost::asio::awaitable<Result<std::optional<CreateProposal>>> create_proposal_in(
    db::Transaction& tx, const auth::Colleague& colleague, model::Uuid id);

struct AppliedCreate {
  CreateProposal proposal;
  model::Vop vop;
};

// Creates the proposal's vop inside `tx` (version 1 authored by the applying colleague, owned
// by the asking member) and records it on the row. The caller reserves the address and commits.
// The default bypass token's text is dropped here: a colleague's vop never shows it.
boost::asio::awaitable<Result<AppliedCreate>> apply_create_in(const db::Store& store,
                                                              db::Transaction& tx,
                                                              CreateProposal proposal,
                                                              const auth::Colleague& colleague,
                                                              std::string slug);

// The reply of every creation, creation read and creation apply.
boost::asio::awaitable<Result<nlohmann::json>> create_result(const db::Store& store,
                                                            const CreateProposal& proposal,
                                                            const auth::Colleague& colleague);

// 409 ADDRESS_HELD_BY_VOP / ADDRESS_HELD_BY_DELETED_VOP when a vop of the organisation has, or
// had, the name.
boost::asio::awaitable<Result<void>> name_free(const db::Store& store, db::Transaction& tx,
                                               model::Uuid org_id, const std::string& name);

}  // namespace brevant_vops::colleague
