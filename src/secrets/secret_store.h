#pragma once
// `SecretStore`: the handle every secret operation works through. The vop store owns the one
// instance of the process and lends it by reference; copies share the pool and the key.
//
// The key-level operations live here (defined in secrets/key.cpp); the listings, changes,
// groups and the refresh of the secrets subsystem are further members of this handle.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "error/result.h"
#include "model/uuid.h"
#include "secrets/key.h"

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
};

}  // namespace brevant_vops::secrets
