// One statement of a vop's own SQL on the real server: every binding and mapping case as one
// table, the request bounds, the one-statement rule, the 2 MiB result bound, the transport
// deadline (short here) with the statement cancelled on the server, and COPY refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "store/vop_db_fixture.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

using brevant_vops::testing::store::brief;
using brevant_vops::testing::vop_db::VopIds;

// Each constant is a refusal in brief form: status, code, then message. The tables compare whole
// strings, so any change in wording shows up as a failure.
constexpr std::string_view failed =
    "400 DB_QUERY_FAILED The database refused this statement. Check SQL, parameter types, "
    "permissions and constraints; values are withheld.";
constexpr std::string_view wrong_param =
    "400 INVALID_REQUEST A SQL parameter has the wrong JSON type or range. Cast unsupported SQL "
    "parameter types through text.";
constexpr std::string_view count_mismatch =
    "400 INVALID_REQUEST SQL parameter count does not match the statement.";
constexpr std::string_view bad_request =
    "400 INVALID_REQUEST Supply one SQL statement and at most 1024 parameters within the 2 MiB "
    "request bound.";
constexpr std::string_view unsupported_result =
    "422 DB_RESULT_TYPE_UNSUPPORTED Cast this result column to text or use to_jsonb(row) for "
    "this PostgreSQL type.";
constexpr std::string_view unsafe_number =
    "422 DB_NUMBER_NOT_JSON_SAFE Cast nonfinite numbers or integers outside JavaScript's exact "
    "range to text.";

class VopQuery : public brevant_vops::testing::vop_db::VopDbTest {
 protected:
  // The reply's JSON text, or the refusal's status, code and message.
  std::string answer(const VopIds& ids, std::string sql, std::string_view params = "[]") {
    // The params text is parsed here, so a malformed case string throws inside the test instead of
    // becoming a refusal.
    auto result = query(ids, std::move(sql), nlohmann::json::parse(params));
    return result ? result->write() : brief(result.error());
  }
  // Wraps one row object in the single-row reply shape. Expected keys are written in sorted order,
  // e.g. SELECT 1 AS b, 2 AS a comes back as {"a":2,"b":1}.
  std::string one(const std::string& column_json) {
    return "{\"rows\":[" + column_json + "],\"row_count\":1}";
  }
};

// One table row: the SQL, its parameters as JSON array text, and the whole expected answer.
struct Case {
  std::string sql;
  std::string params;
  std::string expected;  // the reply's text, or a refusal's brief
};

// Every case runs on the same live vop, so the enum type created below is shared by all of them. A
// failing case reports its SQL and parameters without stopping the rest.
TEST_F(VopQuery, BindsAndMapsEachTypeByItsTable) {
  const VopIds ids = live_vop();
  vop_exec(ids, "CREATE TYPE mood AS ENUM ('ok')");
  // Short copies keep the case table narrow; count_mismatch stays a string_view and is converted
  // where it is used.
  const std::string w(wrong_param), u(unsupported_result), n(unsafe_number), f(failed);
  // Integer parameters must be JSON integers in range: 7.0, 1e3 and "7" are refused although they
  // equal 7 numerically. int8 parameters accept the full 64-bit range, but int8 results beyond
  // 9007199254740991 are refused. Float results are written from their double value, so float4 0.1
  // reads 0.10000000149011612. Infinite dates and year 10000 get the general query failure, not a
  // mapping refusal.
  const std::vector<Case> cases = {
      // integers: written without fraction or exponent, in range
      {"SELECT $1::int4", "[7]", one(R"({"int4":7})")},
      {"SELECT $1::int4", "[7.0]", w},
      {"SELECT $1::int4", "[\"7\"]", w},
      {"SELECT $1::int4", "[true]", w},
      {"SELECT $1::int4", "[1e3]", w},
      {"SELECT $1::int4", "[2147483648]", w},
      {"SELECT $1::int4", "[null]", one(R"({"int4":null})")},
      {"SELECT $1::int2 AS s", "[-32768]", one(R"({"s":-32768})")},
      {"SELECT $1::int2 AS s", "[32768]", w},
      {"SELECT $1::int8 = 9223372036854775807 AS ok", "[9223372036854775807]", one(R"({"ok":true})")},
      {"SELECT $1::int8 = -9223372036854775808 AS ok", "[-9223372036854775808]", one(R"({"ok":true})")},
      {"SELECT $1::int8 AS b", "[9223372036854775808]", w},
      // floats
      {"SELECT $1::float4 AS r", "[3.5e38]", w},
      {"SELECT $1::float4 AS r", "[1e-50]", one(R"({"r":0.0})")},
      {"SELECT $1::float4 AS r", "[0.1]", one(R"({"r":0.10000000149011612})")},
      {"SELECT $1::float8 AS d", "[3]", one(R"({"d":3.0})")},
      {"SELECT $1::float8 AS d", "[\"1.5\"]", w},
      // text, uuid, json
      {"SELECT $1::text AS t", "[\"a'b\\\"c\"]", one(R"({"t":"a'b\"c"})")},
      {"SELECT $1::text AS t", "[1]", w},
      {"SELECT $1::text AS t", "[\"a\\u0000b\"]", w},
      {"SELECT $1::varchar AS t, $2::name AS n, $3::bpchar AS c", R"(["v","n","c"])",
       one(R"({"c":"c","n":"n","t":"v"})")},
      {"SELECT $1::uuid AS id", "[\"{0EC3A9F2-1B2C-4D5E-8F90-A1B2C3D4E5F6}\"]",
       one(R"({"id":"0ec3a9f2-1b2c-4d5e-8f90-a1b2c3d4e5f6"})")},
      {"SELECT $1::uuid AS id", "[\"urn:uuid:0ec3a9f2-1b2c-4d5e-8f90-a1b2c3d4e5f6\"]",
       one(R"({"id":"0ec3a9f2-1b2c-4d5e-8f90-a1b2c3d4e5f6"})")},
      {"SELECT $1::uuid AS id", "[\"0ec3a9f21b2c4d5e8f90a1b2c3d4e5f6\"]",
       one(R"({"id":"0ec3a9f2-1b2c-4d5e-8f90-a1b2c3d4e5f6"})")},
      {"SELECT $1::uuid AS id", "[\"nope\"]", w},
      {"SELECT $1::jsonb IS NULL AS n, $1::jsonb AS j", "[null]", one(R"({"j":null,"n":false})")},
      {"SELECT $1::json AS j", R"([{"b":[1,2.5,"x"],"a":null}])", one(R"({"j":{"a":null,"b":[1,2.5,"x"]}})")},
      {"SELECT $1::bool AS b", "[false]", one(R"({"b":false})")},
      {"SELECT $1::bool AS b", "[0]", w},
      // arrays: elements checked by their element type's row
      {"SELECT to_jsonb($1::int4[]) AS a", "[[1,null,3]]", one(R"({"a":[1,null,3]})")},
      {"SELECT to_jsonb($1::text[]) AS a", R"([["a,b","NULL","\"q\\","{}"," "]])",
       one(R"({"a":["a,b","NULL","\"q\\","{}"," "]})")},
      {"SELECT to_jsonb($1::uuid[]) AS a", R"([["0EC3A9F21B2C4D5E8F90A1B2C3D4E5F6"]])",
       one(R"({"a":["0ec3a9f2-1b2c-4d5e-8f90-a1b2c3d4e5f6"]})")},
      {"SELECT $1::int4[] IS NULL AS n", "[null]", one(R"({"n":true})")},
      {"SELECT $1::int4[] IS NULL AS n", "[[\"1\"]]", w},
      {"SELECT $1::int4[] IS NULL AS n", "[[[1]]]", w},
      {"SELECT $1::int4[] IS NULL AS n", "[5]", w},
      {"SELECT ($1::jsonb[])[1] IS NULL AS first, ($1::jsonb[])[2] AS second", R"([[null,{"k":1}]])",
       one(R"({"first":true,"second":{"k":1}})")},
      {"SELECT to_jsonb($1::bool[]) AS a", "[[true,false]]", one(R"({"a":[true,false]})")},
      {"SELECT to_jsonb($1::float8[]) AS a", "[[1.5,-2]]", one(R"({"a":[1.5,-2]})")},
      // types outside the table, whatever the value
      {"SELECT $1::text::numeric::text AS n", "[\"1.50\"]", one(R"({"n":"1.50"})")},
      // results
      {"SELECT 1 AS b, 2 AS a", "[]", one(R"({"a":2,"b":1})")},
      {"SELECT 1 AS x, NULL AS x", "[]",
       "400 INVALID_REQUEST Give result columns unique aliases; duplicate names cannot be "
       "represented as a JSON row."},
      {"SELECT NULL::int AS x, 1 AS x", "[]",
       "400 INVALID_REQUEST Give result columns unique aliases; duplicate names cannot be "
       "represented as a JSON row."},
      {"SELECT 9007199254740991::int8 AS b", "[]", one(R"({"b":9007199254740991})")},
      {"SELECT 9007199254740992::int8 AS b", "[]", n},
      {"SELECT -9007199254740992::int8 AS b", "[]", n},
      {"SELECT (-9223372036854775807 - 1)::int8 AS b", "[]", n},
      {"SELECT 'NaN'::float8 AS d", "[]", n},
      {"SELECT '-Infinity'::float4 AS d", "[]", n},
      {"SELECT 0.1::float4 AS r", "[]", one(R"({"r":0.10000000149011612})")},
      {"SELECT 1.5::numeric AS n", "[]", u},
      {"SELECT NULL::numeric AS n", "[]", one(R"({"n":null})")},
      {"SELECT 1.5::numeric::text AS n", "[]", one(R"({"n":"1.5"})")},
      {"SELECT '\\x00ff'::bytea AS b", "[]", one(R"({"b":"AP8"})")},
      {"SELECT '2024-02-29'::date AS d", "[]", one(R"({"d":"2024-02-29"})")},
      {"SELECT '2024-01-02 03:04:05.5+00'::timestamptz AS t", "[]",
       one(R"({"t":"2024-01-02T03:04:05.500Z"})")},
      {"SELECT '2024-01-02 05:04:05+02'::timestamptz AS t", "[]", one(R"({"t":"2024-01-02T03:04:05Z"})")},
      {"SELECT '1999-12-31 23:59:59.123456'::timestamp AS t", "[]",
       one(R"({"t":"1999-12-31T23:59:59.123456"})")},
      {"SELECT '0001-01-01 00:00:00.001'::timestamp AS t", "[]", one(R"({"t":"0001-01-01T00:00:00.001"})")},
      {"SELECT 'infinity'::date AS d", "[]", f},
      {"SELECT '-infinity'::timestamptz AS t", "[]", f},
      {"SELECT '10000-01-01'::date AS d", "[]", f},
      {"SELECT 'ab'::char(3) AS c, 'x'::name AS n", "[]", one(R"({"c":"ab ","n":"x"})")},
      {"SELECT '{\"a\":1,\"a\":2}'::json AS j", "[]", one(R"({"j":{"a":2}})")},
      {"SELECT '\"s\"'::jsonb AS j", "[]", one(R"({"j":"s"})")},
      {"SELECT gen_random_uuid() IS NOT NULL AS ok", "[]", one(R"({"ok":true})")},
      {"SELECT interval '1 day' AS i", "[]", u},
      {"SELECT ARRAY[1] AS a", "[]", u},
      {"SELECT 'ok'::mood AS m", "[]", u},
      {"SELECT 1 AS x WHERE false", "[]", R"({"rows":[],"row_count":0})"},
      // the statement itself
      {"SELECT 1; SELECT 2", "[]", f},
      {"SELEC 1", "[]", f},
      {"SELECT * FROM no_such_table", "[]", f},
      {"SELECT $1::int4", "[]", std::string(count_mismatch)},
      {"SELECT $1::int4", "[1,2]", std::string(count_mismatch)},
      {"SELECT 1", "[1]", std::string(count_mismatch)},
  };
  // EXPECT rather than ASSERT, so every mismatching row is reported in one run.
  for (const Case& c : cases)
    EXPECT_EQ(answer(ids, c.sql, c.params), c.expected) << c.sql << " with " << c.params;
}

// Each refusal names the placeholder, the type the server reports for it, and a cast to paste into
// the SQL. details carries the same three facts as JSON.
TEST_F(VopQuery, UnsupportedPlaceholderTypesNameTheCastToPaste) {
  const VopIds ids = live_vop();
  vop_exec(ids, "CREATE TYPE mood AS ENUM ('ok')");
  struct Refusal {
    std::string sql;
    std::string params;
    std::string message;
    std::string details;
  };
  // The first case has three placeholders, and only $3 has an unsupported type, so the refusal
  // picks it by number rather than reporting the first one. Array types get a text[] cast. The
  // built-in types here are reported in upper case, while the user-defined mood keeps its
  // lower-case name.
  const std::vector<Refusal> cases = {
      {"SELECT 1 WHERE $3::numeric IS NULL AND $1::int IS NULL AND $2::int IS NULL", "[1,2,null]",
       "$3 has PostgreSQL type NUMERIC, and this API binds a fixed set of types: send it as text "
       "and convert it inside the statement, as $3::text::numeric.",
       R"({"cast_through":"$3::text::numeric","parameter":3,"sql_type":"NUMERIC"})"},
      {"SELECT $1::date[] IS NULL", "[null]",
       "$1 has PostgreSQL type DATE[], and this API binds a fixed set of types: send the values "
       "as a JSON array of strings and convert them inside the statement, as $1::text[]::date[].",
       R"({"cast_through":"$1::text[]::date[]","parameter":1,"sql_type":"DATE[]"})"},
      {"SELECT $1::timestamptz", "[\"2024-01-01\"]",
       "$1 has PostgreSQL type TIMESTAMPTZ, and this API binds a fixed set of types: send it as "
       "text and convert it inside the statement, as $1::text::timestamptz.",
       R"({"cast_through":"$1::text::timestamptz","parameter":1,"sql_type":"TIMESTAMPTZ"})"},
      {"SELECT $1::mood", "[\"ok\"]",
       "$1 has PostgreSQL type mood, and this API binds a fixed set of types: send it as text and "
       "convert it inside the statement, as $1::text::mood.",
       R"({"cast_through":"$1::text::mood","parameter":1,"sql_type":"mood"})"},
      {"SELECT $1::mood[]", "[[]]",
       "$1 has PostgreSQL type mood[], and this API binds a fixed set of types: send the values "
       "as a JSON array of strings and convert them inside the statement, as $1::text[]::mood[].",
       R"({"cast_through":"$1::text[]::mood[]","parameter":1,"sql_type":"mood[]"})"},
      {"SELECT $1::tsvector", "[null]",
       "$1 has PostgreSQL type TSVECTOR, and this API binds a fixed set of types: send it as text "
       "and convert it inside the statement, as $1::text::tsvector.",
       R"({"cast_through":"$1::text::tsvector","parameter":1,"sql_type":"TSVECTOR"})"},
  };
  // ASSERT_FALSE ends the test before error() would be read on a success.
  for (const auto& c : cases) {
    auto refused = query(ids, c.sql, nlohmann::json::parse(c.params));
    ASSERT_FALSE(refused) << c.sql;
    EXPECT_EQ(refused.error().status, 422) << c.sql;
    EXPECT_EQ(refused.error().body.code, "DB_PARAMETER_TYPE_UNSUPPORTED") << c.sql;
    EXPECT_EQ(refused.error().body.message, c.message) << c.sql;
    // details is compared as dumped text, whose keys come out sorted; that is why cast_through,
    // parameter and sql_type appear in that order.
    EXPECT_EQ(refused.error().body.details.dump(), c.details) << c.sql;
  }
}

TEST_F(VopQuery, RequestBoundsAreCheckedBeforeAnythingOpens) {
  // A vop without a published version: a request inside the bounds reaches the connection and
  // is refused there, one outside them never does.
  const VopIds bare{live_vop().org_id, model::Uuid::v4()};
  std::string exact = "SELECT 1";
  // Pads "SELECT 1" with spaces to exactly max_sql_bytes, the largest SQL accepted. One more byte,
  // two lines down, is refused.
  exact.resize(max_sql_bytes, ' ');
  // Only the prefix is pinned; the rest of the not-ready message is left free.
  EXPECT_EQ(answer(bare, exact).substr(0, 21), "404 STORE_NOT_READY T");
  EXPECT_EQ(answer(bare, exact + " "), bad_request);
  EXPECT_EQ(answer(bare, ""), bad_request);
  // The explicit length of 9 keeps the trailing NUL in the string, so SQL containing a NUL byte is
  // refused like empty SQL.
  EXPECT_EQ(answer(bare, std::string("SELECT 1\0", 9)), bad_request);
  nlohmann::json many = nlohmann::json::array();
  // 1025 values is one over the 1024-parameter bound.
  for (int i = 0; i < 1025; ++i) many.push_back(i);
  EXPECT_EQ(answer(bare, "SELECT 1", many.dump()), bad_request);
  many.erase(many.size() - 1);
  // After the last element is erased, 1024 values pass the bound. The store check then answers
  // before the count check, since "SELECT 1" takes no parameters.
  EXPECT_EQ(answer(bare, "SELECT 1", many.dump()).substr(0, 19), "404 STORE_NOT_READY");

  // 2 MiB of SQL runs.
  const VopIds ids = live_vop();
  // "?column?" is the server's name for an unaliased expression.
  EXPECT_EQ(answer(ids, exact), one(R"({"?column?":1})"));
}

TEST_F(VopQuery, WritesCountAffectedRowsAndCommitOnlyWhole) {
  const VopIds ids = live_vop();
  vop_exec(ids, "CREATE TABLE t (id int PRIMARY KEY, v text)");
  // Without RETURNING, rows is empty and row_count is the number of affected rows, here 3.
  EXPECT_EQ(answer(ids, "INSERT INTO t SELECT g, 'x' FROM generate_series(1,3) g"),
            R"({"rows":[],"row_count":3})");
  EXPECT_EQ(answer(ids, "UPDATE t SET v = 'y'"), R"({"rows":[],"row_count":3})");
  // With RETURNING read through a CTE, row_count counts the returned rows: only ids 1 and 2 are
  // below 3.
  EXPECT_EQ(answer(ids, "WITH u AS (UPDATE t SET v = 'z' WHERE id < $1 RETURNING id) SELECT id "
                       "FROM u ORDER BY id",
                   "[3]"),
            R"({"rows":[{"id":1},{"id":2}],"row_count":2})");
  EXPECT_EQ(answer(ids, "DELETE FROM t WHERE false"), R"({"rows":[],"row_count":0})");

  // Over the result bound: refused, and the insert does not persist.
  auto big = answer(ids, "INSERT INTO t SELECT g, repeat('x', 100000) FROM "
                         "generate_series(10, 40) g RETURNING v");
  EXPECT_EQ(big, "413 STORE_TRANSPORT_LIMIT This response exceeds the store transport bound. "
                 "Read a smaller selection.");
  EXPECT_EQ(answer(ids, "SELECT count(*)::int4 AS n FROM t"), one(R"({"n":3})"));
  // A single 3000000-byte value is already past the bound. max_bytes 2097152 is 2 × 1024 × 1024.
  auto refused = query(ids, "SELECT repeat('x', 3000000) AS v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body.details.dump(), R"({"max_bytes":2097152})");

  // A statement that fails part-way leaves nothing behind.
  EXPECT_EQ(answer(ids, "INSERT INTO t VALUES (50, 'a'), (1, 'dup')"), failed);
  // (50, 'a') is new but (1, 'dup') collides with the primary key. The statement fails as a whole,
  // so the count stays 3 and row 50 is not kept.
  EXPECT_EQ(answer(ids, "SELECT count(*)::int4 AS n FROM t"), one(R"({"n":3})"));
}

TEST_F(VopQuery, CopyIsRefusedAndNeverLeftHanging) {
  const VopIds ids = live_vop();
  vop_exec(ids, "CREATE TABLE t (id int)");
  // COPY in every direction gets the generic refusal.
  for (const char* sql : {"COPY t FROM STDIN", "COPY t TO STDOUT", "COPY (SELECT 1) TO STDOUT"})
    EXPECT_EQ(answer(ids, sql), failed) << sql;
  // A count of 0 shows COPY FROM STDIN added nothing and that a later query still succeeds.
  EXPECT_EQ(answer(ids, "SELECT count(*)::int4 AS n FROM t"), one(R"({"n":0})"));
}

TEST_F(VopQuery, TheDeadlineCancelsTheStatementOnTheServerAndCommitsNothing) {
  const VopIds ids = live_vop();
  vop_exec(ids, "CREATE TABLE t (id int)");
  // Calls run_query directly with a 300 ms deadline so the test does not wait out the full one.
  // The refusal text still names 12 seconds, so the message does not follow the deadline passed
  // in.
  auto outcome = run([&]() -> boost::asio::awaitable<Result<QueryResult>> {
    BV_CO_TRY(VopConnection opened, co_await vops->connection(ids.org_id, ids.vop_id));
    Query q;
    // The CTE inserts a row and then the join sleeps 30 s. Had the statement committed, t would
    // hold one row.
    q.sql = "WITH w AS (INSERT INTO t VALUES (1) RETURNING id) SELECT count(*)::int4 AS n FROM "
            "w, pg_sleep(30)";
    co_return co_await run_query(opened.connection, q, std::chrono::milliseconds(300));
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(brief(outcome.error()),
            "504 DB_QUERY_TIME_LIMIT This statement exceeded the 12 second database transport "
            "deadline.");
  // The statement stops on the server well before its 30 s (and before the login's own 10 s).
  // Only the vop's own login sees its sessions' statements.
  brevant_vops::testing::schema::Session own(vop_url(ids));
  // Starts at 1 to enter the loop. Polls every 100 ms, up to 50 times (about 5 s), until no other
  // active session of this login is running the sleeping statement.
  long running = 1;
  for (int i = 0; i < 50 && running > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // pid <> pg_backend_pid() excludes this polling query, whose own text also matches the LIKE
    // pattern.
    running = own.count(
        "SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND pid <> "
        "pg_backend_pid() AND state = 'active' AND query LIKE '%pg_sleep(30)%'");
  }
  EXPECT_EQ(running, 0);
  // An empty t shows the cancelled statement's insert did not persist.
  EXPECT_EQ(answer(ids, "SELECT count(*)::int4 AS n FROM t"), one(R"({"n":0})"));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
