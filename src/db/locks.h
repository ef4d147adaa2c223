#pragma once
// Transaction-scoped advisory locks. A critical section that must run once at a time across
// every process on the database takes `pg_advisory_xact_lock(hashtextextended(key, seed))`
// inside its transaction; the lock ends with the commit or rollback. Keys are built from ids as
// lowercase hyphenated UUID text, and the seed tells the sections apart, so two sections with
// the same key text never wait for each other.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/transaction.h"
#include "error/result.h"
#include "model/uuid.h"

namespace brevant_vops::db {

enum class LockSeed : std::int64_t {
  vop_creation = 1,           // key: organisation id
  boundary_provisioning = 2,  // key: organisation id
  log_trimming = 3,           // key: organisation id
  secret_writes = 7,          // key: organisation id
  vop_database = 8,           // key: vop_database_lock_key
  remix_initialisation = 9,   // key: remix_lock_key
};

// The organisation id's text: the key of seeds 1, 2, 3 and 7.
std::string org_lock_key(const model::Uuid& org_id);
// organisation id, "/", vop id: the same text as the remix key, told apart by the seed.
std::string vop_database_lock_key(const model::Uuid& org_id, const model::Uuid& vop_id);
// organisation id, "/", vop id.
std::string remix_lock_key(const model::Uuid& org_id, const model::Uuid& vop_id);

// Waits for the lock and holds it until `tx` ends.
boost::asio::awaitable<Result<void>> advisory_xact_lock(Transaction& tx, std::string key,
                                                        LockSeed seed);

}  // namespace brevant_vops::db
