// Each vop's own database on the real server: provisioned once on first use (also when two
// first calls race), the password sealed for its own row only, refusals in their order, and a
// connection that runs as the vop's role.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/one_strand.h"
#include "store/vop_db_fixture.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

using testing::vop_db::VopIds;
using testing::store::brief;

// Fixture for the per-vop database; its helpers count roles and catalogue rows and compute the
// name a vop's schema and role are expected to carry.
class VopDatabase : public testing::vop_db::VopDbTest {
 protected:
  // Counting by name shows that a role was made exactly once, or not at all.
  long roles_named(const std::string& name) {
    return count("SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "'");
  }
  long rows_for(const VopIds& ids) {
    return count("SELECT count(*) FROM vop_store_databases WHERE vop_id = '" + ids.vop_id.str() +
                 "'");
  }
  // The expected name is "vop_" followed by the vop id with its hyphens removed; the same name is
  // used for both the schema and the role.
  static std::string scope(const VopIds& ids) {
    std::string hex = ids.vop_id.str();
    std::erase(hex, '-');
    return "vop_" + hex;
  }
};

TEST_F(VopDatabase, FirstCallProvisionsOnceAndLaterCallsReadTheSameCredentials) {
  const VopIds ids = live_vop();
  auto first = database(ids);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->schema_name, scope(ids));
  EXPECT_EQ(first->role_name, scope(ids));
  // The password is exactly 64 characters, all lowercase hex digits.
  EXPECT_EQ(first->password.size(), 64u);
  EXPECT_EQ(first->password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(roles_named(scope(ids)), 1);
  // The schema must be owned by the vop's role, and not by the service login.
  EXPECT_EQ(count("SELECT count(*) FROM pg_namespace n JOIN pg_roles r ON r.oid = n.nspowner "
                  "WHERE n.nspname = '" + scope(ids) + "' AND r.rolname = '" + scope(ids) + "'"),
            1);
  // The stored value is sealed, never the password itself.
  EXPECT_EQ(count("SELECT count(*) FROM vop_store_databases WHERE position(convert_to('" +
                  first->password + "', 'UTF8') in encrypted_password) > 0"),
            0);

  // The second call reads the stored row back, so it returns the same password and adds no second
  // row.
  auto second = database(ids);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->password, first->password);
  EXPECT_EQ(rows_for(ids), 1);
}

TEST_F(VopDatabase, TwoSimultaneousFirstCallsProvisionOnce) {
  const VopIds ids = live_vop();
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator from awaitable_operators awaits both calls together. One row and equal
  // passwords show the call that arrives second ends up with the first call's credentials.
  auto both = run([&]() -> boost::asio::awaitable<std::pair<Result<Database>, Result<Database>>> {
    auto race = [&] {
      return vops->database(ids.org_id, ids.vop_id) && vops->database(ids.org_id, ids.vop_id);
    };
    auto [a, b] = co_await db::one_strand(std::move(race));
    co_return std::make_pair(std::move(a), std::move(b));
  }());
  ASSERT_TRUE(both.first) << both.first.error();
  ASSERT_TRUE(both.second) << both.second.error();
  EXPECT_EQ(both.first->password, both.second->password);
  EXPECT_EQ(rows_for(ids), 1);
}

// Four cases are refused alike: a soft-deleted vop, a vop with no version, an unknown id, and a
// real vop id paired with the wrong organisation. Each gets STORE_NOT_READY and no role.
TEST_F(VopDatabase, VopsWithoutALiveVersionAreNotReadyAndGetNoRole) {
  const auto owner = new_owner();
  const VopIds deleted = live_vop();
  service()->exec("UPDATE vops SET deleted_at = now(), recover_until = now() + interval '1 day' "
                  "WHERE id = '" + deleted.vop_id.str() + "'");
  // This vop is inserted directly with no version row, so it never had a committed version.
  const VopIds unpublished{deleted.org_id, model::Uuid::v4()};
  service()->exec(fmt::format("INSERT INTO vops (id, org_id, owner_member_id, name, main_file) "
                              "VALUES ('{}', '{}', gen_random_uuid(), '{}', 'main.ts')",
                              unpublished.vop_id.str(), unpublished.org_id.str(),
                              testing::store::label("bare")));
  const VopIds unknown{deleted.org_id, model::Uuid::v4()};
  // This pairs the deleted vop's id with another owner's organisation.
  const VopIds foreign_org{owner.org_id, deleted.vop_id};

  for (const VopIds& ids : {deleted, unpublished, unknown, foreign_org}) {
    auto refused = database(ids);
    ASSERT_FALSE(refused) << ids.vop_id.str();
    EXPECT_EQ(brief(refused.error()),
              "404 STORE_NOT_READY This vop has no active committed version. Call the store "
              "from the handler after creation.");
    EXPECT_EQ(roles_named(scope(ids)), 0);
  }
}

TEST_F(VopDatabase, ASwitchedOffVopIsStillActive) {
  const VopIds ids = live_vop();
  // A vop that is disabled but not deleted still counts as active.
  service()->exec("UPDATE vops SET disabled_at = now(), disabled_reason = 'paused', "
                  "disabled_by_kind = 'member', disabled_by_id = gen_random_uuid() WHERE id = '" +
                  ids.vop_id.str() + "'");
  EXPECT_TRUE(run(vops->active(ids.org_id, ids.vop_id)));
}

TEST_F(VopDatabase, WithoutTheServiceKeyNothingOpensEvenWhenProvisioned) {
  const VopIds ids = live_vop();
  ASSERT_TRUE(database(ids));
  // A store built without the key refuses with SECRETS_NOT_CONFIGURED, even though this vop's
  // credentials are already stored.
  auto keyless = make_vops(nullptr, url());
  auto refused = run(keyless->database(ids.org_id, ids.vop_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().body.code, "SECRETS_NOT_CONFIGURED");
}

TEST_F(VopDatabase, APasswordCopiedToAnotherVopsRowDoesNotOpen) {
  const VopIds a = live_vop();
  const VopIds b = live_vop();
  ASSERT_TRUE(database(a));
  ASSERT_TRUE(database(b));
  // The sealed password is bound to its own row. When b's row holds a's sealed value, it fails to
  // open, and the caller sees only the generic internal error.
  service()->exec("UPDATE vop_store_databases SET encrypted_password = (SELECT encrypted_password "
                  "FROM vop_store_databases WHERE vop_id = '" + a.vop_id.str() +
                  "') WHERE vop_id = '" + b.vop_id.str() + "'");
  auto refused = database(b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(brief(refused.error()),
            "500 INTERNAL_ERROR The service could not complete this operation.");
}

TEST_F(VopDatabase, AFailedProvisioningLeavesNoRowAndALaterCallRetries) {
  const VopIds ids = live_vop();
  // A role of that name already exists: the provisioning function refuses.
  service()->exec("CREATE ROLE " + scope(ids) + " NOLOGIN");
  auto refused = database(ids);
  ASSERT_FALSE(refused);
  EXPECT_EQ(brief(refused.error()),
            "503 DB_PROVISION_FAILED The service could not create the vop's isolated database "
            "role. Configure CREATEROLE on its dedicated database login.");
  // The failure leaves neither a row nor a schema behind, which lets a later call start clean.
  EXPECT_EQ(rows_for(ids), 0);
  EXPECT_EQ(count("SELECT count(*) FROM pg_namespace WHERE nspname = '" + scope(ids) + "'"), 0);

  // Once the clashing role is gone, the same call provisions normally.
  service()->exec("DROP ROLE " + scope(ids));
  auto retried = database(ids);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(rows_for(ids), 1);
}

TEST_F(VopDatabase, TheConnectionRunsAsTheVopsRoleOnItsSchema) {
  const VopIds ids = live_vop();
  auto seen = run([&]() -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    // The opened connection must run as the vop's role, use its schema as the current schema, and
    // carry a 10 s statement timeout and a 3 s lock timeout.
    BV_CO_TRY(VopConnection opened, co_await vops->connection(ids.org_id, ids.vop_id));
    BV_CO_TRY(db::Row row, co_await opened.connection.query_one(
                               "SELECT current_user::text AS who, current_schema()::text AS "
                               "schema, current_setting('statement_timeout') AS st, "
                               "current_setting('lock_timeout') AS lt"));
    // The first entry is the schema name from the returned record, followed by the four queried
    // columns.
    std::vector<std::string> out{opened.database.schema_name};
    for (const char* column : {"who", "schema", "st", "lt"})
      out.push_back(row.get<std::string>(column));
    co_return out;
  }());
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, (std::vector<std::string>{scope(ids), scope(ids), scope(ids), "10s", "3s"}));
}

TEST_F(VopDatabase, ALoginThatCannotConnectIsUnavailable) {
  const VopIds ids = live_vop();
  // A closed loopback port.
  auto elsewhere = make_vops(key, "postgresql://127.0.0.1:1/none?connect_timeout=2");
  auto refused = run(elsewhere->connection(ids.org_id, ids.vop_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(brief(refused.error()), "503 DB_UNAVAILABLE The vop's database login could not connect.");

  // A store with no login URL at all refuses with DB_NOT_CONFIGURED instead of trying to connect.
  auto unconfigured = make_vops(key, std::nullopt);
  auto none = run(unconfigured->connection(ids.org_id, ids.vop_id));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().body.code, "DB_NOT_CONFIGURED");
}

TEST_F(VopDatabase, LoginNamesAndPasswordsAreNeverReadAsConnectionText) {
  // Each value reaches the client as one keyword's value, so none can add a setting of its own.
  const std::string role = "odd role' dbname=postgres host=localhost " + testing::store::label("r");
  const std::string password = "p w' \\ x=1";
  service()->exec(fmt::format(
      "DO $$BEGIN EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L', {}, {}); EXECUTE "
      "format('GRANT CONNECT ON DATABASE %I TO %I', current_database(), {}); END$$",
      "$r$" + role + "$r$", "$p$" + password + "$p$", "$r$" + role + "$r$"));
  // The options are built from a login on the public schema with the odd role name and password.
  auto options = vops->options(Database{"public", role, password});
  ASSERT_TRUE(options);
  auto seen = run([&]() -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    BV_CO_TRY(db::Connection connection, co_await db::open(*options));
    BV_CO_TRY(db::Row row, co_await connection.query_one(
                               "SELECT current_user::text AS who, current_database()::text AS db"));
    co_return std::vector<std::string>{row.get<std::string>("who"), row.get<std::string>("db")};
  }());
  // The role is dropped before the assertions run, so it is removed even when a check fails.
  service()->exec(fmt::format(
      "DO $$BEGIN EXECUTE format('REVOKE CONNECT ON DATABASE %I FROM %I', current_database(), "
      "{0}); EXECUTE format('DROP ROLE %I', {0}); END$$",
      "$r$" + role + "$r$"));
  ASSERT_TRUE(seen) << seen.error();
  // The connected user must be the whole odd name, and the database must be unchanged; the dbname
  // inside the name must not have taken effect.
  EXPECT_EQ(*seen, (std::vector<std::string>{role, *scalar("SELECT current_database()::text")}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
