#pragma once
// The migration runner. It applies a list of plain forward migrations in ascending version
// order, each with its bookkeeping row in one transaction, under a session advisory lock
// derived from the database name, so two processes starting on one database apply each
// migration once. A database moves forward only; an applied migration is never changed.
//
// Refusals, in the order they are checked:
//   "migration V is partially applied; fix and remove row from `_brevant_vops_migrations` table"
//   "migration V was previously applied but is missing in the resolved migrations"
//   "migration V was previously applied but has been modified"
//   "while executing migration V: <the server's error>"   (that migration rolled back whole)
//   "while executing migrations: <error>"                 (the runner's own statements)
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.h"
#include "db/pool.h"

namespace brevant_vops::db {

inline constexpr std::string_view migrations_table = "_brevant_vops_migrations";

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;  // many statements, sent to the server as one simple-protocol text
  std::array<std::uint8_t, 48> checksum{};  // SHA-384 of the text's bytes

  static Migration make(std::int64_t version, std::string description, std::string sql);
};

// Versions must be unique and ascending.
DbResult<void> check_order(const std::vector<Migration>& migrations);

boost::asio::awaitable<DbResult<void>> migrate(Pool pool, std::vector<Migration> migrations);

}  // namespace brevant_vops::db
