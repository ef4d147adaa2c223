// The tenant boundary inside the service's own database: what one vop's login can and cannot
// reach through its own SQL, on the real server. Each refusal is tried both through the query
// API and on a plain session of the login (several statements, settings carried over).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/locks.h"
#include "store/vop_db_fixture.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

using brevant_vops::testing::store::brief;
using brevant_vops::testing::vop_db::VopIds;

const std::string failed =
    "400 DB_QUERY_FAILED The database refused this statement. Check SQL, parameter types, "
    "permissions and constraints; values are withheld.";

class VopIsolation : public brevant_vops::testing::vop_db::VopDbTest {
 protected:
  void SetUp() override {
    a = live_vop();
    b = live_vop();
    vop_exec(b, "CREATE TABLE secret_rows (v text); INSERT INTO secret_rows VALUES ('b-only')");
    vop_exec(a, "CREATE TABLE mine (v text)");
    b_schema = database(b)->schema_name;
  }

  std::string answer(const VopIds& ids, std::string sql) {
    auto result = query(ids, std::move(sql));
    return result ? result->write() : brief(result.error());
  }

  // Runs a script on a session of the vop's own login; the first failure's SQLSTATE, or "ok".
  std::string on_login(const VopIds& ids, const std::string& script) {
    try {
      brevant_vops::testing::schema::Session session(vop_url(ids));
      session.exec(script);
      return "ok";
    } catch (const std::exception& e) {
      return "refused";
    }
  }

  VopIds a, b;
  std::string b_schema;
};

TEST_F(VopIsolation, AVopCannotReachControlPlaneTablesEvenAsTheServiceRole) {
  const std::string pretend =
      fmt::format("SET app.service_role = 'service'; SET app.current_org_id = '{}'; ",
                  a.org_id.str());
  for (const char* table : {"vops", "versions", "vop_store_databases", "vop_secrets", "orgs",
                            "history_events", "org_group_secrets", "vop_host_catalogue",
                            "vop_log_lines"}) {
    EXPECT_EQ(answer(a, fmt::format("SELECT count(*)::int4 AS n FROM public.{}", table)), failed)
        << table;
    EXPECT_EQ(on_login(a, pretend + fmt::format("SELECT * FROM public.{}", table)), "refused")
        << table;
    EXPECT_EQ(on_login(a, pretend + fmt::format("DELETE FROM public.{}", table)), "refused")
        << table;
  }
  EXPECT_EQ(answer(a, "SELECT provision_vop_store('vop_00000000000000000000000000000000', "
                      "'vop_00000000000000000000000000000000', 'x')"),
            failed);
}

TEST_F(VopIsolation, AVopCannotReadWriteOrCreateInAnotherSchema) {
  EXPECT_EQ(answer(a, "SELECT v FROM " + b_schema + ".secret_rows"), failed);
  EXPECT_EQ(answer(a, "INSERT INTO " + b_schema + ".secret_rows VALUES ('x')"), failed);
  EXPECT_EQ(answer(a, "CREATE TABLE " + b_schema + ".planted (v text)"), failed);
  EXPECT_EQ(answer(a, "CREATE TABLE public.planted (v text)"), failed);
  EXPECT_EQ(answer(a, "CREATE FUNCTION public.planted() RETURNS int LANGUAGE sql AS 'SELECT 1'"),
            failed);
  EXPECT_EQ(answer(a, "CREATE SCHEMA planted"), failed);
  EXPECT_EQ(on_login(a, "SET search_path = " + b_schema + "; SELECT * FROM secret_rows"),
            "refused");
  // The other vop's rows are intact and its own login still reads them.
  EXPECT_EQ(answer(b, "SELECT v FROM secret_rows"), R"({"rows":[{"v":"b-only"}],"row_count":1})");
}

TEST_F(VopIsolation, AVopCannotBecomeAnotherLogin) {
  const std::string service_login =
      brevant_vops::testing::schema::Session(url()).scalar("SELECT current_user::text").value();
  EXPECT_EQ(answer(a, "SET ROLE " + service_login), failed);
  EXPECT_EQ(on_login(a, "SET ROLE " + service_login), "refused");
  EXPECT_EQ(on_login(a, "SET SESSION AUTHORIZATION " + service_login), "refused");
  EXPECT_EQ(on_login(a, "SET ROLE " + b_schema), "refused");
  EXPECT_EQ(on_login(a, "GRANT " + b_schema + " TO CURRENT_USER"), "refused");
}

TEST_F(VopIsolation, AdvisoryLocksTakenByAVopEndWithItsCall) {
  // A vop may take any advisory key, the service's among them, but its session ends with its
  // call, so a session-level lock cannot outlive the call and block the service.
  const std::string key = fmt::format("hashtextextended('{}', 8)", db::vop_database_lock_key(b.org_id, b.vop_id));
  EXPECT_EQ(answer(a, "SELECT pg_try_advisory_lock(" + key + ") AS l"),
            R"({"rows":[{"l":true}],"row_count":1})");
  auto provisioned = run(vops->database(b.org_id, b.vop_id));
  EXPECT_TRUE(provisioned) << provisioned.error();
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
