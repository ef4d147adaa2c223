// The connect options of a vop's own login, used for real: whatever login DATABASE_URL names,
// the connection runs as the vop's role, on its schema first, under the statement bounds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/schema_fixture.h"
#include "store/vop_store.h"
#include "support/async.h"
#include "support/database.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

// Creates a throwaway role and a schema owned by it, both under one generated name. It then opens
// a connection with the options the store computes for that database and reads back who the
// session runs as, its schema path and its two timeouts.
TEST(VopLogin, OptionsConnectAsTheVopsRoleOnItsSchema) {
  brevant_vops::testing::TempDatabase db;
  std::string name = "vop_" + model::Uuid::v4().str();
  // Strips the dashes from the UUID text so the name is a plain lower-case identifier that the
  // statements below can use unquoted.
  std::erase(name, '-');
  const Database database{name, name, "pw-" + model::Uuid::v4().str()};
  // Granting the new role to CURRENT_USER lets the setup login create a schema with AUTHORIZATION
  // for that role, and later drop it.
  brevant_vops::testing::exec_on(db.url(),
                   fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'; GRANT CONNECT ON "
                               "DATABASE \"{}\" TO {}; GRANT {} TO CURRENT_USER; CREATE SCHEMA {} "
                               "AUTHORIZATION {}",
                               name, database.password, db.name(), name, name, name, name));
  // The destructor also runs when an ASSERT below returns early. Errors are swallowed because a
  // destructor must not throw. The schema is dropped before the role, since the role owns it.
  struct Cleanup {
    const brevant_vops::testing::TempDatabase& db;
    std::string name;
    ~Cleanup() {
      try {
        brevant_vops::testing::exec_on(db.url(), fmt::format("DROP SCHEMA {} CASCADE; DROP ROLE {}", name, name));
      } catch (...) {
      }
    }
  } cleanup{db, name};

  auto vops = VopStore::create(db::Pool(), nullptr, db.url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(vops);
  auto options = (*vops)->options(database);
  ASSERT_TRUE(options);
  auto seen = brevant_vops::testing::run_sync([&]() -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    BV_CO_TRY(db::Connection connection, co_await db::open(*options));
    BV_CO_TRY(db::Row row,
              co_await connection.query_one(
                  "SELECT current_user::text AS who, array_to_string(current_schemas(false), "
                  "',') AS path, current_setting('statement_timeout') AS st, "
                  "current_setting('lock_timeout') AS lt"));
    std::vector<std::string> out;
    for (const char* column : {"who", "path", "st", "lt"})
      out.push_back(row.get<std::string>(column));
    co_return out;
  }());
  ASSERT_TRUE(seen) << seen.error();
  // current_schemas(false) lists only schemas named in search_path, so pg_catalog appearing after
  // the vop's schema shows the options set it explicitly.
  EXPECT_EQ(*seen, (std::vector<std::string>{name, name + ",pg_catalog", "10s", "3s"}));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
