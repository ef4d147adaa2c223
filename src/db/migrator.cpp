/*
 * Turns the embedded migration list into runnable migrations and hands them to the migration
 * runner. MIGRATOR names each migration's version, description and embedded file path. `resolve`
 * reads each text from the binary, has `Migration::make` attach its checksum, and checks the
 * version order. `run_migrations` chains `resolve` and `migrate`, and stops at the first error.
 */
#include "db/migrator.h"

#include <fmt/format.h>

#include "embedded/embedded.h"
#include "error/result.h"

namespace brevant_vops::db {

// Keep entries in ascending version order. A new migration goes at the end with a higher version,
// and the array size here and in the header's declaration must grow with it.
const std::array<EmbeddedMigration, 17> MIGRATOR = {{
    {1, "initial", "db/migrations/0001_initial.sql"},
    {3, "runtime", "db/migrations/0003_runtime.sql"},
    {4, "ui log view", "db/migrations/0004_ui_log_view.sql"},
    {5, "store secrets", "db/migrations/0005_store_secrets.sql"},
    {6, "colleague saves", "db/migrations/0006_colleague_saves.sql"},
    {7, "triggers", "db/migrations/0007_triggers.sql"},
    {8, "audience invited", "db/migrations/0008_audience_invited.sql"},
    {9, "audience revision", "db/migrations/0009_audience_revision.sql"},
    {10, "branches remix", "db/migrations/0010_branches_remix.sql"},
    {11, "router catalogue grants", "db/migrations/0011_router_catalogue_grants.sql"},
    {12, "store role connect", "db/migrations/0012_store_role_connect.sql"},
    {13, "colleague creates", "db/migrations/0013_colleague_creates.sql"},
    {14, "version author label", "db/migrations/0014_version_author_label.sql"},
    {15, "request runs", "db/migrations/0015_request_runs.sql"},
    {16, "guardrails", "db/migrations/0016_guardrails.sql"},
    {17, "request run quota", "db/migrations/0017_request_run_quota.sql"},
    {18, "endpoint secrets", "db/migrations/0018_endpoint_secrets.sql"},
}};

DbResult<std::vector<Migration>> resolve(std::span<const EmbeddedMigration> list) {
  std::vector<Migration> out;
  for (const auto& m : list) {
    auto text = embedded::find(m.path);
    // The first missing file ends resolution, so no migration is applied from a build that lacks
    // any of its files.
    if (!text)
      return std::unexpected(Error::client(fmt::format(
          "migration {} ({}) is not in this build: the embedded file {} is missing", m.version,
          m.description, m.path)));
    out.push_back(Migration::make(m.version, std::string(m.description), std::string(*text)));
  }
  // Order is checked only after every text is found, so a missing file is reported before an
  // ordering error.
  BV_TRY_VOID(check_order(out));
  return out;
}

boost::asio::awaitable<DbResult<void>> run_migrations(Pool pool) {
  // A resolve error returns before the pool is used, so `migrate` never sees an incomplete list.
  BV_CO_TRY(auto migrations, resolve(MIGRATOR));
  co_return co_await migrate(std::move(pool), std::move(migrations));
}

}  // namespace brevant_vops::db
