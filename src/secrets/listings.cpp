// What secrets exist, never a value: the names a vop sees, the organisation's groups, one group.
// Single statements on the pool, outside any transaction and without locks: each sees the
// committed state before or after a concurrent change, never one in progress.
#include <utility>

#include "secrets/secret_store.h"

namespace brevant_vops::secrets {

namespace {

// `set` is computed in the statement, so no ciphertext ever leaves the database here.
constexpr std::string_view NAMES =
    "SELECT name,encrypted_value IS NOT NULL AS set,NULL::uuid AS group_id,NULL::text AS "
    "group_name FROM vop_secrets WHERE org_id=$1 AND vop_id=$2 UNION ALL SELECT "
    "s.name,true,g.id,g.name FROM org_group_secrets s JOIN org_secret_groups g ON "
    "g.org_id=s.org_id AND g.id=s.group_id JOIN org_secret_group_memberships m ON "
    "m.org_id=g.org_id AND m.group_id=g.id WHERE m.org_id=$1 AND m.vop_id=$2 ORDER BY name";
constexpr std::string_view GROUPS =
    "SELECT g.id,g.name FROM org_secret_groups g WHERE g.org_id=$1 AND ($2::uuid IS NULL OR "
    "EXISTS(SELECT 1 FROM org_secret_group_memberships m WHERE m.org_id=$1 AND m.group_id=g.id "
    "AND m.vop_id=$2)) ORDER BY g.name,g.id";
constexpr std::string_view GROUP = "SELECT id,name FROM org_secret_groups WHERE org_id=$1 AND id=$2";

}  // namespace

boost::asio::awaitable<Result<std::vector<SecretName>>> SecretStore::names(
    model::Uuid org_id, model::Uuid vop_id) const {
  db::Pool on = pool;
  BV_CO_TRY(db::Rows rows, co_await on.query(NAMES, org_id, vop_id));
  co_return read_all<SecretName>(rows);
}

boost::asio::awaitable<Result<std::vector<SecretGroup>>> SecretStore::groups(
    model::Uuid org_id, std::optional<model::Uuid> vop_id) const {
  db::Pool on = pool;
  BV_CO_TRY(db::Rows rows, co_await on.query(GROUPS, org_id, vop_id));
  co_return read_all<SecretGroup>(rows);
}

boost::asio::awaitable<Result<SecretGroup>> SecretStore::group(model::Uuid org_id,
                                                               model::Uuid group_id) const {
  db::Pool on = pool;
  BV_CO_TRY(auto row, co_await on.query_opt(GROUP, org_id, group_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  auto group = SecretGroup::from_row(*row);
  if (!group) co_return std::unexpected(ApiError(std::move(group).error()));
  co_return std::move(*group);
}

}  // namespace brevant_vops::secrets
