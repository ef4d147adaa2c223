// Row-level security and the rows nobody may change, checked as the service's own login (the
// tables' owner, not a superuser), which the policies bind because they are forced.
#include <gtest/gtest.h>

#include "db/schema_fixture.h"

namespace brevant_vops::testing::schema {
namespace {
namespace BV_FILE_SCOPE {

// Checks the schema's tenant isolation and its unchangeable rows through the fixture's service(),
// bare() and tenant(id) sessions and through plain Session objects opened on url(). Most tests
// seed two organisations with seeded() and compare what each kind of session can count, read or
// write. The seeded object also fills placeholders such as {org}, {vop}, {version} and {member} in
// statement templates. Session::attempt yields nothing when a statement succeeds and a failure
// carrying a SQLSTATE and a message when it does not. The codes compared are PostgreSQL's: 42501
// for refused privileges or row security, 23514 for check violations and P0001 for a raised
// exception.
class SchemaSecurityTest : public SchemaTest {};

// Tables of schema public sorted by name; pg_tables never leaves tablename null, so each optional
// from column() is dereferenced directly.
std::vector<std::string> all_tables(Session& s) {
  std::vector<std::string> out;
  for (auto& t : s.column("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"))
    out.push_back(*t);
  return out;
}

TEST_F(SchemaSecurityTest, EveryTableHasForcedRowSecurity) {
  auto s = service();
  auto tables = all_tables(*s);
  // The floor keeps the loop from passing on a near-empty list, for example if the query stopped
  // matching the schema.
  ASSERT_GE(tables.size(), 30u);
  for (const auto& t : tables) {
    // Enabled row security alone lets the tables' owner bypass the policies; the force flag is
    // what makes them bind the service login.
    EXPECT_EQ(s->scalar("SELECT (relrowsecurity AND relforcerowsecurity)::text FROM pg_class "
                        "WHERE oid = 'public." + t + "'::regclass"),
              "true")
        << t;
  }
}

TEST_F(SchemaSecurityTest, SessionsSeeRowsByTheirSettings) {
  auto a = seeded();
  auto b = seeded();
  auto svc = service();
  auto none = bare();
  // An empty organisation setting must match no row, just as an unset one does.
  auto empty = std::make_unique<Session>(url());
  empty->exec("SET app.current_org_id = ''");
  auto tenant_a = tenant(a.id);
  // Also true inside a transaction that set the organisation locally, as the service does.
  auto local_a = bare();

  for (const auto& t : all_tables(*svc)) {
    SCOPED_TRACE(t);
    // orgs is keyed by its own id; the loop assumes that every other public table has an org_id
    // column.
    const std::string key = t == "orgs" ? "id" : "org_id";
    const std::string of_a = "SELECT count(*) FROM " + t + " WHERE " + key + " = '" + a.id + "'";
    // Counting distinct keys shows that the service session sees rows of both seeded
    // organisations, not merely many rows.
    const std::string of_both =
        "SELECT count(DISTINCT " + key + ") FROM " + t + " WHERE " + key + " IN ('" + a.id +
        "','" + b.id + "')";
    const long rows_of_a = svc->count(of_a);
    // Without a seeded row, the zero counts below would hold for any policy and prove nothing
    // about this table.
    ASSERT_GT(rows_of_a, 0) << "the seed writes no row into " << t;
    EXPECT_EQ(svc->count(of_both), 2);

    EXPECT_EQ(none->count("SELECT count(*) FROM " + t), 0);
    EXPECT_EQ(empty->count("SELECT count(*) FROM " + t), 0);

    // orgs carries no tenant policy: a tenant session sees no organisation, not even its own.
    const long expected = t == "orgs" ? 0 : rows_of_a;
    EXPECT_EQ(tenant_a->count("SELECT count(*) FROM " + t), expected);
    EXPECT_EQ(tenant_a->count(of_a), expected);

    // The third argument of set_config, true, makes the setting local to this transaction.
    local_a->exec("BEGIN; SELECT set_config('app.current_org_id', '" + a.id + "', true)");
    EXPECT_EQ(local_a->count("SELECT count(*) FROM " + t), expected);
    local_a->exec("COMMIT");
    // After COMMIT the local setting is gone, so this session is bare again and must see nothing.
    EXPECT_EQ(local_a->count("SELECT count(*) FROM " + t), 0) << "the setting outlived its transaction";
  }
}

// Both views expose org_id and must show rows only as their underlying tables' policies admit
// them.
TEST_F(SchemaSecurityTest, ViewsShowOnlyWhatTheirTablesAdmit) {
  auto a = seeded();
  auto b = seeded();
  for (const std::string view : {"vop_log_lines", "vop_host_catalogue"}) {
    SCOPED_TRACE(view);
    EXPECT_EQ(bare()->count("SELECT count(*) FROM " + view), 0);
    EXPECT_EQ(service()->count("SELECT count(DISTINCT org_id) FROM " + view + " WHERE org_id IN ('" +
                               a.id + "','" + b.id + "')"),
              2);
  }
  // A tenant session reads log lines of its own organisation only: exactly one distinct org_id,
  // a's.
  EXPECT_EQ(tenant(a.id)->column("SELECT DISTINCT org_id::text FROM vop_log_lines"),
            std::vector<std::optional<std::string>>{a.id});
}

TEST_F(SchemaSecurityTest, TenantSessionsWriteOnlyTheirOwnOrganisation) {
  auto a = seeded();
  auto b = seeded();
  auto tenant_a = tenant(a.id);
  // The {org} and {vop} placeholders are filled from whichever seed is applied, a or b.
  const std::string file_of = "INSERT INTO files (org_id, vop_id, path, content) VALUES ('{org}', '{vop}', 'x.ts', '')";

  // Inserting into its own organisation succeeds.
  EXPECT_FALSE(tenant_a->attempt(a(file_of)));
  auto foreign = tenant_a->attempt(b(file_of));
  ASSERT_TRUE(foreign);
  // The policy's check on new rows refuses b's organisation with 42501 and names row-level
  // security in the message.
  EXPECT_EQ(foreign->state, "42501");
  EXPECT_NE(foreign->message.find("row-level security"), std::string::npos) << foreign->message;

  // Moving a row of its own organisation into another one is refused as well.
  auto moved = tenant_a->attempt("UPDATE files SET org_id = '" + b.id + "' WHERE org_id = '" + a.id + "'");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->state, "42501");

  // A session with no organisation setting may not insert a row for any organisation.
  auto none = bare()->attempt(a(file_of));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state, "42501");

  // Rows of another organisation are out of reach, so changing them changes nothing.
  tenant_a->exec("UPDATE vops SET audience = 'public' WHERE org_id = '" + b.id + "'");
  // 'members' is the audience the seed leaves; the update matched no visible row and raised no
  // error.
  EXPECT_EQ(service()->scalar("SELECT audience FROM vops WHERE id = '" + b.vop + "'"), "members");
}

// Pairs a statement with the table name that the refusal message must end in.
struct ImmutableCase {
  const char* table;
  const char* statement;
};

TEST_F(SchemaSecurityTest, ImmutableRowsRefuseEveryChangeWhateverTheSettings) {
  auto a = seeded();
  const ImmutableCase cases[] = {
      {"versions", "UPDATE versions SET client = 'other' WHERE id = '{version}'"},
      {"versions", "DELETE FROM versions WHERE id = '{version}'"},
      {"history_events", "UPDATE history_events SET kind = 'x' WHERE vop_id = '{vop}'"},
      {"history_events", "DELETE FROM history_events WHERE vop_id = '{vop}'"},
      {"org_secret_history", "UPDATE org_secret_history SET details = '{}' WHERE org_id = '{org}'"},
      {"org_secret_history", "DELETE FROM org_secret_history WHERE org_id = '{org}'"},
      {"vop_version_links", "UPDATE vop_version_links SET branch = 'main' WHERE vop_id = '{vop}'"},
      {"vop_version_links", "DELETE FROM vop_version_links WHERE vop_id = '{vop}'"},
  };
  // Service setting alone, tenant setting alone, and both together: none of them may change these
  // rows.
  const std::string settings[] = {
      "SET app.service_role = 'service'",
      "SET app.current_org_id = '" + a.id + "'",
      "SET app.service_role = 'service'; SET app.current_org_id = '" + a.id + "'",
  };
  for (const auto& setting : settings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(setting + " / " + c.statement);
      // A fresh session for each case keeps the settings and failures of earlier cases from
      // carrying over.
      Session s(url());
      s.exec(setting);
      auto failure = s.attempt(a(c.statement));
      ASSERT_TRUE(failure);
      // 3 settings times 8 statements gives 24 refusals, each a check violation with the message
      // "immutable record: " followed by the table.
      EXPECT_EQ(failure->state, "23514");
      EXPECT_EQ(failure->message, std::string("immutable record: ") + c.table);
    }
  }
  auto svc = service();
  // After all refusals, the seed's version still has client 'test' and its single history event is
  // still there.
  EXPECT_EQ(svc->scalar(a("SELECT client FROM versions WHERE id = '{version}'")), "test");
  EXPECT_EQ(svc->count(a("SELECT count(*) FROM history_events WHERE vop_id = '{vop}'")), 1);
}

TEST_F(SchemaSecurityTest, ColleagueSaveTakesItsResultOnceAndNothingElse) {
  auto a = seeded();
  auto svc = service();
  // A second version, authored by the seeded colleague, that the seeded pending save can be
  // completed with.
  const std::string v2 = new_id();
  svc->exec(a("INSERT INTO versions (id, org_id, vop_id, sequence, main_file, files, author_kind, "
              "author_id, client) VALUES ('" + v2 + "', '{org}', '{vop}', 2, 'main.ts', "
              "'{\"main.ts\": \"\"}', 'colleague', '{member}', 'test')"));
  const auto id = *svc->scalar(a("SELECT id FROM colleague_saves WHERE vop_id = '{vop}'"));
  const std::string where = " WHERE id = '" + id + "'";
  const std::string refused = "colleague proposals and completed results are immutable";

  // A no-op update of a pending row goes through; a change of any other column does not.
  EXPECT_FALSE(svc->attempt("UPDATE colleague_saves SET diff_summary = diff_summary" + where));
  for (const std::string& change : std::vector<std::string>{"approval_request = 'changed'", "files = '{\"a\": \"b\"}'",
                                   "version_id = '" + v2 + "', diff_summary = 'x'"}) {
    auto failure = svc->attempt("UPDATE colleague_saves SET " + change + where);
    ASSERT_TRUE(failure) << change;
    EXPECT_EQ(failure->message, refused);
    EXPECT_EQ(failure->state, "P0001");
  }

  // Completing the save by setting version_id alone succeeds once; repeating it on the now
  // completed row is refused.
  EXPECT_FALSE(svc->attempt("UPDATE colleague_saves SET version_id = '" + v2 + "'" + where));
  auto again = svc->attempt("UPDATE colleague_saves SET version_id = '" + v2 + "'" + where);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, refused);

  // Deleting the completed row is refused with the same message.
  auto deleted = svc->attempt("DELETE FROM colleague_saves" + where);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->message, refused);
}

TEST_F(SchemaSecurityTest, ColleagueCreateIsAppliedWholeAndOnce) {
  auto a = seeded();
  auto svc = service();
  const auto id = *svc->scalar(a("SELECT id FROM colleague_creates WHERE org_id = '{org}'"));
  const std::string where = " WHERE id = '" + id + "'";
  const std::string refused = "colleague creation proposals and completed results are immutable";

  // Setting vop_id without version_id is a check violation: the two are applied together or not at
  // all.
  auto half = svc->attempt(a("UPDATE colleague_creates SET vop_id = '{vop}'") + where);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->state, "23514");
  auto renamed = svc->attempt("UPDATE colleague_creates SET name = 'other'" + where);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->message, refused);
  // Even a pending creation proposal may not be deleted.
  auto pending_delete = svc->attempt("DELETE FROM colleague_creates" + where);
  ASSERT_TRUE(pending_delete);
  EXPECT_EQ(pending_delete->message, refused);

  // Both columns set at once apply the proposal; the identical update a second time is refused
  // because the row is completed.
  const std::string apply = a("UPDATE colleague_creates SET vop_id = '{vop}', version_id = '{version}'") + where;
  EXPECT_FALSE(svc->attempt(apply));
  auto twice = svc->attempt(apply);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->message, refused);
}

TEST_F(SchemaSecurityTest, ColleagueTablesFollowTheirOwnPolicies) {
  auto a = seeded();
  auto b = seeded();
  for (const std::string table : {"colleague_saves", "colleague_creates"}) {
    SCOPED_TRACE(table);
    // Organisation b sees its own single row and none of a's.
    auto other = tenant(b.id);
    EXPECT_EQ(other->count("SELECT count(*) FROM " + table + " WHERE org_id = '" + a.id + "'"), 0);
    EXPECT_EQ(other->count("SELECT count(*) FROM " + table), 1);
    // Out of reach for the other organisation: the immutability trigger never even fires.
    EXPECT_FALSE(other->attempt("DELETE FROM " + table + " WHERE org_id = '" + a.id + "'"));
    EXPECT_EQ(bare()->count("SELECT count(*) FROM " + table), 0);
    EXPECT_EQ(service()->count("SELECT count(*) FROM " + table + " WHERE org_id IN ('" + a.id +
                               "','" + b.id + "')"),
              2);
  }
  // Inserting a row for a's organisation from b's session fails the policy's check on new rows.
  auto foreign = tenant(b.id)->attempt(
      a("INSERT INTO colleague_creates (id, org_id, colleague_id, run_id, room_id, "
        "asked_by_member_id, request_body, name, main_file, files, approval_required, "
        "approval_request, diff_summary) VALUES (gen_random_uuid(), '{org}', gen_random_uuid(), "
        "gen_random_uuid(), gen_random_uuid(), '{member}', '{}', 'x', 'main.ts', '{}', false, '', '')"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->state, "42501");
}

// grantee 0 in aclexplode stands for PUBLIC.
TEST_F(SchemaSecurityTest, PublicHoldsNoRightsOnTheServiceObjects) {
  auto s = service();
  // No PUBLIC entry (an ACL item with an empty grantee) may carry CREATE on the schema public
  // or EXECUTE on the provisioning function.
  EXPECT_EQ(s->count("SELECT count(*) FROM pg_namespace, aclexplode(nspacl) a "
                     "WHERE nspname = 'public' AND a.grantee = 0 AND a.privilege_type = 'CREATE'"),
            0);
  EXPECT_EQ(s->count("SELECT count(*) FROM pg_proc, aclexplode(proacl) a "
                     "WHERE proname = 'provision_vop_store' AND a.grantee = 0"),
            0);
  EXPECT_EQ(s->count("SELECT count(*) FROM pg_proc WHERE proname = 'provision_vop_store' AND proacl IS NULL"), 0)
      << "a null ACL means the default, which lets PUBLIC execute";
  // No table, view or other relation in schema public may carry any PUBLIC privilege.
  EXPECT_EQ(s->count("SELECT count(*) FROM pg_class c, aclexplode(c.relacl) a "
                     "WHERE c.relnamespace = 'public'::regnamespace AND a.grantee = 0"),
            0);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::schema
