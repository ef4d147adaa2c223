// Each vop's own database: a schema and a login role named after the vop, made the first time
// anything asks for them, with the login's password sealed under the service key.
#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "db/locks.h"
#include "db/transaction.h"
#include "secrets/key.h"
#include "store/vop_store.h"

namespace brevant_vops::store {

namespace {

constexpr std::string_view VOP_IS_ACTIVE =
    "SELECT EXISTS(SELECT 1 FROM vops WHERE org_id=$1 AND id=$2 AND deleted_at IS NULL AND "
    "current_version_id IS NOT NULL)";
constexpr std::string_view STORED_DATABASE =
    "SELECT schema_name,role_name,encrypted_password FROM vop_store_databases WHERE org_id=$1 "
    "AND vop_id=$2";
// The password travels only as a bound parameter, never inside a statement's text.
constexpr std::string_view PROVISION = "SELECT provision_vop_store($1,$2,$3)";
constexpr std::string_view RECORD_DATABASE =
    "INSERT INTO vop_store_databases(org_id,vop_id,schema_name,role_name,encrypted_password) "
    "VALUES($1,$2,$3,$4,$5)";

ApiError not_ready() {
  return ApiError(404, "STORE_NOT_READY",
                  "This vop has no active committed version. Call the store from the handler "
                  "after creation.");
}

ApiError provision_failed() {
  return ApiError(503, "DB_PROVISION_FAILED",
                  "The service could not create the vop's isolated database role. Configure "
                  "CREATEROLE on its dedicated database login.");
}

// "vop_" and the id's 32 hexadecimal digits: the schema's and the role's name.
std::string scope_name(const model::Uuid& vop_id) {
  std::string hex = vop_id.str();
  std::erase(hex, '-');
  return "vop_" + hex;
}

Result<std::string> new_password() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
    return std::unexpected(ApiError::internal());
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

boost::asio::awaitable<Result<void>> VopStore::active(model::Uuid org_id,
                                                      model::Uuid vop_id) const {
  db::Pool pool = secrets_.pool;
  BV_CO_TRY(db::Row row, co_await pool.query_one(VOP_IS_ACTIVE, org_id, vop_id));
  BV_CO_TRY(bool live, row.try_get<bool>(0));
  if (!live) co_return std::unexpected(not_ready());
  co_return ok();
}

boost::asio::awaitable<Result<Database>> VopStore::database(model::Uuid org_id,
                                                            model::Uuid vop_id) const {
  BV_CO_TRY_VOID(co_await active(org_id, vop_id));
  BV_CO_TRY(const secrets::SecretKey& key, secrets_.cipher());
  const std::string associated = secrets::database_associated_data(org_id, vop_id);

  db::Pool pool = secrets_.pool;
  BV_CO_TRY(db::Transaction tx, co_await pool.begin_org(org_id));
  BV_CO_TRY_VOID(co_await db::advisory_xact_lock(tx, db::vop_database_lock_key(org_id, vop_id),
                                                 db::LockSeed::vop_database));
  BV_CO_TRY(std::optional<db::Row> stored, co_await tx.query_opt(STORED_DATABASE, org_id, vop_id));
  if (stored) {
    Database found;
    db::Bytes sealed;
    BV_CO_TRY_VOID(stored->read([&](const db::Row& r) {
      found.schema_name = r.get<std::string>("schema_name");
      found.role_name = r.get<std::string>("role_name");
      sealed = r.get<db::Bytes>("encrypted_password");
      return true;
    }));
    BV_CO_TRY(found.password, key.open(associated, sealed));
    // It wrote nothing: ending it releases the lock.
    BV_CO_TRY_VOID(co_await tx.rollback());
    co_return found;
  }

  Database made;
  made.schema_name = scope_name(vop_id);
  made.role_name = made.schema_name;
  BV_CO_TRY(made.password, new_password());
  // The role and schema are made in this transaction: a failure below leaves none behind.
  auto provisioned = co_await tx.query(PROVISION, made.schema_name, made.role_name, made.password);
  if (!provisioned) co_return std::unexpected(provision_failed());
  BV_CO_TRY(secrets::Sealed sealed, key.seal(associated, made.password));
  BV_CO_TRY_VOID(co_await tx.execute(RECORD_DATABASE, org_id, vop_id, made.schema_name,
                                     made.role_name, sealed));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return made;
}

boost::asio::awaitable<Result<VopConnection>> VopStore::connection(model::Uuid org_id,
                                                                   model::Uuid vop_id) const {
  BV_CO_TRY(Database credentials, co_await database(org_id, vop_id));
  BV_CO_TRY(db::ConnectOptions options, this->options(credentials));
  auto opened = co_await db::open(std::move(options));
  // The client's text may name the host or the role; the caller learns only that it failed.
  if (!opened)
    co_return std::unexpected(
        ApiError(503, "DB_UNAVAILABLE", "The vop's database login could not connect."));
  VopConnection out{std::move(*opened), std::move(credentials)};
  co_return out;
}

}  // namespace brevant_vops::store
