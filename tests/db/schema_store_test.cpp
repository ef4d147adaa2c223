// The logins the schema deals with besides the service's own: each vop's store login made by
// provision_vop_store, and the optional read-only router login of the host catalogue.
#include <gtest/gtest.h>

#include "db/schema_fixture.h"

namespace brevant_vops::testing::schema {
namespace {
namespace BV_FILE_SCOPE {

// Checks the logins the schema handles besides the service's own: the per-vop store login created
// by provision_vop_store and the read-only router login that the host catalogue serves.
// store_scope builds a name from "vop_" and the hex digits of a fresh id with its dashes removed,
// the only form that provisioning accepts for both the schema and the role. SchemaStoreTest
// records each provisioned name in roles_ and drops those roles after the suite, since roles
// outlive the test databases. The router test creates and drops its role on the cluster through
// harness_url, so it also sees grants that other suites' migrations leave.
std::string store_scope() {
  auto id = new_id();
  std::string hex;
  for (char c : id)
    if (c != '-') hex.push_back(c);
  return "vop_" + hex;
}

class SchemaStoreTest : public SchemaTest {
 protected:
  // Roles belong to the cluster, not to the test's database: they go once the database that
  // holds their schemas and grants is gone.
  static void TearDownTestSuite() {
    // The base teardown runs first so that the databases holding the roles' schemas and grants are
    // gone before the roles are dropped.
    SchemaTest::TearDownTestSuite();
    for (const auto& role : roles_) {
      // A role that cannot be dropped is left behind rather than failing the suite's teardown.
      try {
        exec_on(harness_url(), "DROP ROLE IF EXISTS " + role);
      } catch (...) {
      }
    }
  }
  // The name is recorded before provisioning, so a failed call still gets its DROP ROLE IF EXISTS
  // at teardown; schema and role share the name.
  static std::string provisioned(const std::string& password) {
    auto scope = store_scope();
    roles_.push_back(scope);
    service()->exec("SELECT provision_vop_store('" + scope + "', '" + scope + "', '" + password + "')");
    return scope;
  }
  static bool role_exists(const std::string& name) {
    return service()->count("SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "'") == 1;
  }
  // Shared by every test of the suite and emptied only when the process ends.
  inline static std::vector<std::string> roles_;
};

TEST_F(SchemaStoreTest, ProvisionMakesALoginConfinedToItsOwnSchema) {
  const std::string password = "pw-" + new_id();
  const auto scope = provisioned(password);
  auto s = service();
  // In concat_ws order: may log in, but is not a superuser, does not inherit, cannot create roles
  // or databases, has no replication and does not bypass row security.
  EXPECT_EQ(s->scalar("SELECT concat_ws(' ', rolcanlogin::text, rolsuper::text, rolinherit::text, "
                      "rolcreaterole::text, rolcreatedb::text, rolreplication::text, rolbypassrls::text) FROM pg_roles WHERE rolname = '" + scope + "'"),
            "true false false false false false false");
  EXPECT_EQ(s->scalar("SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = '" + scope + "'"), scope);
  // A per-role setting in pg_db_role_setting pins the search path to the vop's schema, then
  // pg_catalog.
  EXPECT_EQ(s->scalar("SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting "
                      "WHERE setrole = '" + scope + "'::regrole"),
            "search_path=" + scope + ", pg_catalog");
  // Exactly one CONNECT grant on the current database for the vop's role.
  EXPECT_EQ(s->count("SELECT count(*) FROM pg_database, aclexplode(datacl) a WHERE datname = current_database() "
                     "AND a.grantee = '" + scope + "'::regrole AND a.privilege_type = 'CONNECT'"),
            1);
  EXPECT_EQ(s->scalar("SELECT pg_has_role(current_user, '" + scope + "', 'MEMBER')::text"), "false")
      << "the service login keeps no membership of the vop's role";

  Session vop(with_login(url(), scope, password));
  EXPECT_EQ(vop.scalar("SHOW search_path"), scope + ", pg_catalog");
  vop.exec("CREATE TABLE notes (body text)");
  // An unqualified CREATE TABLE lands in the vop's own schema because of the pinned search path.
  EXPECT_EQ(vop.scalar("SELECT relnamespace::regnamespace::text FROM pg_class WHERE oid = 'notes'::regclass"), scope);

  struct Refused {
    const char* what;
    std::string sql;
  } refused[] = {
      {"objects in public", "CREATE TABLE public.escape (x int)"},
      {"control tables", "SELECT count(*) FROM public.vops"},
      {"control tables with the service setting", "SET app.service_role = 'service'; SELECT count(*) FROM public.orgs"},
      {"another store", "SELECT public.provision_vop_store('" + scope + "', '" + scope + "', 'x')"},
  };
  // Each attempt, including one made with the service setting, must be refused for lack of
  // privilege.
  for (const auto& r : refused) {
    auto failure = vop.attempt(r.sql);
    ASSERT_TRUE(failure) << r.what;
    EXPECT_EQ(failure->state, "42501") << r.what << ": " << failure->full;
  }
}

TEST_F(SchemaStoreTest, ProvisionRefusesNamesOutsideTheStoreScope) {
  const auto good = store_scope();
  // Strips the "vop_" prefix, leaving the 32 hex digits.
  const std::string hex = good.substr(4);
  struct Case {
    const char* what;
    std::string schema;
    std::string role;
  } cases[] = {
      {"31 hex digits", "vop_" + hex.substr(1), "vop_" + hex.substr(1)},
      {"33 hex digits", good + "a", good + "a"},
      {"upper-case hex", "vop_" + std::string(32, 'A'), "vop_" + std::string(32, 'A')},
      {"another prefix", "store_" + hex, "store_" + hex},
      {"a different role", good, store_scope()},
      {"a role named otherwise", good, "vops_owner"},
  };
  auto s = service();
  for (const auto& c : cases) {
    auto failure = s->attempt("SELECT provision_vop_store('" + c.schema + "', '" + c.role + "', 'pw')");
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->state, "P0001") << c.what;
    EXPECT_EQ(failure->message, "invalid store scope") << c.what;
    // No role or schema of the requested schema name may be left by a refused call.
    EXPECT_FALSE(role_exists(c.schema)) << c.what;
    EXPECT_EQ(s->count("SELECT count(*) FROM pg_namespace WHERE nspname = '" + c.schema + "'"), 0) << c.what;
  }
  // NULL names get the same refusal message.
  auto null_scope = s->attempt("SELECT provision_vop_store(NULL, NULL, 'pw')");
  ASSERT_TRUE(null_scope);
  EXPECT_EQ(null_scope->message, "invalid store scope");
}

TEST_F(SchemaStoreTest, AFailedProvisionNeverShowsThePassword) {
  const std::string password = "pw-" + new_id();
  const auto scope = provisioned(password);
  // Provisioning the same scope again fails because the role already exists.
  auto failure = service()->attempt("SELECT provision_vop_store('" + scope + "', '" + scope + "', '" +
                                    password + "')");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->state, "42710");  // the role already exists
  // The whole error text may contain neither the password nor the word PASSWORD, so the failing
  // statement is not echoed back.
  EXPECT_EQ(failure->full.find(password), std::string::npos) << failure->full;
  EXPECT_EQ(failure->full.find("PASSWORD"), std::string::npos) << failure->full;
}

const char* const ROUTER = "brevant_vops_router";

// Looked up through the harness connection because roles belong to the cluster, not to one test
// database.
bool router_exists() {
  return column_on(harness_url(), std::string("SELECT 1 FROM pg_roles WHERE rolname = '") + ROUTER + "'").size() == 1;
}

// 1 when migrations installed the router's read policy on vop_branches, 0 otherwise.
long router_policies(Session& s) {
  return s.count("SELECT count(*) FROM pg_policies WHERE tablename = 'vop_branches' "
                 "AND policyname = 'vops_router_read_vop_branches'");
}

// The router role belongs to the whole cluster, so other suites that migrate while it exists
// give it their grants too; it is dropped when none of their databases is left.
TEST(SchemaRouterTest, RouterRoleGetsTheCatalogueOnlyWhenItExists) {
  // Dropping fails while other databases still hold grants to the role; the no-role half below is
  // then skipped.
  try {
    exec_on(harness_url(), std::string("DROP ROLE IF EXISTS ") + ROUTER);
  } catch (...) {
  }
  if (!router_exists()) {
    TempDatabase db;
    migrate(db.url());
    Session s(db.url());
    EXPECT_EQ(router_policies(s), 0);
  }

  // Creates the role only if it survived the drop above.
  exec_on(harness_url(), std::string("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '") +
                             ROUTER + "') THEN CREATE ROLE " + ROUTER + " NOLOGIN; END IF; END $$");
  {
    TempDatabase db;
    migrate(db.url());
    Org a, b;
    Session s(db.url());
    s.exec("SET app.service_role = 'service'");
    s.exec(a(SEED));
    s.exec(b(SEED));
    // With the role present, migrating installs the policy and grants SELECT on the catalogue
    // view.
    EXPECT_EQ(router_policies(s), 1);
    EXPECT_EQ(s.scalar("SELECT has_table_privilege('brevant_vops_router', 'vop_host_catalogue', 'SELECT')::text"),
              "true");
    // Only these five columns of vop_branches are readable by the router.
    EXPECT_EQ(s.column("SELECT attname FROM pg_attribute WHERE attrelid = 'vop_branches'::regclass AND attnum > 0 "
                       "AND has_column_privilege('brevant_vops_router', 'vop_branches', attname, 'SELECT') "
                       "ORDER BY attname"),
              (std::vector<std::optional<std::string>>{"current_version_id", "name", "org_id", "preview_label",
                                                       "vop_id"}));

    // Clearing the service setting leaves the router's own policy as the only thing that admits
    // rows.
    s.exec("RESET app.service_role; GRANT brevant_vops_router TO CURRENT_USER; SET ROLE brevant_vops_router");
    // The router's own policy reads branches of every organisation without any setting.
    EXPECT_EQ(s.count("SELECT count(DISTINCT org_id) FROM vop_branches WHERE org_id IN ('" + a.id + "','" +
                      b.id + "')"),
              2);
    // Each statement reaches something the router has no right to and fails with 42501.
    for (const std::string refused : {"SELECT claim_sync_pending FROM vop_branches",
                                      "UPDATE vop_branches SET preview_label = 'x'",
                                      // The view reads with the router's rights, which do not
                                      // reach vops or orgs yet.
                                      "SELECT count(*) FROM vop_host_catalogue"}) {
      auto failure = s.attempt(refused);
      ASSERT_TRUE(failure) << refused;
      EXPECT_EQ(failure->state, "42501") << refused;
    }

    // What the deployment grants outside the migrations completes the catalogue.
    s.exec("RESET ROLE; GRANT SELECT (id, org_id, deleted_at) ON vops TO brevant_vops_router; "
           "GRANT SELECT (id, slug) ON orgs TO brevant_vops_router; SET ROLE brevant_vops_router; "
           "SET app.service_role = 'service'");
    // With the deployment's grants, the catalogue resolves b's slug and vop name to b's vop id.
    EXPECT_EQ(s.scalar("SELECT vop_id FROM vop_host_catalogue WHERE org_slug = '" + b.slug + "' AND name = '" +
                       b.vop_name + "'"),
              b.vop);
    s.exec("RESET ROLE; REVOKE brevant_vops_router FROM CURRENT_USER");
  }
  // Dropping fails while other suites' databases still hold grants to the role, and that failure
  // is ignored.
  try {
    exec_on(harness_url(), std::string("DROP ROLE ") + ROUTER);
  } catch (...) {
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing::schema
