// One statement of a vop's own SQL: checked, prepared, bound, then run and read row by row in
// a transaction of its own under the transport deadline and the result bound.
#include "store/query.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "db/one_strand.h"
#include "store/vop_store.h"

namespace brevant_vops::store {

namespace asio = boost::asio;

namespace {

// Named, so the BEGIN and the catalogue reads run between preparing and executing cannot
// replace it as they would replace the unnamed statement.
constexpr std::string_view statement_name = "vop_statement";
// The name of a placeholder type that is not built in, as PostgreSQL prints it; a built-in
// type missing from the service's own table is named as the table names the others.
constexpr std::string_view TYPE_NAME =
    "SELECT CASE WHEN t.oid < 16384 THEN upper(COALESCE(e.typname, t.typname)::text) || CASE "
    "WHEN e.oid IS NULL THEN '' ELSE '[]' END ELSE format_type(t.oid, NULL) END FROM pg_type t "
    "LEFT JOIN pg_type e ON t.typcategory = 'A' AND e.oid = t.typelem WHERE t.oid = "
    "$1::bigint::oid";

ApiError request_refused() {
  return ApiError::invalid(
      "Supply one SQL statement and at most 1024 parameters within the 2 MiB request bound.");
}

ApiError time_limit() {
  return ApiError(504, "DB_QUERY_TIME_LIMIT",
                  "This statement exceeded the 12 second database transport deadline.");
}

asio::awaitable<Result<std::string>> type_name(db::Connection& connection, unsigned oid) {
  if (auto known = builtin_type_name(oid)) co_return std::move(*known);
  auto row = co_await connection.query_opt(TYPE_NAME, static_cast<std::int64_t>(oid));
  if (!row) co_return std::unexpected(sql_error(std::move(row).error()));
  if (!*row) co_return std::to_string(oid);
  auto name = (*row)->try_get<std::string>(0);
  if (!name) co_return std::unexpected(sql_error(std::move(name).error()));
  co_return std::move(*name);
}

// Step 6: BEGIN, the statement read row by row, COMMIT. Any other way out leaves the
// transaction open on a connection that is then closed, which rolls it back.
asio::awaitable<Result<QueryResult>> transact(db::Connection& connection, db::Params args,
                                              bool has_columns) {
  auto begun = co_await connection.run(db::Statement("BEGIN"));
  if (!begun) co_return std::unexpected(sql_error(std::move(begun).error()));

  QueryResult out;
  std::optional<ApiError> refusal;
  std::uint64_t total = 0;
  std::string scratch;
  scratch.reserve(128);
  db::RowSink sink = [&](const db::Row& row) {
    auto object = row_json(row);
    if (!object) {
      refusal = std::move(object).error();
      return false;
    }
    scratch = json::write(*object);
    total += scratch.size();
    if (total > result_bound) {
      refusal = transport_limit(result_bound);
      return false;
    }
    out.rows.push_back(std::move(*object));
    return true;
  };
  auto streamed = co_await connection.stream_prepared(statement_name, std::move(args), sink);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  if (!streamed) co_return std::unexpected(sql_error(std::move(streamed).error()));
  out.row_count = has_columns ? out.rows.size() : streamed->value_or(0);

  auto committed = co_await connection.run(db::Statement("COMMIT"));
  if (!committed) co_return std::unexpected(sql_error(std::move(committed).error()));
  // A statement that ended the transaction itself leaves nothing to commit; a COMMIT that the
  // server turned into a rollback is a failure.
  if (committed->command() != "COMMIT") co_return std::unexpected(sql_error(db::Error::client("rolled back")));
  co_return out;
}

}  // namespace

json::Read<Query> Query::parse_whole(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(json::ReadError{"not an object"});
  Query out;
  bool has_sql = false;
  for (auto& [key, member] : value->items()) {
    if (key == "sql") {
      if (!member.is_string()) return std::unexpected(json::ReadError{"sql is not text"});
      out.sql = member.get<std::string>();
      has_sql = true;
    } else if (key == "params") {
      if (!member.is_array()) return std::unexpected(json::ReadError{"params is not an array"});
      out.params.assign(member.begin(), member.end());
    } else {
      return std::unexpected(json::ReadError{"unknown member"});
    }
  }
  if (!has_sql) return std::unexpected(json::ReadError{"sql is missing"});
  return out;
}

std::string QueryResult::write() const {
  std::string out = "{\"rows\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    out += json::write(rows[i]);
  }
  out += "],\"row_count\":" + std::to_string(row_count) + "}";
  return out;
}

ApiError sql_error(db::Error error) {
  // Consumed whole: its SQLSTATE, constraint and text may describe the vop's data.
  db::Error dropped = std::move(error);
  (void)dropped;
  return ApiError(400, "DB_QUERY_FAILED",
                  "The database refused this statement. Check SQL, parameter types, permissions "
                  "and constraints; values are withheld.");
}

Result<void> check_query(const Query& query) {
  if (query.sql.empty() || query.sql.size() > max_sql_bytes ||
      query.sql.find('\0') != std::string::npos || query.params.size() > max_params)
    return std::unexpected(request_refused());
  return ok();
}

asio::awaitable<Result<QueryResult>> run_query(db::Connection& connection, const Query& query,
                                               std::chrono::steady_clock::duration deadline) {
  // The server refuses to prepare more than one command, which limits a call to one statement.
  auto described = co_await connection.prepare_named(statement_name, query.sql);
  if (!described) co_return std::unexpected(sql_error(std::move(described).error()));
  if (described->params.size() != query.params.size())
    co_return std::unexpected(ApiError::invalid("SQL parameter count does not match the statement."));

  db::Params args;
  args.reserve(query.params.size());
  for (std::size_t i = 0; i < query.params.size(); ++i) {
    BV_CO_TRY(std::string name, co_await type_name(connection, described->params[i]));
    BV_CO_TRY_VOID(bind_value(args, query.params[i], name, i + 1));
  }

  using namespace asio::experimental::awaitable_operators;
  const bool has_columns = !described->columns.empty();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto race = [&] {
    return transact(connection, std::move(args), has_columns) ||
           timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto first = co_await db::one_strand(std::move(race));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // The timer's own cancellation means the caller gave up: it sees that as before.
  if (auto [ec] = std::get<1>(first); ec) throw boost::system::system_error(ec);
  co_return std::unexpected(time_limit());
}

boost::asio::awaitable<Result<QueryResult>> VopStore::query(model::Uuid org_id,
                                                            model::Uuid vop_id,
                                                            Query query) const {
  BV_CO_TRY_VOID(check_query(query));
  BV_CO_TRY(VopConnection opened, co_await connection(org_id, vop_id));
  // Dropping the connection closes it on every way out, cancelling a statement still running.
  co_return co_await run_query(opened.connection, query);
}

}  // namespace brevant_vops::store
