/*
 * Applies an ordered list of migrations to the database, recording each in a bookkeeping table
 * with its SHA-384 checksum. migrate checks the list ascends, takes a pooled connection, holds a
 * session advisory lock keyed on the database name, runs apply_all and then unlocks. apply_all
 * stops on any row marked unsuccessful, any recorded version absent from the list, or any changed
 * checksum, and applies only unrecorded versions. Each one runs in its own transaction with its
 * bookkeeping row; its execution time is written after commit.
 */
#include "db/migrate.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "error/result.h"

namespace brevant_vops::db {

namespace {

const std::string create_table = fmt::format(
    "CREATE TABLE IF NOT EXISTS {} ("
    "version BIGINT PRIMARY KEY, "
    "description TEXT NOT NULL, "
    "installed_on TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "success BOOLEAN NOT NULL, "
    "checksum BYTEA NOT NULL, "
    "execution_time BIGINT NOT NULL)",
    migrations_table);
// The lowest version recorded as not successful; any such row stops the run before anything is
// applied.
const std::string first_partial = fmt::format(
    "SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", migrations_table);
const std::string applied_rows =
    fmt::format("SELECT version, checksum FROM {} ORDER BY version", migrations_table);
// Rows go in already marked successful with execution_time -1 inside the migration's transaction;
// set_time writes the real time after commit, so a row left at -1 means the commit landed but the
// timing update did not.
const std::string insert_row = fmt::format(
    "INSERT INTO {} (version, description, success, checksum, execution_time) "
    "VALUES ($1, $2, TRUE, $3, -1)",
    migrations_table);
const std::string set_time =
    fmt::format("UPDATE {} SET execution_time = $1 WHERE version = $2", migrations_table);

// The runner's own failures carry the cause's text and SQLSTATE.
Error runner_failure(const Error& cause) {
  auto e = Error::server(cause.sqlstate, "while executing migrations: " + cause.message,
                         cause.constraint);
  e.causes.push_back(cause.message);
  return e;
}

Error migration_failure(std::int64_t version, const Error& cause) {
  auto e = Error::server(cause.sqlstate,
                         fmt::format("while executing migration {}: {}", version, cause.message),
                         cause.constraint);
  e.causes.push_back(cause.message);
  return e;
}

// The session lock's key is the first 8 bytes of SHA-256 over a fixed prefix and the database
// name: one key per database, unlikely to meet any other user of advisory locks.
std::int64_t lock_key(std::string_view database) {
  std::string input = "brevant-vops migrations ";
  input += database;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  std::uint64_t key = 0;
  // The first 8 digest bytes are packed big-endian into the key, so the cast can give a negative
  // value when the top bit of the first byte is set.
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return static_cast<std::int64_t>(key);
}

boost::asio::awaitable<DbResult<void>> apply(Connection& conn, const Migration& m) {
  auto started = std::chrono::steady_clock::now();
  // BEGIN, the migration SQL and its bookkeeping row share one transaction, so a failed migration
  // leaves neither its changes nor a row.
  if (auto begun = co_await conn.simple("BEGIN"); !begun)
    co_return std::unexpected(runner_failure(begun.error()));
  auto rollback_with = [&](Error e) -> boost::asio::awaitable<DbResult<void>> {
    (void)co_await conn.simple("ROLLBACK");
    co_return std::unexpected(std::move(e));
  };
  if (auto done = co_await conn.simple(m.sql); !done)
    co_return co_await rollback_with(migration_failure(m.version, done.error()));
  Bytes checksum(m.checksum.begin(), m.checksum.end());
  if (auto row = co_await conn.execute(insert_row, m.version, m.description, checksum); !row)
    co_return co_await rollback_with(runner_failure(row.error()));
  auto committed = co_await conn.simple("COMMIT");
  if (!committed) co_return std::unexpected(runner_failure(committed.error()));
  // PostgreSQL answers COMMIT in a failed transaction with the ROLLBACK command tag rather than an
  // error, so the tag is checked to catch it.
  if (committed->command() == "ROLLBACK")
    co_return std::unexpected(
        runner_failure(Error::client("the migration's transaction was rolled back on commit")));
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  if (auto timed = co_await conn.execute(set_time, std::int64_t{elapsed}, m.version); !timed)
    co_return std::unexpected(runner_failure(timed.error()));
  co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<void>> apply_all(Connection& conn,
                                                 const std::vector<Migration>& migrations) {
  if (auto made = co_await conn.simple(create_table); !made)
    co_return std::unexpected(runner_failure(made.error()));

  auto partial = co_await conn.query_opt(first_partial);
  if (!partial) co_return std::unexpected(runner_failure(partial.error()));
  // The outer check was the query itself; this one is whether a row came back.
  if (*partial) {
    auto version = (*partial)->try_get<std::int64_t>("version");
    if (!version) co_return std::unexpected(runner_failure(version.error()));
    co_return std::unexpected(Error::client(
        fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                    *version, migrations_table)));
  }

  auto rows = co_await conn.query(applied_rows);
  if (!rows) co_return std::unexpected(runner_failure(rows.error()));
  auto applied = rows->map([](const Row& r) {
    return std::pair{r.get<std::int64_t>("version"), r.get<Bytes>("checksum")};
  });
  if (!applied) co_return std::unexpected(runner_failure(applied.error()));

  std::map<std::int64_t, const Migration*> known;
  for (const auto& m : migrations) known[m.version] = &m;
  // Every recorded version must still be in the list: a list that drops version 3 after it was
  // applied is refused.
  for (const auto& [version, checksum] : *applied) {
    if (!known.contains(version))
      co_return std::unexpected(Error::client(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          version)));
  }
  std::map<std::int64_t, Bytes> recorded(applied->begin(), applied->end());
  for (const auto& m : migrations) {
    auto found = recorded.find(m.version);
    if (found != recorded.end()) {
      // Checksums are compared byte for byte; any edit to an applied migration's SQL changes its
      // checksum and stops the run at that version.
      if (!std::equal(found->second.begin(), found->second.end(), m.checksum.begin(),
                      m.checksum.end()))
        co_return std::unexpected(Error::client(fmt::format(
            "migration {} was previously applied but has been modified", m.version)));
      continue;
    }
    // Unrecorded versions are applied in list order; a failure ends the loop and leaves the
    // earlier ones committed.
    BV_CO_TRY_VOID(co_await apply(conn, m));
  }
  co_return DbResult<void>{};
}

}  // namespace

Migration Migration::make(std::int64_t version, std::string description, std::string sql) {
  Migration m{version, std::move(description), std::move(sql), {}};
  unsigned int size = 0;
  // The checksum covers the SQL text alone; version and description do not enter it.
  EVP_Digest(m.sql.data(), m.sql.size(), m.checksum.data(), &size, EVP_sha384(), nullptr);
  return m;
}

DbResult<void> check_order(const std::vector<Migration>& migrations) {
  // Strictly ascending: a repeated version such as 2 after 2 is refused like a step backwards.
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version <= migrations[i - 1].version)
      return std::unexpected(Error::client(fmt::format(
          "migration {} is listed after migration {}; versions must ascend",
          migrations[i].version, migrations[i - 1].version)));
  }
  return {};
}

boost::asio::awaitable<DbResult<void>> migrate(Pool pool, std::vector<Migration> migrations) {
  BV_CO_TRY_VOID(check_order(migrations));
  auto acquired = co_await pool.acquire();
  if (!acquired) co_return std::unexpected(runner_failure(acquired.error()));
  auto& conn = *acquired;

  auto name = co_await conn.query_one("SELECT current_database() AS name");
  if (!name) co_return std::unexpected(runner_failure(name.error()));
  auto database = name->try_get<std::string>("name");
  if (!database) co_return std::unexpected(runner_failure(database.error()));
  auto key = lock_key(*database);

  // A second process starting on the same database waits here until the first is done.
  if (auto locked = co_await conn.query("SELECT pg_advisory_lock($1)", key); !locked)
    co_return std::unexpected(runner_failure(locked.error()));

  auto result = co_await apply_all(conn, migrations);

  // The lock belongs to the session, which goes back to the pool: it must not keep the lock,
  // also when the run failed, or the next run in this process would wait on it for ever.
  auto unlocked = co_await conn.query("SELECT pg_advisory_unlock($1)", key);
  if (!unlocked) {
    // After a failed unlock the lock may still be held by this session, so the session is closed
    // instead of returned; ending the session releases a session-level advisory lock.
    conn.discard();
    // When the migrations themselves failed, that error is what is returned, not the unlock
    // failure.
    if (result) co_return std::unexpected(runner_failure(unlocked.error()));
  }
  co_return result;
}

}  // namespace brevant_vops::db
