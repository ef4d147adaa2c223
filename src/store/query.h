#pragma once
// One SQL statement in a vop's own database, with JSON parameters and JSON rows. The statement
// is prepared first so the server names every placeholder's type; each JSON parameter is bound
// through a fixed table of types, and each result value is written through a fixed mapping.
// A value JSON (or a JavaScript client) cannot carry exactly is refused, never altered, and no
// database text, value or SQLSTATE ever leaves the service.
//
//   Query q; q.sql = "SELECT $1::int4 AS n"; q.params = {7};
//   BV_CO_TRY(QueryResult result, co_await vops.query(org_id, vop_id, std::move(q)));
//   Response::json(200, result.write());    // {"rows":[{"n":7}],"row_count":1}
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/error.h"
#include "db/query.h"
#include "db/row.h"
#include "error/result.h"
#include "json/strict.h"

namespace brevant_vops::store {

// Bounds of one call: the SQL text, the parameters, the JSON of the rows it answers, and the
// time from BEGIN to the commit's answer.
inline constexpr std::size_t max_sql_bytes = 2'097'152;
inline constexpr std::size_t max_params = 1024;
inline constexpr std::uint64_t result_bound = 2'097'152;
inline constexpr std::chrono::seconds query_deadline{12};

// The request body of the query route: `sql`, and `params` (absent reads as none); any other
// member is refused.
struct Query {
  std::string sql;
  std::vector<json::Value> params;

  static json::Read<Query> parse_whole(std::string_view bytes);
};

struct QueryResult {
  // One object per row, members by column name in ascending byte order.
  std::vector<json::Value> rows;
  // The rows' number for a statement with result columns, else the affected-row count.
  std::uint64_t row_count = 0;

  // {"rows":[…],"row_count":…}: compact, the two members in that declared order.
  std::string write() const;
};

// The name a placeholder or column type goes by: a built-in type's name in upper case
// ("INT4", "BPCHAR"), "[]" appended for an array; nothing for a type that is not built in
// (its name must be read from the catalogue).
std::optional<std::string> builtin_type_name(unsigned oid);

// Appends one parameter for placeholder `placeholder` (1-based) of type `type_name`, or
// refuses: 400 INVALID_REQUEST for a value its type's row does not accept, 422
// DB_PARAMETER_TYPE_UNSUPPORTED (with the cast to paste) for a type outside the table.
Result<void> bind_value(db::Params& args, const json::Value& value, std::string_view type_name,
                        std::size_t placeholder);

// One result row (binary values) as its JSON object, or the refusal of its first column that
// cannot be written.
Result<json::Value> row_json(const db::Row& row);

// Every database error of a vop's own statement: 400 DB_QUERY_FAILED with one fixed sentence.
// Nothing of the error is kept or logged.
ApiError sql_error(db::Error error);

// Steps 3 to 7 of a call on an open connection of the vop's login: prepare, bind, then BEGIN,
// run, read and COMMIT within `deadline`. The caller has checked the request and closes the
// connection afterwards; once the deadline passed, the connection must only be dropped.
boost::asio::awaitable<Result<QueryResult>> run_query(
    db::Connection& connection, const Query& query,
    std::chrono::steady_clock::duration deadline = query_deadline);

// Step 1: 400 INVALID_REQUEST unless the SQL is 1 to 2 MiB without NUL and there are at most
// 1024 parameters.
Result<void> check_query(const Query& query);

}  // namespace brevant_vops::store
