#pragma once
// Save and restore proposals of the colleague (`colleague_saves`): one immutable row per
// operation id, whose only later change is the version that applying it produced. These are the
// Store's colleague operations; they take the Store as their first argument and live here, with
// the rest of the colleague's code, rather than among the general Store operations.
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

// One row of `colleague_saves`.
struct Proposal {
  model::Uuid id;
  model::Uuid org_id;
  model::Uuid vop_id;
  model::Uuid colleague_id;
  model::Uuid run_id;
  model::Uuid room_id;
  // {"body": the route's JSON body as received, "restore": version id text or null}.
  nlohmann::json request_body;
  model::Uuid base_version_id;
  std::string main_file;
  // The complete file set the proposal leaves.
  model::FileSet files;
  std::optional<model::Uuid> restored_from;
  bool approval_required = false;
  std::string approval_request;
  std::string diff_summary;
  // Null while pending.
  std::optional<model::Uuid> version_id;

  static constexpr auto columns() {
    using model::row_only;
    return model::columns(
        row_only("id", &Proposal::id), row_only("org_id", &Proposal::org_id),
        row_only("vop_id", &Proposal::vop_id), row_only("colleague_id", &Proposal::colleague_id),
        row_only("run_id", &Proposal::run_id), row_only("room_id", &Proposal::room_id),
        row_only("request_body", &Proposal::request_body),
        row_only("base_version_id", &Proposal::base_version_id),
        row_only("main_file", &Proposal::main_file), row_only("files", &Proposal::files),
        row_only("restored_from", &Proposal::restored_from),
        row_only("approval_required", &Proposal::approval_required),
        row_only("approval_request", &Proposal::approval_request),
        row_only("diff_summary", &Proposal::diff_summary),
        row_only("version_id", &Proposal::version_id));
  }

  template <model::RowLike R>
  static model::Decoded<Proposal> from_row(const R& row) {
    return model::read_row<Proposal>(row);
  }
};

// The stored form of what a save or restore route received; two are the same request when they
// are equal as JSON values (object members compare as sets).
nlohmann::json request_record(const nlohmann::json& body,
                              const std::optional<model::Uuid>& restore);

// Reads and locks the proposal `id` of the vop; nothing when there is none. A row of another
// colleague, run or room: 403 ORG_MEMBERSHIP_REQUIRED.
boost::asio::awaitable<Result<std::optional<Proposal>>> proposal_in(
    db::Transaction& tx, const auth::Colleague& colleague, model::Uuid vop_id, model::Uuid id);

// Applies a pending proposal to the vop locked in `tx`, as a version authored by the applying
// colleague; the caller commits. 409 VERSION_CONFLICT once the vop has moved on.
boost::asio::awaitable<Result<Proposal>> apply_in(const db::Store& store, db::Transaction& tx,
                                                  model::Vop vop, Proposal proposal,
                                                  const auth::Colleague& colleague);

// The reply of every save, restore, proposal read and apply, read after the commit.
boost::asio::awaitable<Result<nlohmann::json>> proposal_result(const db::Store& store,
                                                              const Proposal& proposal,
                                                              const auth::Colleague& colleague);

// The same colleague, run and room as the credential that proposed, within its organisation.
bool same_proposer(const auth::Colleague& colleague, const model::Uuid& org_id,
                   const model::Uuid& colleague_id, const model::Uuid& run_id,
                   const model::Uuid& room_id);

}  // namespace brevant_vops::colleague
