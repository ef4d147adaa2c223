/*
 * Builds lock key texts from ids and takes a transaction-scoped advisory lock on the hash of key
 * and seed.
 */
#include "db/locks.h"

namespace brevant_vops::db {

namespace {
constexpr std::string_view ADVISORY_XACT_LOCK =
    "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))";
}

std::string org_lock_key(const model::Uuid& org_id) { return org_id.str(); }

std::string vop_database_lock_key(const model::Uuid& org_id, const model::Uuid& vop_id) {
  return org_id.str() + "/" + vop_id.str();
}

// Returns the same text as vop_database_lock_key; only the seed keeps the two locks apart.
std::string remix_lock_key(const model::Uuid& org_id, const model::Uuid& vop_id) {
  return org_id.str() + "/" + vop_id.str();
}

boost::asio::awaitable<Result<void>> advisory_xact_lock(Transaction& tx, std::string key,
                                                        LockSeed seed) {
  // The seed is passed as its int64 value, so vop_database hashes with 8.
  BV_CO_TRY_VOID(co_await tx.query(ADVISORY_XACT_LOCK, key, static_cast<std::int64_t>(seed)));
  co_return ok();
}

}  // namespace brevant_vops::db
