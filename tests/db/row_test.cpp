// Typed values in both directions: bound as parameters and read back from binary results, and
// read from the text results of the simple protocol; reading does not depend on the session's
// TimeZone or DateStyle; failures name columns and types, never values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>


#include <boost/asio/co_spawn.hpp>

#include "db/pool.h"
#include "support/async.h"
#include "support/database.h"

namespace brevant_vops::db {
namespace {
namespace BV_FILE_SCOPE {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDatabase;

// One coroutine to completion on an io_context served by several threads.
template <class F>
auto run_async(F make, int threads = 2) {
  // make() builds the coroutine here, and run_sync drives it to completion on `threads` threads.
  return testing::run_sync(make(), threads);
}

class RowTest : public ::testing::Test {
 protected:
  // One database serves every test of the suite; each test connects its own pool to db_->url(),
  // and tables a test creates, such as counted, stay there for the tests after it.
  static void SetUpTestSuite() { db_ = new TempDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static TempDatabase* db_;
};
TempDatabase* RowTest::db_ = nullptr;

model::Time leap_second_eve() {
  using namespace std::chrono;
  // sys_days gives midnight UTC at the start of 2024-02-29; adding the rest gives 23:59:59.123456
  // that day, the instant the tests write as '2024-02-29 23:59:59.123456+00'.
  return model::Time{sys_days{year{2024} / 2 / 29}} + 23h + 59min + 59s + 123456us;
}

// Binds `value`, reads it back from the binary result, and reads `literal` through the simple
// protocol's text result.
template <class T>
asio::awaitable<void> both_ways(Pool& pool, const T& value, const std::string& literal) {
  auto bound = co_await pool.query_one("SELECT $1 AS v", value);
  EXPECT_TRUE(bound) << literal << ": " << (bound ? "" : bound.error().message);
  if (bound) {
    // query_one's result depends on T through its argument, so `template` is needed for try_get<T>
    // to parse as a member template call.
    auto read = bound->template try_get<T>("v");
    EXPECT_TRUE(read) << literal << ": " << (read ? "" : read.error().message);
    if (read) {
      EXPECT_TRUE(*read == value) << "binary: " << literal;
    }
  }
  // The simple protocol takes no parameters, so the literal is spliced into the SQL; its result
  // arrives as text, which the format check asserts before the read.
  auto typed = co_await pool.simple("SELECT " + literal + " AS v");
  EXPECT_TRUE(typed) << literal;
  if (typed) {
    EXPECT_EQ(typed->column_format(0), Format::text);
    auto read = (*typed)[0].template try_get<T>("v");
    EXPECT_TRUE(read) << literal << ": " << (read ? "" : read.error().message);
    if (read) {
      EXPECT_TRUE(*read == value) << "text: " << literal;
    }
  }
}

TEST_F(RowTest, ValuesRoundTripInBinaryAndText) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url()));
    auto id = *model::Uuid::parse("{0195F1A2-3B4C-7D8E-9FA0-B1C2D3E4F506}");
    nlohmann::json doc = {{"b", {1, 2, {{"c", "ü — ✓"}}}}, {"a", nullptr}};
    co_await both_ways(*pool, std::string("Grüße — ok"), "'Grüße — ok'::text");
    // 2147483648 does not fit in int32, so the minimum is written as -2147483647 - 1; its text
    // form is '-2147483648'.
    co_await both_ways(*pool, std::int32_t{-2147483647 - 1}, "'-2147483648'::int4");
    co_await both_ways(*pool, std::int64_t{9223372036854775807}, "'9223372036854775807'::int8");
    co_await both_ways(*pool, true, "'t'::bool");
    // 0.1 has no exact double, so this passes only if parsing the text gives the same nearest
    // double as the bound value.
    co_await both_ways(*pool, 0.1, "'0.1'::float8");
    co_await both_ways(*pool, id, "'0195f1a2-3b4c-7d8e-9fa0-b1c2d3e4f506'::uuid");
    co_await both_ways(*pool, leap_second_eve(), "'2024-02-29 23:59:59.123456+00'::timestamptz");
    co_await both_ways(*pool, Date{std::chrono::year{2024} / 2 / 29}, "'2024-02-29'::date");
    // nlohmann::json compares objects by key and value, so key order in the literal does not
    // matter; the non-ASCII text checks that UTF-8 survives both paths.
    co_await both_ways(*pool, doc, "'{\"b\":[1,2,{\"c\":\"ü — ✓\"}],\"a\":null}'::jsonb");
    Bytes bytes{0x00, 0x01, 0xff, 0x00};
    // The C++ string holds one backslash before x, the hex form of bytea; the zero bytes at both
    // ends must survive both reads.
    co_await both_ways(*pool, bytes, "'\\x0001ff00'::bytea");
    // An empty optional is bound as NULL and must read back as empty in both formats.
    co_await both_ways(*pool, std::optional<model::Uuid>{}, "NULL::uuid");
    co_await both_ways(*pool, std::optional<model::Uuid>{id},
                       "'0195f1a2-3b4c-7d8e-9fa0-b1c2d3e4f506'::uuid");
  });
}

TEST_F(RowTest, TimesReadTheSameWhateverTheSessionsTimeZoneAndDateStyle) {
  run_async([]() -> asio::awaitable<void> {
    PoolOptions one;
    // With one connection and every statement going through conn, each SET changes the session the
    // following queries run on.
    one.max_connections = 1;
    CO_ASSERT_OK(pool, co_await connect(db_->url(), one));
    CO_ASSERT_OK(conn, co_await pool->acquire());
    const std::string literal = "SELECT '2024-02-29 23:59:59.123456+00'::timestamptz AS v";
    EXPECT_TRUE(co_await conn->simple("SET TimeZone = 'Pacific/Chatham'"));
    CO_ASSERT_OK(shown, co_await conn->simple(literal));
    // The text carries the session's offset (+13:45 here); the instant is the same.
    EXPECT_EQ((*shown)[0].get<std::string>("v"), "2024-03-01 13:44:59.123456+13:45");
    EXPECT_TRUE((*shown)[0].get<model::Time>("v") == leap_second_eve());

    EXPECT_TRUE(co_await conn->simple("SET DateStyle = 'SQL, DMY'"));
    // A bound value comes back in binary, which carries no DateStyle, so it still equals the
    // instant.
    auto bound = co_await conn->query_one("SELECT $1 AS v", leap_second_eve());
    EXPECT_TRUE(bound && bound->get<model::Time>("v") == leap_second_eve());
    // Text in another style is refused, never misread.
    auto other = co_await conn->simple(literal);
    EXPECT_TRUE(other);
    if (other) {
      // The text is now in the SQL, DMY layout; try_get must report a failure rather than a
      // different time.
      EXPECT_FALSE((*other)[0].try_get<model::Time>("v"));
    }
  });
}

TEST_F(RowTest, NumericsReadAsIntegersTextAndDoubles) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url()));
    // 5000000000 exceeds int32, and sum over int8 yields numeric in PostgreSQL, so this reads a
    // numeric of 10000000000 as int64.
    auto sum = co_await pool->query_one(
        "SELECT sum(x) AS v FROM (VALUES ($1::int8), ($1::int8)) t(x)", std::int64_t{5000000000});
    EXPECT_TRUE(sum && sum->get<std::int64_t>("v") == 10000000000);
    struct Case {
      const char* sql;
      const char* text;
    };
    // Each expected string keeps the scale the literal was written with: the trailing zeros of
    // 12.340 and -0.000120 stay, 0 has none, and NaN reads as the word.
    for (auto c : {Case{"SELECT 12.340::numeric AS v", "12.340"},
                   Case{"SELECT (-0.000120)::numeric AS v", "-0.000120"},
                   Case{"SELECT 123456789.5::numeric AS v", "123456789.5"},
                   Case{"SELECT 0::numeric AS v", "0"},
                   Case{"SELECT 100000000::numeric AS v", "100000000"},
                   Case{"SELECT 'NaN'::numeric AS v", "NaN"}}) {
      auto row = co_await pool->query_one(c.sql);
      EXPECT_TRUE(row) << c.sql;
      if (row) {
        EXPECT_EQ(row->get<std::string>("v"), c.text) << c.sql;
      }
    }
    CO_ASSERT_OK(half, co_await pool->query_one("SELECT 2.5::numeric AS v, 1::int2 AS s"));
    EXPECT_EQ(half->get<double>("v"), 2.5);
    EXPECT_EQ(half->get<std::int16_t>("s"), 1);
    EXPECT_FALSE(half->try_get<std::int64_t>("v"));  // 2.5 is no integer
  });
}

TEST_F(RowTest, FailuresNameTheColumnAndTypeButNeverTheValue) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url()));
    // 'secret-value' is the text that the checks below must never find in any message.
    CO_ASSERT_OK(row, co_await pool->query_one(
        "SELECT 'secret-value'::text AS s, 7 AS n, NULL::uuid AS u, 3000000000::int8 AS big"));
    struct Case {
      std::string failure;
      std::string expected;
    };
    // Taking the result by value and mapping success to "<ok>" turns an unexpected success into a
    // mismatch instead of a call to error() on a value.
    auto message = [](auto r) { return r ? std::string("<ok>") : r.error().message; };
    for (const auto& c : {
             // Text tried as uuid fails on its content, int4 on its type, NULL with advice to use
             // an optional, and 3000000000 exceeds the int4 maximum 2147483647.
             Case{message(row->try_get<model::Uuid>("s")),
                  "column \"s\" holds a value that is not a valid uuid"},
             Case{message(row->try_get<model::Uuid>("n")),
                  "column \"n\" of type int4 cannot be read as uuid"},
             Case{message(row->try_get<model::Uuid>("u")),
                  "column \"u\" is null; read it as an optional"},
             Case{message(row->try_get<std::int32_t>("big")),
                  "column \"big\" holds a value that is not a valid int4"},
             Case{message(row->try_get<std::string>("nope")),
                  "no column named \"nope\" in the result"},
         }) {
      EXPECT_EQ(c.failure, c.expected);
      EXPECT_EQ(c.failure.find("secret-value"), std::string::npos);
    }
    // A reader keeps the first failure and returns it instead of a half-read record.
    auto read = row->read([](const Row& r) {
      // Both reads fail, 'big' as int4 and 'u' for being null, yet the message checked is big's,
      // the first one made.
      return std::pair{r.get<std::int32_t>("big"), r.get<model::Uuid>("u")};
    });
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().message, "column \"big\" holds a value that is not a valid int4");
    }
    auto fine = row->read([](const Row& r) {
      return std::pair{r.get<std::int64_t>("big"), r.get<std::optional<model::Uuid>>("u")};
    });
    EXPECT_TRUE(fine && fine->first == 3000000000 && !fine->second);
  });
}

TEST_F(RowTest, RowCountHelpersRefuseTheWrongNumberOfRows) {
  db_->exec("CREATE TABLE counted (x int); INSERT INTO counted VALUES (1), (2), (3)");
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url()));
    EXPECT_FALSE(co_await pool->query_one("SELECT x FROM counted WHERE x > 5"));
    EXPECT_FALSE(co_await pool->query_one("SELECT x FROM counted"));
    // query_opt accepts zero or one row; three rows fail it just as they fail query_one.
    EXPECT_FALSE(co_await pool->query_opt("SELECT x FROM counted"));
    auto none = co_await pool->query_opt("SELECT x FROM counted WHERE x > 5");
    EXPECT_TRUE(none && !*none);
    auto one = co_await pool->query_opt("SELECT x FROM counted WHERE x = $1", 2);
    EXPECT_TRUE(one && *one && (**one).get<std::int32_t>("x") == 2);
    // x >= 2 matches 2 and 3, so execute reports 2 rows; they become 3 and 4, and with 1 unchanged
    // the ordered read below gives {1, 3, 4}.
    EXPECT_EQ(co_await pool->execute("UPDATE counted SET x = x + 1 WHERE x >= $1", 2),
              DbResult<std::uint64_t>(2u));
    CO_ASSERT_OK(all, co_await pool->query("SELECT x FROM counted ORDER BY x"));
    EXPECT_EQ(all->map([](const Row& r) { return r.get<std::int32_t>("x"); }),
              (DbResult<std::vector<std::int32_t>>(std::vector<std::int32_t>{1, 3, 4})));
  });
}

// Names are read from a result once and shared by its rows, also across threads: the first
// column of a repeated name wins, and a name never matches a longer or shorter one.
TEST_F(RowTest, ColumnsAreFoundByExactNameFirstMatchFromAnyThread) {
  run_async([]() -> asio::awaitable<void> {
    CO_ASSERT_OK(pool, co_await connect(db_->url()));
    // Column 0 is ab and column 1 the first a (g * 10); the second a (g * 100) must never win, and
    // the quoted "A" is a separate name because case counts.
    CO_ASSERT_OK(rows, co_await pool->query(
                           "SELECT g AS ab, g * 10 AS a, g * 100 AS a, 'x' AS \"A\" "
                           "FROM generate_series(1, 50) g ORDER BY g"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      // Four threads read the same rows at once; a wrong value, a match of 'b' or 'abc' against
      // ab, or a failed status() is counted in the atomic.
      readers.emplace_back([&] {
        for (const auto& row : *rows) {
          auto ab = row.get<std::int32_t>("ab");
          if (row.get<std::int32_t>("a") != ab * 10 || row.get<std::string>("A") != "x" ||
              row.find("b") || row.find("abc") || !row.status())
            ++wrong;
        }
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ((*rows)[0].find("a"), std::optional<std::size_t>(1));
  });
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::db
