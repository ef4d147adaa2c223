#pragma once
// `SecretStore`: the handle every secret operation works through. The vop store owns the one
// instance of the process and lends it by reference; copies share the pool and the key.
//
// The key-level operations live here (defined in secrets/key.cpp); the listings, changes,
// groups and the refresh of the secrets subsystem are further members of this handle, defined
// beside their steps in secrets/*.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.h"
#include "error/result.h"
#include "model/author.h"
#include "model/uuid.h"
#include "secrets/key.h"
#include "secrets/names.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::secrets {

// Secret values are at most this many UTF-8 bytes.
inline constexpr std::size_t max_value_bytes = 65536;

struct SecretStore {
  // The control-plane pool, the same as Store's.
  db::Pool pool;
  // Absent when VOPS_SECRET_KEY is not set: every operation that needs it refuses then.
  std::shared_ptr<const SecretKey> key;

  // The key, or 503 SECRETS_NOT_CONFIGURED.
  Result<std::reference_wrapper<const SecretKey>> cipher() const;

  // Checks a secret value and seals it for its row, touching no database. In this order:
  // no key, 503 SECRETS_NOT_CONFIGURED (a removal too); no value, nothing to seal; a NUL byte
  // or more than 65536 bytes, 400 INVALID_REQUEST; else the value sealed under the associated
  // data of (org, scope, scope id, name). `scope_kind` is `scope_vop` or `scope_group`.
  Result<std::optional<Sealed>> encrypt(const model::Uuid& org_id, std::string_view scope_kind,
                                        const model::Uuid& scope_id, std::string_view name,
                                        const std::optional<std::string>& value) const;

  // ---- listings (secrets/listings.cpp): one statement each on the pool, no lock, no value.

  // The vop's own names (set or unset) and every secret of its attached groups, by name.
  // An unknown vop lists nothing.
  boost::asio::awaitable<Result<std::vector<SecretName>>> names(model::Uuid org_id,
                                                                model::Uuid vop_id) const;
  // The organisation's groups, or only those attached to `vop_id`; by name, then id.
  boost::asio::awaitable<Result<std::vector<SecretGroup>>> groups(
      model::Uuid org_id, std::optional<model::Uuid> vop_id) const;
  // 404 NOT_FOUND when the organisation has no group of that id.
  boost::asio::awaitable<Result<SecretGroup>> group(model::Uuid org_id,
                                                    model::Uuid group_id) const;

  // ---- changes. Each validates, seals before any transaction, runs one organisation
  // transaction under the organisation's secret lock and then vop row locks in ascending id
  // order, commits, and then refreshes the vops it changed. `store` gives the recovery period
  // and the runtime.

  // Sets (a value) or deletes (none) one of the vop's own secrets (secrets/vop_changes.cpp). A
  // refresh failure after the commit is answered with `change_committed` true in its details.
  boost::asio::awaitable<Result<void>> change(const db::Store& store, model::Author author,
                                              model::Uuid org_id, model::Uuid vop_id,
                                              std::string name,
                                              std::optional<std::string> value) const;
  // Attaches (true) or detaches (false) a group; the refresh's answer comes back unchanged.
  boost::asio::awaitable<Result<void>> attach(const db::Store& store, model::Author author,
                                              model::Uuid org_id, model::Uuid vop_id,
                                              model::Uuid group_id, bool attach) const;
  // Sets or deletes one group secret for every member vop at once (secrets/group_changes.cpp);
  // members whose refresh failed come back in 503 SECRET_REFRESH_PENDING's `pending_vops`.
  boost::asio::awaitable<Result<void>> change_group(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid group_id, std::string name,
                                                    std::optional<std::string> value,
                                                    model::Author author) const;
  boost::asio::awaitable<Result<SecretGroup>> create_group(const db::Store& store,
                                                           model::Uuid org_id, std::string name,
                                                           model::Author author) const;
  // The group's secrets, each `set`; 404 NOT_FOUND for a group the organisation lacks.
  boost::asio::awaitable<Result<std::vector<SecretName>>> group_names(model::Uuid org_id,
                                                                      model::Uuid group_id) const;

  // ---- the refresh (secrets/refresh.h): call it before running a vop's code.
  //
  //   BV_CO_TRY_VOID(co_await vop_store.secrets.refresh(*state.store, org_id, vop_id));
  //
  // Success: no unfinished remix, no secret without a value, and no refresh outstanding.
  boost::asio::awaitable<Result<void>> refresh(const db::Store& store, model::Uuid org_id,
                                               model::Uuid vop_id) const;
};

}  // namespace brevant_vops::secrets
