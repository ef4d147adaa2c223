// Changes of what one vop sees: its own secrets, and the groups attached to it. Each is one
// organisation transaction under the organisation's secret lock and then the vop's row lock,
// committed before the running vop is refreshed.
#include <utility>

#include <nlohmann/json.hpp>

#include "db/history.h"
#include "secrets/refresh.h"
#include "secrets/secret_store.h"
#include "secrets/transaction.h"

namespace brevant_vops::secrets {

namespace {

// True when a group attached to this vop holds a secret named $3; setting the vop's own secret of
// that name would then give the vop the name from two sources, so `change` refuses it.
constexpr std::string_view GROUP_SUPPLIES_NAME =
    "SELECT EXISTS(SELECT 1 FROM org_group_secrets s JOIN org_secret_group_memberships m ON "
    "m.org_id=s.org_id AND m.group_id=s.group_id WHERE m.org_id=$1 AND m.vop_id=$2 AND "
    "s.name=$3)";
// No row means the name is not the vop's own; a row with a NULL encrypted_value is an unset name.
constexpr std::string_view CURRENT_VOP_VALUE =
    "SELECT encrypted_value FROM vop_secrets WHERE org_id=$1 AND vop_id=$2 AND name=$3";
constexpr std::string_view UPSERT_VOP_SECRET =
    "INSERT INTO vop_secrets(org_id,vop_id,name,encrypted_value,author_kind,author_id,client) "
    "VALUES($1,$2,$3,$4,$5,$6,$7) ON CONFLICT(org_id,vop_id,name) DO UPDATE SET "
    "encrypted_value=EXCLUDED.encrypted_value,author_kind=EXCLUDED.author_kind,author_id="
    "EXCLUDED.author_id,client=EXCLUDED.client,updated_at=now()";
constexpr std::string_view DELETE_VOP_SECRET =
    "DELETE FROM vop_secrets WHERE org_id=$1 AND vop_id=$2 AND name=$3";

// True when any name of group $3 is already the vop's own secret (set or unset) or comes from
// another attached group; `m.group_id<>$3` keeps an already attached group from colliding with
// itself, so attaching it again succeeds.
constexpr std::string_view GROUP_MEETS_NAMES =
    "SELECT EXISTS(SELECT 1 FROM org_group_secrets s WHERE s.org_id=$1 AND s.group_id=$3 AND "
    "(EXISTS(SELECT 1 FROM vop_secrets k WHERE k.org_id=$1 AND k.vop_id=$2 AND k.name=s.name) "
    "OR EXISTS(SELECT 1 FROM org_group_secrets t JOIN org_secret_group_memberships m ON "
    "m.org_id=t.org_id AND m.group_id=t.group_id WHERE m.org_id=$1 AND m.vop_id=$2 AND "
    "m.group_id<>$3 AND t.name=s.name)))";
constexpr std::string_view ATTACH =
    "INSERT INTO org_secret_group_memberships(org_id,vop_id,group_id) VALUES($1,$2,$3) ON "
    "CONFLICT DO NOTHING";
constexpr std::string_view DETACH =
    "DELETE FROM org_secret_group_memberships WHERE org_id=$1 AND vop_id=$2 AND group_id=$3";

}  // namespace

boost::asio::awaitable<Result<void>> SecretStore::change(const db::Store& store,
                                                         model::Author author,
                                                         model::Uuid org_id, model::Uuid vop_id,
                                                         std::string name,
                                                         std::optional<std::string> value) const {
  BV_CO_TRY_VOID(author.validate());
  BV_CO_TRY_VOID(validate_name(name));
  // Sealed before the transaction opens, so the organisation's lock is not held meanwhile and
  // a refused value leaves nothing behind.
  auto sealed = encrypt(org_id, scope_vop, vop_id, name, value);
  // The plaintext is handed to wipe right after sealing and before any return, whether sealing
  // succeeded or not.
  if (value) wipe(*value);
  if (!sealed) co_return std::unexpected(std::move(sealed).error());

  {
    BV_CO_TRY(db::OrgTx tx, co_await org_tx(store, org_id));
    BV_CO_TRY_VOID(co_await lock_vop(*tx, org_id, vop_id));
    // Only a set checks for a group-supplied name, because deleting the vop's own secret cannot
    // add a second source.
    if (*sealed) {
      BV_CO_TRY(db::Row taken, co_await tx->query_one(GROUP_SUPPLIES_NAME, org_id, vop_id, name));
      BV_CO_TRY(bool supplied, taken.try_get<bool>(0));
      if (supplied) co_return std::unexpected(conflict());
    }
    BV_CO_TRY(auto current, co_await tx->query_opt(CURRENT_VOP_VALUE, org_id, vop_id, name));
    // Deleting a name that has no row is 404; setting such a name goes on to insert it.
    if (!current && !*sealed) co_return std::unexpected(ApiError::missing());
    std::optional<db::Bytes> previous;
    if (current) {
      // A NULL column reads as nullopt, so replacing an unset name archives nothing.
      BV_CO_TRY(previous, current->try_get<std::optional<db::Bytes>>(0));
    }
    BV_CO_TRY_VOID(co_await archive(*tx, scope_vop, name, org_id, vop_id, previous,
                                    store.recovery_days()));
    if (*sealed) {
      BV_CO_TRY_VOID(co_await tx->execute(UPSERT_VOP_SECRET, org_id, vop_id, name, **sealed,
                                          std::string(model::to_string(author.kind)), author.id,
                                          author.client));
    } else {
      BV_CO_TRY_VOID(co_await tx->execute(DELETE_VOP_SECRET, org_id, vop_id, name));
    }
    const char* kind = *sealed ? "secret.set" : "secret.deleted";
    nlohmann::json details{{"name", name}};
    BV_CO_TRY_VOID(co_await vop_event(*tx, org_id, vop_id, author, kind, std::move(details)));
    // The refresh mark is written in the same transaction, so it commits exactly when the change
    // does.
    BV_CO_TRY_VOID(co_await pending(*tx, org_id, vop_id));
    // The block closes the transaction before the refresh, which takes this vop's row lock in a
    // transaction of its own and would otherwise wait on the lock held here.
    BV_CO_TRY_VOID(co_await tx.commit());
  }

  // This calls the SecretStore member, which runs on the secret store's pool; even after the
  // commit, its readiness check can still refuse, for example with SECRET_UNSET for another name.
  auto refreshed = co_await refresh(store, org_id, vop_id);
  if (!refreshed) {
    ApiError error = std::move(refreshed).error();
    // An error whose details are not an object (null, for example) first gets an empty object;
    // SECRET_UNSET's existing details keep their keys and gain change_committed beside them.
    if (!error.body.details.is_object()) error.body.details = nlohmann::json::object();
    error.body.details["change_committed"] = true;
    co_return std::unexpected(std::move(error));
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> SecretStore::attach(const db::Store& store,
                                                         model::Author author,
                                                         model::Uuid org_id, model::Uuid vop_id,
                                                         model::Uuid group_id,
                                                         bool attach) const {
  BV_CO_TRY_VOID(author.validate());
  // Groups are never deleted, so this answer holds once the lock is taken.
  BV_CO_TRY_VOID(co_await group(org_id, group_id));

  {
    BV_CO_TRY(db::OrgTx tx, co_await org_tx(store, org_id));
    BV_CO_TRY_VOID(co_await lock_vop(*tx, org_id, vop_id));
    if (attach) {
      // Only attaching can collide; detaching removes a source and never adds one.
      BV_CO_TRY(db::Row met, co_await tx->query_one(GROUP_MEETS_NAMES, org_id, vop_id, group_id));
      BV_CO_TRY(bool collides, met.try_get<bool>(0));
      if (collides) co_return std::unexpected(conflict());
      // Attaching an attached group goes on like a first attachment.
      BV_CO_TRY_VOID(co_await tx->execute(ATTACH, org_id, vop_id, group_id));
    } else {
      // execute answers the affected row count: 0 means the group was not attached, so a second
      // detach is 404 while a second attach succeeds.
      BV_CO_TRY(std::uint64_t detached, co_await tx->execute(DETACH, org_id, vop_id, group_id));
      if (detached == 0) co_return std::unexpected(ApiError::missing());
    }
    const char* kind = attach ? "secret_group.attached" : "secret_group.detached";
    nlohmann::json details{{"group_id", group_id.str()}};
    BV_CO_TRY_VOID(co_await vop_event(*tx, org_id, vop_id, author, kind, std::move(details)));
    // The mark is set even when ON CONFLICT DO NOTHING inserted no membership, so attaching an
    // already attached group still leaves a refresh to do.
    BV_CO_TRY_VOID(co_await pending(*tx, org_id, vop_id));
    BV_CO_TRY_VOID(co_await tx.commit());
  }

  // The refresh's answer as it is: its own SECRET_REFRESH_PENDING says change_committed by
  // itself; its readiness refusals and database errors do not.
  co_return co_await refresh(store, org_id, vop_id);
}

}  // namespace brevant_vops::secrets
