// The migration runner on fresh databases: everything applied in order with its bookkeeping,
// a second run that changes nothing, each refusal with its exact text, a failing migration
// rolled back whole, and two runners at once on one database.
#include <gtest/gtest.h>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/migrate.h"
#include "db/migrator.h"
#include "embedded/embedded.h"
#include "support/async.h"
#include "support/database.h"

namespace brevant_vops::db {
namespace {
namespace BV_FILE_SCOPE {

namespace asio = boost::asio;
using testing::TempDatabase;

// One coroutine to completion on an io_context served by several threads.
template <class F>
auto run_async(F make, int threads = 2) {
  // Calls `make` to build the coroutine and hands it to the shared runner, which runs it to
  // completion before returning, so lambdas below may capture locals by reference.
  return testing::run_sync(make(), threads);
}

// Connects to `url` and runs the migrations; the error text, or "" on success.
std::string migrate_on(const std::string& url, std::vector<Migration> list) {
  // Capturing `url` and `list` by reference holds because run_async returns only after the
  // coroutine has finished.
  return run_async([&]() -> asio::awaitable<std::string> {
    auto pool = co_await connect(url);
    // The "connect: " prefix keeps a connection failure from ever equalling the empty success text
    // or any migration refusal the tests compare against.
    if (!pool) co_return "connect: " + pool.error().message;
    auto done = co_await migrate(*pool, std::move(list));
    co_return done ? "" : done.error().message;
  });
}

std::vector<Migration> small_list() {
  // Versions 1, 3 and 4. The gap at 2 lets a test record a version the list never had, and version
  // 4's SQL spans two lines.
  return {
      Migration::make(1, "first", "CREATE TABLE a (id int PRIMARY KEY); INSERT INTO a VALUES (1);"),
      Migration::make(3, "second thing", "CREATE TABLE b (id int); CREATE INDEX b_id ON b (id);"),
      Migration::make(4, "third",
                      "ALTER TABLE a ADD COLUMN note text;\nCREATE VIEW av AS SELECT * FROM a;"),
  };
}

// One row per applied migration: version, description, success, checksum hex, whether the time is
// non-negative, installed_on and execution_time. Tests match only the prefix before the last two
// fields because those vary, yet a rerun must leave whole rows equal.
const std::string bookkeeping =
    "SELECT version || '|' || description || '|' || success || '|' || encode(checksum, 'hex') "
    "|| '|' || (execution_time >= 0) || '|' || installed_on || '|' || execution_time FROM "
    "_brevant_vops_migrations ORDER BY version";

// Two lowercase hex digits for each of the 48 bytes gives 96 characters, the same form as
// encode(checksum, 'hex') in the bookkeeping query.
std::string hex(const std::array<std::uint8_t, 48>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A named source of a migration list. A nullopt list makes the test skip rather than fail.
struct ListCase {
  std::string name;
  std::function<std::optional<std::vector<Migration>>()> list;
};

class MigrateListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(MigrateListTest, AFreshDatabaseGetsEveryMigrationInOrderAndASecondRunChangesNothing) {
  auto list = GetParam().list();
  if (!list) GTEST_SKIP() << "the migration files are not in this build yet";
  TempDatabase db;
  ASSERT_EQ(migrate_on(db.url(), *list), "");
  auto rows = db.column(bookkeeping);
  // One bookkeeping row per migration, and both sides are in ascending version order, so row i
  // pairs with list entry i.
  ASSERT_EQ(rows.size(), list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& m = (*list)[i];
    // For version 1 of small_list this is "1|first|true|<96 hex>|true|", stopping just before
    // installed_on.
    auto expected = fmt::format("{}|{}|true|{}|true|", m.version, m.description, hex(m.checksum));
    EXPECT_TRUE(rows[i]->starts_with(expected)) << *rows[i];
  }
  // The second run must succeed and leave every row unchanged, timestamps included.
  ASSERT_EQ(migrate_on(db.url(), *list), "");
  EXPECT_EQ(db.column(bookkeeping), rows);
}

// The name printer turns "small" and "embedded" into the parameterised test names.
INSTANTIATE_TEST_SUITE_P(
    Lists, MigrateListTest,
    ::testing::Values(
        ListCase{"small", [] { return std::optional(small_list()); }},
        ListCase{"embedded",
                 []() -> std::optional<std::vector<Migration>> {
                   // Without embedded files under db/migrations/, the case skips. Once they exist,
                   // a resolve error counts as a failure.
                   if (embedded::list("db/migrations/").empty()) return std::nullopt;
                   auto resolved = resolve(MIGRATOR);
                   EXPECT_TRUE(resolved) << resolved.error().message;
                   if (!resolved) return std::nullopt;
                   return *resolved;
                 }}),
    [](const auto& info) { return info.param.name; });

TEST(MigratorTest, TheProgramCarriesVersionsOneAndThreeToEighteen) {
  std::vector<std::int64_t> versions;
  for (const auto& m : MIGRATOR) versions.push_back(m.version);
  // Version 2 is absent, so MIGRATOR[2] is version 4 and MIGRATOR[9] is version 11.
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                 16, 17, 18}));
  EXPECT_EQ(MIGRATOR[2].path, "db/migrations/0004_ui_log_view.sql");
  EXPECT_EQ(MIGRATOR[9].description, "router catalogue grants");
}

TEST(MigratorTest, AFileMissingFromTheBuildIsNamed) {
  // No file is embedded at this path, so resolve must fail and name the version, the description
  // and the path.
  EmbeddedMigration missing[] = {{99, "not here", "db/migrations/0099_not_here.sql"}};
  auto resolved = resolve(missing);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message,
            "migration 99 (not here) is not in this build: the embedded file "
            "db/migrations/0099_not_here.sql is missing");
}

TEST(MigrateTest, RefusalsCarryTheirExactTexts) {
  struct Case {
    std::string name;
    std::string tamper;                                     // SQL run after a good first run
    std::function<std::vector<Migration>()> second_list;    // the list of the second run
    std::string expected;
  };
  // Each case applies small_list cleanly, then tampers with the bookkeeping or alters the list.
  // The second run must refuse with the exact text and leave the bookkeeping untouched. In the
  // partial case versions 3 and 4 are both marked failed, and the refusal names 3.
  const std::vector<Case> cases = {
      {"unknown recorded version",
       "INSERT INTO _brevant_vops_migrations VALUES (2, 'ghost', now(), true, '\\x00', 1)",
       small_list, "migration 2 was previously applied but is missing in the resolved migrations"},
      {"version dropped from the list", "",
       [] {
         // Dropping version 4 leaves its recorded row with no list entry.
         auto l = small_list();
         l.pop_back();
         return l;
       },
       "migration 4 was previously applied but is missing in the resolved migrations"},
      {"one byte changed", "",
       [] {
         auto l = small_list();
         auto sql = l[1].sql;
         // Replacing the final ';' with a space changes one byte, so the checksum no longer
         // matches the recorded one.
         sql.back() = ' ';
         l[1] = Migration::make(3, "second thing", sql);
         return l;
       },
       "migration 3 was previously applied but has been modified"},
      {"partially applied row",
       "UPDATE _brevant_vops_migrations SET success = false WHERE version >= 3", small_list,
       "migration 3 is partially applied; fix and remove row from `_brevant_vops_migrations` "
       "table"},
      {"list out of order", "",
       [] {
         auto l = small_list();
         // Every entry still matches its recorded row, so only the order is at fault.
         std::swap(l[0], l[1]);
         return l;
       },
       "migration 1 is listed after migration 3; versions must ascend"},
  };
  for (const auto& c : cases) {
    TempDatabase db;
    // A fresh database per case keeps one case's tampering out of the next.
    ASSERT_EQ(migrate_on(db.url(), small_list()), "") << c.name;
    // Cases with no tamper SQL differ only in the list given to the second run.
    if (!c.tamper.empty()) db.exec(c.tamper);
    auto before = db.column(bookkeeping);
    EXPECT_EQ(migrate_on(db.url(), c.second_list()), c.expected) << c.name;
    EXPECT_EQ(db.column(bookkeeping), before) << c.name;
  }
}

TEST(MigrateTest, AFailingMigrationRollsBackWholeAndTheEarlierOnesStay) {
  TempDatabase db;
  auto list = small_list();
  // Version 5 creates table c and inserts into a before its last statement fails, so any partial
  // commit would leave c or a second row in a.
  list.push_back(Migration::make(
      5, "broken", "CREATE TABLE c (id int);\nINSERT INTO a VALUES (2);\nSELECT * FROM nope;"));
  run_async([&]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db.url()));
    auto done = co_await migrate(*pool, list);
    EXPECT_FALSE(done);
    if (!done) {
      EXPECT_EQ(done.error().message,
                "while executing migration 5: relation \"nope\" does not exist");
      // 42P01 is PostgreSQL's undefined-table code.
      EXPECT_EQ(done.error().sqlstate, "42P01");
      EXPECT_EQ(done.error().causes, std::vector<std::string>{"relation \"nope\" does not exist"});
    }
    // The lock was released: a corrected list runs at once on the same pool.
    list.back() = Migration::make(5, "broken", "CREATE TABLE c (id int);");
    // Reusing version 5 with other SQL succeeds, which shows the failed attempt left no
    // bookkeeping row to mismatch or to count as partially applied.
    auto fixed = co_await migrate(*pool, list);
    EXPECT_TRUE(fixed) << (fixed ? "" : fixed.error().message);
  });
  EXPECT_EQ(db.scalar("SELECT count(*)::text FROM a"), "1");  // the failed insert is gone
  // Version 5 appears once, from the corrected run only.
  EXPECT_EQ(db.column("SELECT version::text FROM _brevant_vops_migrations ORDER BY version"),
            (std::vector<std::optional<std::string>>{"1", "3", "4", "5"}));
}

TEST(MigrateTest, TwoRunnersAtOnceApplyEachMigrationOnce) {
  TempDatabase db;
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Two separate pools, so the two runners contend on the database itself rather than inside one
    // pool.
    auto first = co_await connect(db.url());
    auto second = co_await connect(db.url());
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    // The && operator runs both migrations concurrently and waits for both. Both must succeed, and
    // the count below shows each of the three migrations was recorded once.
    auto [a, b] = co_await (migrate(*first, small_list()) && migrate(*second, small_list()));
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
  });
  EXPECT_EQ(db.scalar("SELECT count(*)::text FROM _brevant_vops_migrations"), "3");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::db
