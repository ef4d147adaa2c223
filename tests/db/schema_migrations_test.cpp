// The migration files themselves: the runner's list names them by version and description, and
// each must apply on the schema its predecessors left.
#include <gtest/gtest.h>

#include "db/schema_fixture.h"

namespace brevant_vops::testing::schema {
namespace {
namespace BV_FILE_SCOPE {

TEST(SchemaMigrationsTest, FilesAreTheVersionsInOrder) {
  std::vector<std::string> files;
  for (const auto& m : migrations()) files.push_back(m.file);
  EXPECT_EQ(files, (std::vector<std::string>{
                       "0001_initial.sql", "0003_runtime.sql", "0004_ui_log_view.sql",
                       "0005_store_secrets.sql", "0006_colleague_saves.sql", "0007_triggers.sql",
                       "0008_audience_invited.sql", "0009_audience_revision.sql",
                       "0010_branches_remix.sql", "0011_router_catalogue_grants.sql",
                       "0012_store_role_connect.sql", "0013_colleague_creates.sql",
                       "0014_version_author_label.sql", "0015_request_runs.sql",
                       "0016_guardrails.sql", "0017_request_run_quota.sql",
                       "0018_endpoint_secrets.sql"}));
}

TEST(SchemaMigrationsTest, LogViewExistsOnceTheLogTableDoes) {
  TempDatabase db;
  migrate(db.url(), 0, 4);
  Session s(db.url());
  EXPECT_EQ(s.scalar("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute "
                     "WHERE attrelid = 'vop_log_lines'::regclass AND attnum > 0"),
            "org_id,vop_id,event_id,run_id,version_id,stream,message,created_at");
  // Applying the view's migration again leaves the existing view alone.
  for (const auto& m : migrations()) {
    if (m.version == 4) {
      EXPECT_FALSE(s.attempt(m.text)) << m.file;
    }
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::schema
