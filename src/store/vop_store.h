#pragma once
// `VopStore`: the service's handle on what a vop owns outside the control-plane tables: its
// own database login, its file area in the object store, its secrets and the environment of
// its processes. Built once at start-up (`from_env`), shared read-only by the application
// state, the supervisor-backed runtime (as its `VopEnvironment`) and the trigger engine; it
// never changes afterwards, so nothing in it is locked.
//
// Each part of the configuration may be absent; the features that need it refuse when they
// are used: no key, 503 SECRETS_NOT_CONFIGURED; no object store, 503
// FILE_STORE_NOT_CONFIGURED; no DATABASE_URL, 503 DB_NOT_CONFIGURED; no public URL, 503
// STORE_PUBLIC_URL_REQUIRED.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"
#include "error/result.h"
#include "model/uuid.h"
#include "runtime/environment.h"
#include "secrets/key.h"
#include "secrets/secret_store.h"
#include "store/file_backend.h"
#include "store/query.h"
#include "net/body_stream.h"

namespace brevant_vops::store {

// A vop's store credential: the prefix, the organisation and the vop as 32 hexadecimal digits
// each, and the base64url HMAC-SHA256 tag under the service key, joined by ".". The router
// recognises a credential by the prefix alone.
inline constexpr std::string_view credential_prefix = "vsc1_";
inline constexpr std::size_t credential_length = 114;

// The credentials of one vop's own database login.
struct Database {
  std::string schema_name;
  std::string role_name;
  std::string password;
};

// An open connection of a vop's own login and the credentials it was opened with.
struct VopConnection {
  db::Connection connection;
  Database database;
};

// A vop table as the row operations address it.
struct TableInfo {
  // quote(schema) "." quote(table)
  std::string qualified_name;
  // Live columns in column-number order.
  std::vector<std::string> columns;
  // Only for a primary key of exactly one column.
  std::optional<std::string> key_column;
};

// A quoted identifier: "…" with every double quote doubled; 400 INVALID_REQUEST unless the
// name is 1 to 63 bytes without NUL.
Result<std::string> quote(std::string_view name);

// Wipes every value (they are secrets in clear text) and empties the map: for whoever is done
// with an environment that `VopStore::read` returned.
void wipe(runtime::Environment& environment);

// 413 STORE_TRANSPORT_LIMIT with details {"max_bytes": bound}: an answer that would exceed
// the bound its caller enforces.
ApiError transport_limit(std::uint64_t bound);

class VopStore final : public runtime::VopEnvironment {
 public:
  // Reads VOPS_SECRET_KEY, VOPS_FILE_URL, VOPS_FILE_TOKEN, VOPS_FILE_BUCKET (default "vops"),
  // DATABASE_URL and VOPS_PUBLIC_URL once; a variable that is unset or not UTF-8 counts as
  // unset, an empty one as set. The first refusal stops start-up: a VOPS_SECRET_KEY that is
  // not a key, only one of VOPS_FILE_URL and VOPS_FILE_TOKEN, an object store that
  // `FileBackend::create` refuses, then a VOPS_PUBLIC_URL that is not an HTTPS origin.
  static Result<std::shared_ptr<const VopStore>> from_env(db::Pool pool);

  // Checks the public URL when there is one: it must parse as an absolute URL (else 400
  // "VOPS_PUBLIC_URL must be an HTTPS origin.") that is https with a host, the path "/" or
  // none, no query, fragment or user information, a port allowed (else 400 "VOPS_PUBLIC_URL
  // must be an HTTPS origin without credentials or a path."). It is kept as given, without
  // its trailing "/".
  static Result<std::shared_ptr<const VopStore>> create(
      db::Pool pool, std::shared_ptr<const secrets::SecretKey> key,
      std::optional<std::string> database_url, std::optional<std::string> public_url,
      std::optional<FileBackend> files);

  const std::optional<std::string>& database_url() const { return database_url_; }
  const std::optional<std::string>& public_url() const { return public_url_; }
  const secrets::SecretStore& secrets() const { return secrets_; }

  // The object-store client, or 503 FILE_STORE_NOT_CONFIGURED.
  Result<FileBackend> file_backend() const;

  // The connect options of a vop's own login: the service's DATABASE_URL (503
  // DB_NOT_CONFIGURED without one, 500 INTERNAL_ERROR when it does not parse) with the vop's
  // role and password in place of the URL's, search_path the vop's schema then pg_catalog,
  // statement_timeout 10 s and lock_timeout 3 s. The client logs no statements.
  Result<db::ConnectOptions> options(const Database& database) const;

  // The vop processes' environment: the vop's set secrets and its attached groups' secrets in
  // clear text, VOP_STORE_URL and VOP_STORE_TOKEN. Reads committed values on a pooled
  // connection; writes and logs nothing. In this order: 503 SECRETS_NOT_CONFIGURED; the
  // database error; 500 INTERNAL_ERROR for a value that does not open; 409
  // SECRET_NAME_CONFLICT for a name from two sources; 503 STORE_PUBLIC_URL_REQUIRED.
  boost::asio::awaitable<Result<runtime::Environment>> read(model::Uuid org_id,
                                                            model::Uuid vop_id) const override;

  // The vop's store credential (always the same text for one key, organisation and vop), or
  // 503 SECRETS_NOT_CONFIGURED.
  Result<std::string> capability(const model::Uuid& org_id, const model::Uuid& vop_id) const;

  // The organisation a presented credential (the text after "Bearer ") was minted for, when
  // it was minted for `vop_id`; 401 INVALID_STORE_CREDENTIAL for anything malformed, foreign
  // or forged, 503 SECRETS_NOT_CONFIGURED without a key. The signature is compared in
  // constant time.
  Result<model::Uuid> verify_capability(std::string_view presented,
                                        const model::Uuid& vop_id) const;

  // ---- the vop's own database (store/database.cpp)

  // Success when the vop is live (not deleted) and has a published version, switched off or
  // not; otherwise 404 STORE_NOT_READY. One read on the pool, no lock.
  boost::asio::awaitable<Result<void>> active(model::Uuid org_id, model::Uuid vop_id) const;

  // The vop's database credentials, provisioned on first use: its role and schema are made by
  // `provision_vop_store` and the row of `vop_store_databases` is written in one transaction
  // under the vop's advisory lock (seed 8), so concurrent first calls provision once. In this
  // order: `active`'s refusal; 503 SECRETS_NOT_CONFIGURED; 500 INTERNAL_ERROR for a stored
  // password that does not open; 503 DB_PROVISION_FAILED; the database-error conversion.
  boost::asio::awaitable<Result<Database>> database(model::Uuid org_id,
                                                    model::Uuid vop_id) const;

  // A fresh connection (never pooled) logged in as the vop's role, with its credentials.
  // `database`'s and `options`'s refusals, then 503 DB_UNAVAILABLE when the login cannot
  // connect. The caller owns the connection; dropping it closes it.
  boost::asio::awaitable<Result<VopConnection>> connection(model::Uuid org_id,
                                                           model::Uuid vop_id) const;

  // One statement in the vop's database as its login (store/query.h): 400 INVALID_REQUEST for
  // a request out of bounds before anything is opened, then `connection`'s refusals, then the
  // statement's. Its own connection is closed before the call returns, on every outcome.
  boost::asio::awaitable<Result<QueryResult>> query(model::Uuid org_id, model::Uuid vop_id,
                                                    Query query) const;

  // ---- tables and rows (store/rows.cpp), built on `query`

  // The vop's ordinary and partitioned tables by name, each {"columns", "name"}.
  boost::asio::awaitable<Result<QueryResult>> tables(model::Uuid org_id,
                                                     model::Uuid vop_id) const;
  // Reads, inserts, updates or deletes rows of one table by its single-column primary key;
  // `method` is "GET", "POST", "PUT" or "DELETE". Each row comes back whole, as PostgreSQL
  // renders it in JSON.
  boost::asio::awaitable<Result<QueryResult>> rows(model::Uuid org_id, model::Uuid vop_id,
                                                   std::string method, std::string table,
                                                   std::optional<std::string> key,
                                                   std::optional<json::Value> row) const;
  // The table's description for `rows`, or 404 NOT_FOUND.
  boost::asio::awaitable<Result<TableInfo>> table(model::Uuid org_id, model::Uuid vop_id,
                                                  std::string name) const;

  // ---- the dump tool (store/sql_export.cpp, store/copy_schema.cpp)

  // The vop's whole schema as the dump tool's plain SQL, streamed as the tool writes it and
  // never held whole; the tool runs as the vop's own login and is killed when the stream is
  // dropped. Before the start: `database`'s and `options`'s refusals, 500 INTERNAL_ERROR for
  // a service URL the tool cannot be given, 503 SQL_EXPORT_UNAVAILABLE without the tool. A
  // failure after the start ends the stream with an error, so the body is cut short.
  boost::asio::awaitable<Result<std::shared_ptr<net::BodyStream>>> sql_export(
      model::Uuid org_id, model::Uuid vop_id) const;

  // Loads the source vop's schema (with its rows when `include_rows`, only within one
  // organisation) into the empty schema of the target vop in one transaction with the
  // target's login, relocated by `relocate_dump`, and marks the target's remix copied. The
  // dump must be complete within 60 s and at most 8 MiB.
  boost::asio::awaitable<Result<void>> copy_schema(model::Uuid source_org, model::Uuid source_vop,
                                                   model::Uuid target_org, model::Uuid target_vop,
                                                   bool include_rows) const;
  // The same under other bounds, for tests.
  boost::asio::awaitable<Result<void>> copy_schema_within(
      model::Uuid source_org, model::Uuid source_vop, model::Uuid target_org,
      model::Uuid target_vop, bool include_rows, std::size_t max_bytes,
      std::chrono::milliseconds deadline) const;

 private:
  VopStore(std::optional<std::string> database_url, std::optional<std::string> public_url,
           std::optional<FileBackend> files, secrets::SecretStore secrets)
      : database_url_(std::move(database_url)),
        public_url_(std::move(public_url)),
        files_(std::move(files)),
        secrets_(std::move(secrets)) {}

  std::optional<std::string> database_url_;
  std::optional<std::string> public_url_;
  std::optional<FileBackend> files_;
  secrets::SecretStore secrets_;
};

}  // namespace brevant_vops::store
