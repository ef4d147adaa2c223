// Organisation secret groups: creating one, listing the names it holds, and setting or deleting
// one of its secrets, which reaches every vop the group is attached to at once.
#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/history.h"
#include "model/text.h"
#include "secrets/refresh.h"
#include "secrets/secret_store.h"
#include "secrets/transaction.h"

namespace brevant_vops::secrets {

namespace {

// Ascending id order: every writer that locks several vop rows locks them in this order, so
// two of them never wait for each other crosswise.
constexpr std::string_view LOCK_MEMBERS =
    "SELECT k.id FROM vops k JOIN org_secret_group_memberships m ON m.org_id=k.org_id AND "
    "m.vop_id=k.id WHERE m.org_id=$1 AND m.group_id=$2 ORDER BY k.id FOR UPDATE OF k";
// True when some vop attached to this group already sees the name, either from its own vop_secrets
// row or from another group it belongs to. The group's own row is excluded by n.group_id<>$2, so
// overwriting a value this group already holds is not a conflict.
constexpr std::string_view MEMBER_SEES_NAME =
    "SELECT EXISTS(SELECT 1 FROM org_secret_group_memberships m WHERE m.org_id=$1 AND "
    "m.group_id=$2 AND (EXISTS(SELECT 1 FROM vop_secrets s WHERE s.org_id=$1 AND "
    "s.vop_id=m.vop_id AND s.name=$3) OR EXISTS(SELECT 1 FROM org_secret_group_memberships n "
    "JOIN org_group_secrets t ON t.org_id=n.org_id AND t.group_id=n.group_id WHERE n.org_id=$1 "
    "AND n.vop_id=m.vop_id AND n.group_id<>$2 AND t.name=$3)))";
// Read inside the transaction so the value being replaced or deleted can be archived; a NULL
// column reads as no previous value.
constexpr std::string_view CURRENT_GROUP_VALUE =
    "SELECT encrypted_value FROM org_group_secrets WHERE org_id=$1 AND group_id=$2 AND name=$3";
constexpr std::string_view UPSERT_GROUP_SECRET =
    "INSERT INTO org_group_secrets(org_id,group_id,name,encrypted_value,author_kind,author_id,"
    "client) VALUES($1,$2,$3,$4,$5,$6,$7) ON CONFLICT(org_id,group_id,name) DO UPDATE SET "
    "encrypted_value=EXCLUDED.encrypted_value,author_kind=EXCLUDED.author_kind,author_id="
    "EXCLUDED.author_id,client=EXCLUDED.client,updated_at=now()";
constexpr std::string_view DELETE_GROUP_SECRET =
    "DELETE FROM org_group_secrets WHERE org_id=$1 AND group_id=$2 AND name=$3";
// Checked for each member after the commit, on the pool; a member that has since been deleted is
// skipped rather than refreshed.
constexpr std::string_view MEMBER_DELETED =
    "SELECT deleted_at IS NOT NULL FROM vops WHERE org_id=$1 AND id=$2";

constexpr std::string_view INSERT_GROUP =
    "INSERT INTO org_secret_groups(org_id,id,name) VALUES($1,$2,$3) RETURNING id,name";
constexpr std::string_view GROUP_NAMES =
    "SELECT s.name,true AS set,g.id AS group_id,g.name AS group_name FROM org_group_secrets s "
    "JOIN org_secret_groups g ON g.org_id=s.org_id AND g.id=s.group_id WHERE s.org_id=$1 AND "
    "s.group_id=$2 ORDER BY s.name";

// At most 128 bytes, not only white space, no control character. Stored exactly as sent.
Result<void> validate_group_name(std::string_view name) {
  // trim(name).empty() also refuses the empty name: "  " is 2 bytes with no control character, but
  // it trims to nothing and is refused.
  const ApiError refused =
      ApiError::invalid("Group names must contain 1–128 bytes without control characters.");
  if (name.size() > 128 || model::text::has_control(name) || model::text::trim(name).empty())
    return std::unexpected(refused);
  return ok();
}

}  // namespace

// `value` is the new plaintext to set, or nothing to delete the name. The value is sealed and then
// wiped before any database work, so the plaintext is gone even when a later step fails.
boost::asio::awaitable<Result<void>> SecretStore::change_group(
    const db::Store& store, model::Uuid org_id, model::Uuid group_id, std::string name,
    std::optional<std::string> value, model::Author author) const {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY_VOID(validate_name(name));
  BV_CO_TRY_VOID(co_await group(org_id, group_id));
  // Without a key this fails with 503 even for a delete, because encrypt checks the key before it
  // looks at the value.
  auto sealed = encrypt(org_id, scope_group, group_id, name, value);
  if (value) wipe(*value);
  if (!sealed) co_return std::unexpected(std::move(sealed).error());

  // `*sealed` holds bytes exactly when a value was given, so it picks set or delete here and in
  // each branch below.
  const char* kind = *sealed ? "group_secret.set" : "group_secret.deleted";
  std::vector<model::Uuid> members;
  {
    // The transaction lives only in this block, so it is committed or dropped before any member is
    // refreshed.
    BV_CO_TRY(db::OrgTx tx, co_await org_tx(store, org_id));
    BV_CO_TRY(db::Rows locked, co_await tx->query(LOCK_MEMBERS, org_id, group_id));
    for (const db::Row& row : locked) {
      BV_CO_TRY(model::Uuid id, row.try_get<model::Uuid>(0));
      members.push_back(id);
    }
    // Only a set can collide; a delete removes a name and never makes it visible twice.
    if (*sealed) {
      BV_CO_TRY(db::Row seen, co_await tx->query_one(MEMBER_SEES_NAME, org_id, group_id, name));
      BV_CO_TRY(bool collides, seen.try_get<bool>(0));
      if (collides) co_return std::unexpected(conflict());
    }
    BV_CO_TRY(auto current, co_await tx->query_opt(CURRENT_GROUP_VALUE, org_id, group_id, name));
    // Deleting a name the group does not hold is 404, while setting a new name goes on with no
    // previous value.
    if (!current && !*sealed) co_return std::unexpected(ApiError::missing());
    std::optional<db::Bytes> previous;
    if (current) {
      BV_CO_TRY(previous, current->try_get<std::optional<db::Bytes>>(0));
    }
    // The previous sealed value, if any, goes to recovery under the group scope before it is
    // overwritten or removed.
    BV_CO_TRY_VOID(co_await archive(*tx, scope_group, name, org_id, group_id, previous,
                                    store.recovery_days()));
    if (*sealed) {
      BV_CO_TRY_VOID(co_await tx->execute(UPSERT_GROUP_SECRET, org_id, group_id, name, **sealed,
                                          std::string(model::to_string(author.kind)), author.id,
                                          author.client));
    } else {
      BV_CO_TRY_VOID(co_await tx->execute(DELETE_GROUP_SECRET, org_id, group_id, name));
    }
    nlohmann::json group_details{{"name", name}};
    BV_CO_TRY_VOID(
        co_await group_event(*tx, org_id, group_id, kind, author, std::move(group_details)));
    // Each member gets its own event and is marked pending in the same transaction, so a member
    // whose refresh fails below still carries the change.
    for (const model::Uuid& vop_id : members) {
      nlohmann::json details{{"group_id", group_id.str()}, {"name", name}};
      BV_CO_TRY_VOID(co_await vop_event(*tx, org_id, vop_id, author, kind, std::move(details)));
      BV_CO_TRY_VOID(co_await pending(*tx, org_id, vop_id));
    }
    BV_CO_TRY_VOID(co_await tx.commit());
  }

  // One member after the other, outside the locks; each refresh takes its vop's row itself.
  std::vector<model::Uuid> failed;
  // Refreshes run after the commit, so the change stands even when some of them fail.
  db::Pool on = pool;
  for (const model::Uuid& vop_id : members) {
    BV_CO_TRY(db::Row row, co_await on.query_one(MEMBER_DELETED, org_id, vop_id));
    BV_CO_TRY(bool deleted, row.try_get<bool>(0));
    if (deleted) continue;
    // The refresh logs its own warning; no single member's error is passed on.
    auto refreshed = co_await refresh(store, org_id, vop_id);
    // A failed refresh does not stop the loop; the remaining members are still tried.
    if (!refreshed) failed.push_back(vop_id);
  }
  if (failed.empty()) co_return ok();
  // Sorted so the reported ids come out in ascending order.
  std::sort(failed.begin(), failed.end());
  nlohmann::json ids = nlohmann::json::array();
  for (const model::Uuid& id : failed) ids.push_back(id.str());
  // For example, when two of three members fail to refresh, the error carries change_committed
  // true and pending_vops with those two ids.
  co_return std::unexpected(
      refresh_error().details(nlohmann::json{{"change_committed", true}, {"pending_vops", ids}}));
}

boost::asio::awaitable<Result<SecretGroup>> SecretStore::create_group(const db::Store& store,
                                                                      model::Uuid org_id,
                                                                      std::string name,
                                                                      model::Author author) const {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY_VOID(validate_group_name(name));
  BV_CO_TRY(db::OrgTx tx, co_await org_tx(store, org_id));
  // A name the organisation already uses is a unique violation: 409 ALREADY_EXISTS.
  BV_CO_TRY(db::Row row, co_await tx->query_one(INSERT_GROUP, org_id, model::Uuid::v4(), name));
  // Reads the id and name that RETURNING gave back, so the result matches what was stored.
  auto created = SecretGroup::from_row(row);
  if (!created) co_return std::unexpected(ApiError(std::move(created).error()));
  nlohmann::json details{{"name", name}};
  BV_CO_TRY_VOID(co_await group_event(*tx, org_id, created->id, "secret_group.created", author,
                                      std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return std::move(*created);
}

boost::asio::awaitable<Result<std::vector<SecretName>>> SecretStore::group_names(
    model::Uuid org_id, model::Uuid group_id) const {
  // 404 for a group the organisation does not have, rather than an empty list.
  BV_CO_TRY_VOID(co_await group(org_id, group_id));
  db::Pool on = pool;
  BV_CO_TRY(db::Rows rows, co_await on.query(GROUP_NAMES, org_id, group_id));
  co_return read_all<SecretName>(rows);
}

}  // namespace brevant_vops::secrets
