#pragma once
// The schema migrations the program carries: SQL files under src/db/migrations/, embedded at
// build time, listed here in ascending version order. There is no version 2.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/migrate.h"

namespace brevant_vops::db {

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view path;  // relative to src/, as embedded::find reads it
};

extern const std::array<EmbeddedMigration, 17> MIGRATOR;

// The texts of `list` from the binary, with their checksums. A file missing from the build, or
// a list out of ascending order, is an error that names the migration.
DbResult<std::vector<Migration>> resolve(std::span<const EmbeddedMigration> list);

// `resolve(MIGRATOR)`, then `migrate` on the pool: what start-up and `migrate` run.
boost::asio::awaitable<DbResult<void>> run_migrations(Pool pool);

}  // namespace brevant_vops::db
