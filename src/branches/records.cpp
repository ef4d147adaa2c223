/*
 * Reads branches and their versions through the pool, and sets the per-transaction values that the
 * version link trigger reads. Each read first confirms that the vop exists, and the version reads
 * also confirm the branch, so a missing one answers 404 rather than an empty result. `head` builds
 * on `get`, and the version reads reuse the same name after that check. `settings` is the only
 * write and runs in the caller's transaction.
 */
#include "branches/records.h"

#include <utility>

#include "db/store.h"
#include "db/store_rows.h"
#include "model/columns_json.h"

namespace brevant_vops::branches {

namespace {

constexpr std::string_view kSelectBranchRow =
    "SELECT name,parent,preview_label,current_version_id FROM vop_branches WHERE org_id=$1 AND "
    "vop_id=$2 AND name=$3";
// `(name='main') DESC` puts the one row where the test is true first; the rest follow by creation
// time, with name breaking ties.
constexpr std::string_view kSelectBranchRows =
    "SELECT name,parent,preview_label,current_version_id FROM vop_branches WHERE org_id=$1 AND "
    "vop_id=$2 ORDER BY (name='main') DESC,created_at,name";
constexpr std::string_view kSelectBranchVersions =
    "SELECT v.* FROM versions v JOIN vop_version_links l ON l.org_id=v.org_id AND "
    "l.vop_id=v.vop_id AND l.version_id=v.id WHERE v.org_id=$1 AND v.vop_id=$2 AND l.branch=$3 "
    "ORDER BY v.sequence DESC";
// `||` merges the link's three fields into the version row's JSON object, so each entry comes back
// as one flat object.
constexpr std::string_view kSelectBranchVersionEntries =
    "SELECT to_jsonb(v)||jsonb_build_object('branch',l.branch,'approver_id',l.approver_id,"
    "'approver_client',l.approver_client) FROM versions v JOIN vop_version_links l ON "
    "l.org_id=v.org_id AND l.vop_id=v.vop_id AND l.version_id=v.id WHERE v.org_id=$1 AND "
    "v.vop_id=$2 AND l.branch=$3 ORDER BY v.sequence DESC";
// `set_config(..., true)` makes each value local to the current transaction, so the settings end
// at commit or rollback and do not carry over to later transactions on the same connection.
constexpr std::string_view kSetLinkSettings =
    "SELECT set_config('app.vops_branch',$1,true),set_config('app.vops_parent',$2,true),"
    "set_config('app.vops_merge_parent',$3,true),set_config('app.vops_approver',$4,true),"
    "set_config('app.vops_approver_client',$5,true)";

// The settings' empty text means "not given".
std::string link_setting(const std::optional<model::Uuid>& id) { return id ? id->str() : ""; }

}  // namespace

void to_json(nlohmann::json& j, const Branch& branch) { j = model::detail::columns_json(branch); }

boost::asio::awaitable<Result<Branch>> get(const db::Store& store, model::Uuid org_id,
                                           model::Uuid vop_id, std::string name) {
  // Checked through the store first, so a missing or deleted vop answers 404 before the branch
  // itself is looked up.
  BV_CO_TRY_VOID(co_await store.get(org_id, vop_id));
  db::Pool pool = store.pool();
  BV_CO_TRY(auto row, co_await pool.query_opt(kSelectBranchRow, org_id, vop_id, name));
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return db::record<Branch>(*row);
}

boost::asio::awaitable<Result<model::Version>> head(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id, std::string name) {
  BV_CO_TRY(auto branch, co_await get(store, org_id, vop_id, std::move(name)));
  // Only a branch still being created lacks a head, and these reads see committed rows only, so an
  // absent head is reported as a server fault rather than a missing resource.
  if (!branch.current_version_id) co_return std::unexpected(ApiError::internal());
  co_return co_await store.version(org_id, vop_id, *branch.current_version_id);
}

boost::asio::awaitable<Result<std::vector<model::Version>>> versions(const db::Store& store,
                                                                     model::Uuid org_id,
                                                                     model::Uuid vop_id,
                                                                     std::string name) {
  // `name` is passed as a copy, not moved, because the query below still needs it; this call only
  // proves the branch exists.
  BV_CO_TRY_VOID(co_await get(store, org_id, vop_id, name));
  db::Pool pool = store.pool();
  BV_CO_TRY(auto rows, co_await pool.query(kSelectBranchVersions, org_id, vop_id, name));
  co_return db::records<model::Version>(rows);
}

boost::asio::awaitable<Result<nlohmann::json>> version_entries(const db::Store& store,
                                                               model::Uuid org_id,
                                                               model::Uuid vop_id,
                                                               std::string name) {
  BV_CO_TRY_VOID(co_await get(store, org_id, vop_id, name));
  db::Pool pool = store.pool();
  BV_CO_TRY(auto rows,
            co_await pool.query(kSelectBranchVersionEntries, org_id, vop_id, name));
  // Column 0 is the single JSON object the query builds per row; the entries keep the query's
  // newest-first order.
  BV_CO_TRY(auto entries,
            rows.map([](const db::Row& row) { return row.get<nlohmann::json>(std::size_t{0}); }));
  co_return nlohmann::json(std::move(entries));
}

boost::asio::awaitable<Result<std::vector<Branch>>> list(const db::Store& store,
                                                         model::Uuid org_id, model::Uuid vop_id) {
  BV_CO_TRY_VOID(co_await store.get(org_id, vop_id));
  db::Pool pool = store.pool();
  BV_CO_TRY(auto rows, co_await pool.query(kSelectBranchRows, org_id, vop_id));
  co_return db::records<Branch>(rows);
}

boost::asio::awaitable<Result<void>> settings(db::Transaction& tx, const std::string& branch,
                                              const std::optional<model::Uuid>& parent,
                                              const std::optional<model::Uuid>& merge_parent,
                                              const std::optional<model::Author>& approver) {
  // Without an approver, both approver values are empty text, which means "not given".
  std::string approver_id = approver ? approver->id.str() : "";
  std::string approver_client = approver ? approver->client : "";
  // The arguments fill $1 to $5 in order: branch, parent, merge parent, approver id, approver
  // client. `query_one` fits because the SELECT yields exactly one row.
  BV_CO_TRY_VOID(co_await tx.query_one(kSetLinkSettings, branch, link_setting(parent),
                                       link_setting(merge_parent), approver_id, approver_client));
  co_return ok();
}

}  // namespace brevant_vops::branches
