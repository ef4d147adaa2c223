#pragma once
// `Store`: the control-plane data handle. Every read and change of vops, versions, working
// files, triggers, bypass tokens, endpoint secrets, usage and history goes through it.
//
// Reads that change nothing run as single statements on pooled connections, outside any
// transaction and without locks. Changes run in the organisation's transaction (`Store::tx`),
// take the vop's row lock (`lock_vop`), write their statements and history events, and commit;
// a transaction dropped without commit rolls everything back. Every statement names the
// organisation in its own conditions: the service's connections pass row-level security for
// every organisation, so the explicit condition is what scopes them.
//
// A Store holds no mutable state of its own; copies share the pool, the runtime, the hosting
// client and the transaction gate.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/hosting.h"
#include "db/pool.h"
#include "db/store_gate.h"
#include "endpoints/key.h"
#include "error/result.h"
#include "model/author.h"
#include "model/bodies.h"
#include "model/files.h"
#include "model/history.h"
#include "model/token.h"
#include "model/trigger.h"
#include "model/uuid.h"
#include "model/version.h"
#include "model/vop.h"
#include "runtime/boundary_status.h"
#include "runtime/runtime.h"

namespace brevant_vops::limits {
struct RuntimeLimits;
}

namespace brevant_vops::db {

// Who a new vop belongs to: built from the authenticated member.
struct Owner {
  std::string slug;
  model::Uuid org_id;
  model::Uuid member_id;

  // Any member record with `org_slug`, `org_id` and `member_id` (auth::Member).
  template <class M>
  static Owner from(const M& member) {
    return Owner{member.org_slug, member.org_id, member.member_id};
  }
};

// The validated input of a creation.
struct NewVop {
  std::string name;
  std::string main_file;
  model::FileSet files;
};

// What a creation made. The token's text is shown in this one reply and never again.
struct Created {
  model::Vop vop;
  model::Version version;
  model::TokenOnce token;
};

// A transaction opened by `Store::tx`: organisation-scoped, holding one pooled connection and
// one of the store's transaction permits until it commits, rolls back or is dropped (which
// rolls back). Passes as a `Transaction&` to the writers below.
class OrgTx {
 public:
  OrgTx(OrgTx&&) noexcept = default;
  OrgTx& operator=(OrgTx&&) noexcept = default;

  Transaction& operator*() { return tx_; }
  Transaction* operator->() { return &tx_; }
  operator Transaction&() { return tx_; }  // NOLINT: the writers take the transaction itself

  boost::asio::awaitable<DbResult<void>> commit();
  boost::asio::awaitable<DbResult<void>> rollback();

 private:
  friend class Store;
  OrgTx(StoreGate::Permit permit, Transaction tx)
      : permit_(std::move(permit)), tx_(std::move(tx)) {}

  // Declared first so it is given back after the connection.
  StoreGate::Permit permit_;
  Transaction tx_;
};

struct StoreOptions {
  // The pool's `max_connections`: at most half of them (at least one) are held by store
  // transactions at once, so a transaction whose work needs a second pooled connection always
  // finds one.
  std::size_t pool_connections = PoolOptions{}.max_connections;
  // How long a change waits for a transaction permit before failing as a pool time-out would.
  std::chrono::milliseconds permit_wait = PoolOptions{}.acquire_timeout;
};

class Store {
 public:
  Store(Pool pool, std::shared_ptr<runtime::Runtime> runtime,
        std::shared_ptr<auth::Hosting> hosting, std::int32_t recovery_days,
        StoreOptions options = {});

  Store clone() const { return *this; }

  const Pool& pool() const { return pool_; }
  const std::shared_ptr<runtime::Runtime>& runtime() const { return runtime_; }
  const std::shared_ptr<auth::Hosting>& hosting() const { return hosting_; }
  std::int32_t recovery_days() const { return recovery_days_; }

  // ---- transactions and admission (store.cpp)

  // BEGIN, then the transaction-local organisation setting. Whether the organisation exists is
  // not looked at.
  boost::asio::awaitable<Result<OrgTx>> tx(model::Uuid org_id) const;
  // Admission of one more live vop against the runtime's limits, if it has any.
  boost::asio::awaitable<Result<void>> admit_vop(Transaction& tx, model::Uuid org_id) const;

  // ---- creation (store_create.cpp)

  // Validates, records the organisation, prepares the runtime, then in one transaction writes
  // the vop with version 1, its request trigger, its `default` bypass token and five history
  // events, deploys version 1, reserves the address and commits.
  boost::asio::awaitable<Result<Created>> create(Owner owner, model::Author author,
                                                 model::CreateVop body) const;
  // Records the organisation with its slug (409 ORG_ROUTE_CHANGED when it was recorded under
  // another), then `Runtime::prepare_org`. Runs before any transaction is opened.
  boost::asio::awaitable<Result<void>> prepare_create(std::string slug, model::Uuid org_id) const;
  // Writes the organisation's row with `slug` unless the row exists, which is left as it is;
  // commits on its own. A slug that another organisation holds is refused by the shared mapping
  // (409 ALREADY_EXISTS). Every first write of an organisation row goes through here.
  boost::asio::awaitable<Result<void>> record_org(std::string slug, model::Uuid org_id) const;
  // Everything inside the creation transaction, version 1 published; the caller commits.
  boost::asio::awaitable<Result<Created>> create_in(Transaction& tx, const Owner& owner,
                                                    const model::Author& author,
                                                    NewVop input) const;
  // Reserves the address, then commits; a refused reservation rolls everything back.
  boost::asio::awaitable<Result<void>> commit_create(OrgTx tx, model::Vop vop,
                                                     model::Uuid org_id) const;
  // Nothing when no vop of the organisation ever had the name; else who holds it (a live vop,
  // or a deleted one), for `auth::Held::refusal`.
  boost::asio::awaitable<Result<std::optional<auth::Held::Kind>>> name_held(Transaction& tx,
                                                                            model::Uuid org_id,
                                                                            std::string name) const;

  // ---- reads (store_reads.cpp)

  // The live vop, or 404 NOT_FOUND (unknown, another organisation's, or deleted alike).
  boost::asio::awaitable<Result<model::Vop>> get(model::Uuid org_id, model::Uuid vop_id) const;
  // Live vops, or deleted ones; most recently updated first.
  boost::asio::awaitable<Result<std::vector<model::Vop>>> list(model::Uuid org_id,
                                                               bool deleted) const;
  // The slug the organisation was first recorded with, or nothing.
  boost::asio::awaitable<Result<std::optional<std::string>>> org_slug(model::Uuid org_id) const;
  boost::asio::awaitable<Result<model::Version>> version(model::Uuid org_id, model::Uuid vop_id,
                                                         model::Uuid version_id) const;
  // Every version of the vop, on every branch, highest sequence first.
  boost::asio::awaitable<Result<std::vector<model::Version>>> versions(model::Uuid org_id,
                                                                       model::Uuid vop_id) const;
  // Every trigger of the vop, oldest first.
  boost::asio::awaitable<Result<std::vector<model::Trigger>>> triggers(model::Uuid org_id,
                                                                       model::Uuid vop_id) const;
  // Every event of the vop, deleted or not, oldest first.
  boost::asio::awaitable<Result<std::vector<model::HistoryEvent>>> history(
      model::Uuid org_id, model::Uuid vop_id) const;
  // The newest 500 log lines within the organisation's log retention (3 days without limits).
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> logs(model::Uuid org_id,
                                                                   model::Uuid vop_id) const;
  // Runs per vop and UTC day over the last `days` days, today included.
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> usage(model::Uuid org_id,
                                                                    std::int32_t days) const;
  boost::asio::awaitable<Result<runtime::BoundaryStatus>> runtime_status(model::Uuid org_id) const;

  // ---- saves and restores (store_save.cpp)

  boost::asio::awaitable<Result<model::Version>> save(model::Uuid org_id, model::Uuid vop_id,
                                                      model::Author author,
                                                      model::SaveFiles body) const;
  // Everything of a save between its checks and its commit, inside the caller's transaction
  // that holds the vop's row lock.
  boost::asio::awaitable<Result<model::Version>> save_locked(
      Transaction& tx, model::Vop vop, std::string main_file, model::FileSet files,
      const model::Author& author, std::optional<model::Uuid> restored_from) const;
  // Deploys `version` and points the vop at it only when the runtime prepared exactly it.
  boost::asio::awaitable<Result<model::Vop>> publish(Transaction& tx, const model::Vop& vop,
                                                     const model::Version& version) const;
  boost::asio::awaitable<Result<model::Version>> restore_version(model::Uuid org_id,
                                                                 model::Uuid vop_id,
                                                                 model::Uuid version_id,
                                                                 model::Uuid base_version_id,
                                                                 model::Author author) const;

  // ---- switching off and on, the request trigger (store_changes.cpp)

  // A reason switches the vop off, none switches it on; asking for the state it has changes
  // nothing.
  boost::asio::awaitable<Result<model::Vop>> set_disabled(model::Uuid org_id, model::Uuid vop_id,
                                                          std::optional<std::string> reason,
                                                          model::Author author) const;
  boost::asio::awaitable<Result<model::Trigger>> change_trigger(model::Uuid org_id,
                                                                model::Uuid vop_id,
                                                                model::Uuid trigger_id,
                                                                model::ChangeTrigger body,
                                                                model::Author author) const;

  // ---- bypass tokens and endpoint secrets (store_tokens.cpp)

  boost::asio::awaitable<Result<model::TokenOnce>> mint(model::Uuid org_id, model::Uuid vop_id,
                                                        std::string name,
                                                        model::Author author) const;
  boost::asio::awaitable<Result<model::TokenInfo>> revoke(model::Uuid org_id, model::Uuid vop_id,
                                                          model::Uuid token_id,
                                                          model::Author author) const;
  boost::asio::awaitable<Result<std::vector<model::TokenInfo>>> tokens(model::Uuid org_id,
                                                                       model::Uuid vop_id) const;
  boost::asio::awaitable<Result<model::TokenOnce>> mint_endpoint_secret(
      model::Uuid org_id, model::Uuid vop_id, std::string name,
      std::optional<endpoints::EndpointKey> key, model::Author author) const;
  boost::asio::awaitable<Result<model::TokenInfo>> revoke_endpoint_secret(
      model::Uuid org_id, model::Uuid vop_id, model::Uuid secret_id, model::Author author) const;
  boost::asio::awaitable<Result<std::vector<model::TokenInfo>>> endpoint_secrets(
      model::Uuid org_id, model::Uuid vop_id) const;

 private:
  // Opens the transaction once a permit is held; the single place that takes a permit.
  boost::asio::awaitable<Result<OrgTx>> open(model::Uuid org_id) const;

  // A shared handle whose operations are safe from any task; using it changes no state of ours.
  mutable Pool pool_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<auth::Hosting> hosting_;
  std::int32_t recovery_days_;
  std::shared_ptr<StoreGate> gate_;
  std::chrono::milliseconds permit_wait_;
};

// ---- building blocks shared with other writers

// Locks and returns the vop row until the transaction ends; with `with_deleted` false a deleted
// vop is not found. 404 NOT_FOUND.
boost::asio::awaitable<Result<model::Vop>> lock_vop(Transaction& tx, model::Uuid org_id,
                                                    model::Uuid vop_id, bool with_deleted);
// Admission inside `tx`: nothing without limits; otherwise the organisation's effective limits
// (read through `tx` itself), the creation lock and the count of live vops.
boost::asio::awaitable<Result<void>> admit_vop_in(Transaction& tx,
                                                  const limits::RuntimeLimits* limits,
                                                  model::Uuid org_id);
// One run's wall-clock time added to today's usage row; the database error itself on failure.
boost::asio::awaitable<DbResult<void>> record_usage(Pool pool, model::Uuid org_id,
                                                    model::Uuid vop_id, std::int64_t ms);

// The name, the audience and the files of a creation body.
Result<NewVop> new_vop(model::CreateVop body);

// 409 VERSION_CONFLICT unless `base_version_id` is the vop's current version.
Result<void> check_base(const model::Vop& vop, const model::Uuid& base_version_id);
// The vop's working files replaced by `files`.
boost::asio::awaitable<Result<void>> replace_files(Transaction& tx, const model::Vop& vop,
                                                   const model::FileSet& files);
// The new version row and its `version.saved` or `version.restored` event.
boost::asio::awaitable<Result<model::Version>> insert_version(
    Transaction& tx, const model::Vop& vop, const model::Author& author,
    const model::FileSet& files, std::int64_t sequence, std::optional<model::Uuid> restored_from);

// 1 to 64 of A–Z, a–z, 0–9, ".", "_", "-"; else 400 INVALID_REQUEST.
Result<void> validate_token_name(std::string_view name);
// A new bypass token of the locked vop and its `bypass_token.minted` event.
boost::asio::awaitable<Result<model::TokenOnce>> insert_token(Transaction& tx,
                                                              const model::Vop& vop,
                                                              std::string name,
                                                              const model::Author& author);

}  // namespace brevant_vops::db
