// The harness's login must be subject to row-level security, or every isolation test would
// pass for the wrong reason.
#include <gtest/gtest.h>

#include "support/database.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

TEST(HarnessTest, LoginIsNotASuperuserAndRowSecurityApplies) {
  TempDatabase db;
  EXPECT_EQ(db.scalar("SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user"), "false");
  EXPECT_EQ(db.scalar("SELECT rolcreaterole::text FROM pg_roles WHERE rolname = current_user"), "true");
  EXPECT_EQ(db.scalar("SELECT current_setting('TimeZone')"), "UTC");
  db.exec(R"(
    CREATE TABLE t (org text);
    INSERT INTO t VALUES ('a'), ('b');
    ALTER TABLE t ENABLE ROW LEVEL SECURITY;
    ALTER TABLE t FORCE ROW LEVEL SECURITY;
    CREATE POLICY p ON t USING (org = current_setting('app.org', true));
  )");
  EXPECT_EQ(db.scalar("SELECT count(*)::text FROM t"), "0");
  EXPECT_EQ(db.column("SELECT set_config('app.org','a',false); SELECT org FROM t").size(), 1u);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
