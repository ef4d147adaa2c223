// Kept statements and batches on pooled sessions: prepared once per session, a plan whose
// result shape a new column changed (outside and inside a transaction), batches in one round
// trip with each statement answered on its own, reads under one sync point, and the pool's
// round-trip count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/result.h"
#include "pool_helpers.h"
#include "support/async.h"
#include "support/database.h"

namespace brevant_vops::db {
namespace {
namespace BV_FILE_SCOPE {

namespace asio = boost::asio;
using brevant_vops::testing::TempDatabase;

// `*` on purpose: a column added to the table changes the prepared statement's result shape.
constexpr Kept kSelectWide{"SELECT * FROM kept_wide WHERE a=$1"};
constexpr Kept kSelectOne{"SELECT $1::int + 1 AS v"};
constexpr Kept kSelectRatio{"SELECT 10 / $1::int AS v"};
constexpr Kept kSelectTwice{"SELECT $1::int * 2 AS v"};
constexpr std::string_view kCountKept =
    "SELECT count(*) AS n FROM pg_prepared_statements WHERE name LIKE 'bv_kept_%'";

class PoolKeptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TempDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static std::string url() { return db_->url(); }
  static TempDatabase* db_;
};
TempDatabase* PoolKeptTest::db_ = nullptr;

std::int64_t count_of(const DbResult<Row>& row) {
  return row ? row->get<std::int64_t>("n") : -1;
}

TEST_F(PoolKeptTest, AKeptStatementIsPreparedOnceAndRunsByNameInOneRoundTrip) {
  brevant_vops::testing::run_sync([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), brevant_vops::testing::small_pool(1)));
    CO_ASSERT_OK(conn, co_await pool->acquire());
    const auto before = pool->status().round_trips;
    for (std::int32_t i = 0; i < 3; ++i) {
      auto row = co_await conn->query_one(kSelectOne, i);
      EXPECT_TRUE(row && row->get<std::int32_t>("v") == i + 1);
    }
    // The prepare travels with the first run: three runs, three round trips.
    EXPECT_EQ(pool->status().round_trips - before, 3u);
    EXPECT_EQ(count_of(co_await conn->query_one(kCountKept)), 1);

    // A text that fails to prepare is not kept: the next run tries again and fails the same.
    constexpr Kept broken{"SELECT FROM nowhere_at_all WHERE"};
    for (int i = 0; i < 2; ++i) {
      auto failed = co_await conn->query(broken);
      EXPECT_FALSE(failed);
      if (failed) co_return;
      EXPECT_EQ(failed.error().sqlstate, "42601");
    }
    EXPECT_EQ(count_of(co_await conn->query_one(kCountKept)), 1);
  }());
}

TEST_F(PoolKeptTest, ABatchIsOneRoundTripAndEachStatementAnswersOnItsOwn) {
  brevant_vops::testing::run_sync([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), brevant_vops::testing::small_pool(1)));
    CO_ASSERT_OK(conn, co_await pool->acquire());
    CO_ASSERT_OK(made, co_await conn->simple(
                           "CREATE TABLE kept_batch(id int PRIMARY KEY); "
                           "INSERT INTO kept_batch VALUES (1)"));

    const auto before = pool->status().round_trips;
    std::vector<Statement> outside;
    outside.push_back(Sql(kSelectOne).statement(Params{Param(std::int32_t{41})}));
    outside.push_back(Statement("INSERT INTO kept_batch VALUES (1)"));  // a duplicate key
    outside.push_back(Statement("INSERT INTO kept_batch VALUES (2)"));
    CO_ASSERT_OK(answers, co_await conn->run_batch(std::move(outside)));
    EXPECT_EQ(pool->status().round_trips - before, 1u);
    EXPECT_EQ(answers->size(), 3u);
    if (answers->size() != 3u) co_return;
    EXPECT_TRUE((*answers)[0] && (*(*answers)[0])[0].get<std::int32_t>("v") == 42);
    EXPECT_FALSE((*answers)[1]);
      if ((*answers)[1]) co_return;
    EXPECT_TRUE((*answers)[1].error().unique_violation());
    // Outside a transaction the failure took nothing else with it.
    EXPECT_TRUE((*answers)[2] && (*answers)[2]->affected() == 1u);

    // Inside one, it fails the transaction and everything after it.
    CO_ASSERT_OK(begun, co_await conn->simple("BEGIN"));
    std::vector<Statement> inside;
    inside.push_back(Statement("INSERT INTO kept_batch VALUES (3)"));
    inside.push_back(Statement("INSERT INTO kept_batch VALUES (1)"));
    inside.push_back(Statement("INSERT INTO kept_batch VALUES (4)"));
    CO_ASSERT_OK(in_tx, co_await conn->run_batch(std::move(inside)));
    EXPECT_TRUE((*in_tx)[0]);
    EXPECT_FALSE((*in_tx)[1]);
    EXPECT_FALSE((*in_tx)[2]);
      if ((*in_tx)[2]) co_return;
    EXPECT_EQ((*in_tx)[2].error().sqlstate, "25P02");
    EXPECT_EQ(conn->transaction_status(), TxStatus::in_error);
    CO_ASSERT_OK(ended, co_await conn->simple("ROLLBACK"));
    auto rows = co_await conn->query_one("SELECT count(*) AS n FROM kept_batch");
    EXPECT_EQ(count_of(rows), 2);
  }());
}

TEST_F(PoolKeptTest, ANewColumnUnderAKeptPlanIsRetriedOutsideATransactionAndFailsInsideOne) {
  brevant_vops::testing::run_sync([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), brevant_vops::testing::small_pool(2)));
    CO_ASSERT_OK(conn, co_await pool->acquire());
    CO_ASSERT_OK(other, co_await pool->acquire());
    CO_ASSERT_OK(made, co_await conn->simple(
                           "CREATE TABLE kept_wide(a int, b text); "
                           "INSERT INTO kept_wide VALUES (1, 'one')"));
    CO_ASSERT_OK(first, co_await conn->query_one(kSelectWide, std::int32_t{1}));
    EXPECT_EQ(first->get<std::string>("b"), "one");

    // Outside a transaction: the session prepares again and answers with the new shape.
    CO_ASSERT_OK(added, co_await other->simple("ALTER TABLE kept_wide ADD COLUMN c int"));
    CO_ASSERT_OK(again, co_await conn->query_one(kSelectWide, std::int32_t{1}));
    EXPECT_EQ(again->get<std::string>("b"), "one");
    EXPECT_EQ(again->get<std::optional<std::int32_t>>("c"), std::nullopt);
    EXPECT_EQ(count_of(co_await conn->query_one(kCountKept)), 1);

    // Inside one: the failure is the transaction's, as any other would be.
    CO_ASSERT_OK(added2, co_await other->simple("ALTER TABLE kept_wide ADD COLUMN d int"));
    CO_ASSERT_OK(begun, co_await conn->simple("BEGIN"));
    auto in_tx = co_await conn->query_one(kSelectWide, std::int32_t{1});
    EXPECT_FALSE(in_tx);
      if (in_tx) co_return;
    EXPECT_EQ(in_tx.error().sqlstate, "0A000");
    EXPECT_EQ(conn->transaction_status(), TxStatus::in_error);
    CO_ASSERT_OK(ended, co_await conn->simple("ROLLBACK"));

    // After it, the statement is prepared afresh, and the stale name is gone from the server.
    CO_ASSERT_OK(after, co_await conn->query_one(kSelectWide, std::int32_t{1}));
    EXPECT_EQ(after->get<std::optional<std::int32_t>>("d"), std::nullopt);
    EXPECT_EQ(count_of(co_await conn->query_one(kCountKept)), 1);
  }());
}

std::int32_t value_of(const DbResult<Rows>& answer) {
  return answer && answer->size() == 1 ? (*answer)[0].get<std::int32_t>("v") : -1;
}

TEST_F(PoolKeptTest, ReadsUnderOneSyncPointStopAtTheFirstFailureAndLeaveNoNameHalfPrepared) {
  brevant_vops::testing::run_sync([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), brevant_vops::testing::small_pool(1)));
    auto reads = [](std::int32_t divisor) {
      std::vector<Statement> out;
      out.push_back(Sql(kSelectOne).statement(Params{Param(std::int32_t{1})}));
      out.push_back(Sql(kSelectRatio).statement(Params{Param(divisor)}));
      out.push_back(Sql(kSelectTwice).statement(Params{Param(std::int32_t{4})}));
      return out;
    };

    // The failure leaves the read after it unrun, its prepare included.
    const auto before = pool->status().round_trips;
    CO_ASSERT_OK(failed, co_await pool->run_reads(reads(0)));
    EXPECT_EQ(pool->status().round_trips - before, 1u);
    EXPECT_EQ(value_of((*failed)[0]), 2);
    EXPECT_FALSE((*failed)[1]);
    if ((*failed)[1]) co_return;
    EXPECT_EQ((*failed)[1].error().sqlstate, "22012");
    EXPECT_FALSE((*failed)[2]);
    if ((*failed)[2]) co_return;
    EXPECT_NE((*failed)[2].error().message.find("did not run"), std::string::npos);

    // The unrun prepare is made again rather than run by a name the server never knew.
    CO_ASSERT_OK(passed, co_await pool->run_reads(reads(5)));
    EXPECT_EQ(value_of((*passed)[0]), 2);
    EXPECT_EQ(value_of((*passed)[1]), 2);
    EXPECT_EQ(value_of((*passed)[2]), 8);
  }());
}

TEST_F(PoolKeptTest, ReadsUnderOneSyncPointRunAgainWhenANewColumnStalesAPlan) {
  brevant_vops::testing::run_sync([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(url(), brevant_vops::testing::small_pool(1)));
    CO_ASSERT_OK(made, co_await pool->simple(
                           "CREATE TABLE kept_reads(a int, b text); "
                           "INSERT INTO kept_reads VALUES (1, 'one')"));
    constexpr Kept kSelectReads{"SELECT * FROM kept_reads WHERE a=$1"};
    auto reads = [&] {
      std::vector<Statement> out;
      out.push_back(Sql(kSelectReads).statement(Params{Param(std::int32_t{1})}));
      out.push_back(Sql(kSelectTwice).statement(Params{Param(std::int32_t{3})}));
      return out;
    };
    CO_ASSERT_OK(first, co_await pool->run_reads(reads()));
    EXPECT_TRUE((*first)[0] && (*first)[0]->size() == 1u);
    CO_ASSERT_OK(added, co_await pool->simple("ALTER TABLE kept_reads ADD COLUMN c int"));

    CO_ASSERT_OK(again, co_await pool->run_reads(reads()));
    EXPECT_TRUE((*again)[0] && (*again)[0]->size() == 1u &&
                (*(*again)[0])[0].get<std::optional<std::int32_t>>("c") == std::nullopt);
    EXPECT_EQ(value_of((*again)[1]), 6);
  }());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::db
