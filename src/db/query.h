#pragma once
// Statements and their parameters, and the query helpers that every handle offers: a pooled
// or standalone `Connection`, a `Transaction`, and the `Pool` itself (one pooled connection per
// statement). Parameters are typed, so the server never guesses: text binds as text, a UUID as
// uuid, a time as timestamptz, a JSON value as jsonb.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/error.h"
#include "db/row.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::db {

// One bound parameter: its type, wire format and bytes (or NULL).
class Param {
 public:
  Param(std::nullopt_t) {}  // NULL of unknown type; prefer an empty std::optional<T>
  Param(std::string_view text);
  Param(const char* text) : Param(std::string_view(text)) {}
  Param(const std::string& text) : Param(std::string_view(text)) {}
  Param(std::int32_t value);
  Param(std::int64_t value);
  Param(bool value);
  Param(double value);
  Param(const model::Uuid& value);
  Param(model::Time value);  // timestamptz
  Param(Date value);         // date
  Param(const Bytes& value);  // bytea
  // A JSON value binds as jsonb; use Param::json for a json column.
  template <class J>
    requires std::same_as<std::remove_cvref_t<J>, nlohmann::json>
  Param(J&& value) : Param(jsonb_param(value)) {}
  // NULL of T's type when empty.
  template <class T>
  Param(const std::optional<T>& value) : Param(value ? Param(*value) : null_of(T{})) {}

  static Param json(const nlohmann::json& value);
  // Text the server types from its context (the parameter type is left unspecified).
  static Param untyped(std::string_view text);
  // Anything else: a type OID, the bytes in the given format, or NULL.
  static Param raw(unsigned type, std::optional<std::string> bytes, Format format);

  unsigned type() const { return type_; }
  Format format() const { return format_; }
  const std::optional<std::string>& value() const { return value_; }

 private:
  Param(unsigned type, Format format, std::optional<std::string> value)
      : type_(type), format_(format), value_(std::move(value)) {}
  static Param jsonb_param(const nlohmann::json& value);
  static Param null_of(const Param& typed) { return Param(typed.type_, typed.format_, {}); }

  unsigned type_ = 0;
  Format format_ = Format::text;
  std::optional<std::string> value_;
};

using Params = std::vector<Param>;

struct Statement {
  Statement() = default;  // not an aggregate: see ConnectOptions
  Statement(std::string sql, Params params = {}, bool simple = false, bool keep = false)
      : sql(std::move(sql)), params(std::move(params)), simple(simple), keep(keep) {}

  std::string sql;
  Params params;
  // The simple protocol: no parameters, several statements in one text, text results; the
  // result is the last statement's, or the first error.
  bool simple = false;
  // Prepared once per session under a name of the session's own, and run by that name from
  // then on: the server parses and plans it once, not on every call. For the hot statements
  // whose text is fixed; a text built at run time would only fill the session's set.
  bool keep = false;
};

// A statement text kept prepared on each session that runs it (see `Statement::keep`):
//   constexpr db::Kept kSelectThing{"SELECT a,b FROM things WHERE org_id=$1 AND id=$2"};
//   co_await pool.query_opt(kSelectThing, org_id, id);
// Name its columns rather than `*`: a column added to the table later would change the
// result's shape, which a plan prepared before cannot serve (the session then prepares again,
// but only outside a transaction).
struct Kept {
  constexpr explicit Kept(std::string_view text) : sql(text) {}
  std::string_view sql;
};

// The SQL argument of the query helpers: a plain text, or a kept one.
class Sql {
 public:
  Sql(const char* text) : text_(text) {}
  Sql(std::string_view text) : text_(text) {}
  Sql(const std::string& text) : text_(text) {}
  Sql(Kept kept) : text_(kept.sql), keep_(true) {}

  Statement statement(Params params) const {
    return Statement(std::string(text_), std::move(params), false, keep_);
  }

 private:
  std::string_view text_;
  bool keep_ = false;
};

// The answers of statements sent together, in their order; each one is its own.
using BatchResult = std::vector<DbResult<Rows>>;

// The sync points of a batch: one per statement (each its own implicit transaction, its
// failure its own), or one for the whole batch (reads only: one snapshot, and the first failure
// leaves every later statement unrun).
enum class Syncs { each, one };

// The statements every handle runs. `run` is the one primitive; the rest shape its result.
// Parameters follow the SQL, one argument per placeholder:
//
//   co_await tx.query_one("SELECT * FROM vops WHERE org_id=$1 AND id=$2", org_id, vop_id);
//
// or as one `Params` vector when their number is only known at run time. SQL and parameters
// are copied into the operation, so nothing the caller passes must outlive the call. (g++ 12
// miscompiles a braced list inside a co_await expression, hence no `{a, b}` form.)
template <class... A>
concept ParamArgs = (std::constructible_from<Param, A &&> && ...);

class Queryable {
 public:
  virtual ~Queryable() = default;

  virtual boost::asio::awaitable<DbResult<Rows>> run(Statement statement) = 0;
  // Statements that do not depend on each other's answers, sent on one connection in one
  // round trip (libpq's pipeline mode) and answered in order. Outside a transaction each runs
  // on its own, and a failed one leaves the others' answers standing; inside one, a failure
  // fails the transaction and so every statement after it. The outer error is the
  // connection's (none could be sent, or the connection broke); then no statement is known to
  // have run or not.
  virtual boost::asio::awaitable<DbResult<BatchResult>> run_batch(
      std::vector<Statement> statements) = 0;

  boost::asio::awaitable<DbResult<Rows>> query(Sql sql, Params params);
  // Exactly one row; none or several is an error.
  boost::asio::awaitable<DbResult<Row>> query_one(Sql sql, Params params);
  // At most one row; several is an error.
  boost::asio::awaitable<DbResult<std::optional<Row>>> query_opt(Sql sql, Params params);
  // The number of rows the statement affected.
  boost::asio::awaitable<DbResult<std::uint64_t>> execute(Sql sql, Params params);
  // A text of one or more statements through the simple protocol.
  boost::asio::awaitable<DbResult<Rows>> simple(std::string_view sql);

  template <class... A>
    requires ParamArgs<A...>
  boost::asio::awaitable<DbResult<Rows>> query(Sql sql, A&&... params) {
    return query(sql, Params{Param(std::forward<A>(params))...});
  }
  template <class... A>
    requires ParamArgs<A...>
  boost::asio::awaitable<DbResult<Row>> query_one(Sql sql, A&&... params) {
    return query_one(sql, Params{Param(std::forward<A>(params))...});
  }
  template <class... A>
    requires ParamArgs<A...>
  boost::asio::awaitable<DbResult<std::optional<Row>>> query_opt(Sql sql, A&&... params) {
    return query_opt(sql, Params{Param(std::forward<A>(params))...});
  }
  template <class... A>
    requires ParamArgs<A...>
  boost::asio::awaitable<DbResult<std::uint64_t>> execute(Sql sql, A&&... params) {
    return execute(sql, Params{Param(std::forward<A>(params))...});
  }
};

}  // namespace brevant_vops::db
