/*
 * Builds bound parameters in the server's wire encodings and implements the `Queryable` helpers.
 * Integers, floats, UUIDs, times, dates and bytes go out in binary, big-endian where numeric; text
 * and JSON go out as text. Every helper turns its `Sql` and `Params` into a `Statement`, which
 * carries the kept flag, passes it to the virtual `run`, and then checks or reshapes the `Rows`
 * that come back.
 */
#include "db/query.h"

#include <bit>

#include "error/result.h"
#include "json/strict.h"

namespace brevant_vops::db {

namespace {


// Writes the most significant byte first. The value is cast to unsigned so that the shifts of a
// negative value are well defined: int32 -2 becomes 0xFFFFFFFE, written as FF FF FF FE.
template <class I>
std::string big_endian(I value) {
  auto v = static_cast<std::make_unsigned_t<I>>(value);
  std::string out(sizeof(I), '\0');
  for (std::size_t i = 0; i < sizeof(I); ++i)
    out[sizeof(I) - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

Param::Param(std::string_view text) : type_(oid::text), format_(Format::text), value_(text) {}

Param::Param(std::int32_t value)
    : type_(oid::int4), format_(Format::binary), value_(big_endian(value)) {}

Param::Param(std::int64_t value)
    : type_(oid::int8), format_(Format::binary), value_(big_endian(value)) {}

Param::Param(bool value)
    : type_(oid::boolean), format_(Format::binary), value_(std::string(1, value ? '\1' : '\0')) {}

// The double goes out as its 64-bit pattern, so NaN and the infinities travel unchanged.
Param::Param(double value)
    : type_(oid::float8), format_(Format::binary),
      value_(big_endian(std::bit_cast<std::uint64_t>(value))) {}

Param::Param(const model::Uuid& value)
    : type_(oid::uuid), format_(Format::binary),
      value_(std::string(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size())) {}

// Sent as a signed 64-bit count since `pg_epoch`, the same base that the timestamptz decoder in
// row.cpp adds back as microseconds.
Param::Param(model::Time value)
    : type_(oid::timestamptz), format_(Format::binary),
      value_(big_endian(static_cast<std::int64_t>((value - model::Time{pg_epoch}).count()))) {}

// A date goes out as a signed 32-bit count of days since `pg_epoch`.
Param::Param(Date value)
    : type_(oid::date), format_(Format::binary),
      value_(big_endian(static_cast<std::int32_t>((value - pg_epoch).count()))) {}

Param::Param(const Bytes& value)
    : type_(oid::bytea), format_(Format::binary),
      value_(std::string(reinterpret_cast<const char*>(value.data()), value.size())) {}

Param Param::jsonb_param(const nlohmann::json& value) {
  return Param(oid::jsonb, Format::text, json::write(value));
}

Param Param::json(const nlohmann::json& value) {
  return Param(oid::json, Format::text, json::write(value));
}

// Type OID 0 leaves the parameter's type for the server to infer from the statement.
Param Param::untyped(std::string_view text) { return Param(0, Format::text, std::string(text)); }

Param Param::raw(unsigned type, std::optional<std::string> bytes, Format format) {
  return Param(type, format, std::move(bytes));
}

namespace {

// The row count is checked only after `run` has returned every row, so a statement matching
// thousands of rows still transfers them all before failing.
boost::asio::awaitable<DbResult<Row>> exactly_one(Queryable* q, Statement statement) {
  BV_CO_TRY(auto rows, co_await q->run(std::move(statement)));
  if (rows.size() != 1)
    co_return std::unexpected(Error::client(
        rows.empty() ? "no rows returned by a query that expected to return exactly one row"
                     : "several rows returned by a query that expected to return exactly one"));
  co_return rows[0];
}

boost::asio::awaitable<DbResult<std::optional<Row>>> at_most_one(Queryable* q,
                                                                 Statement statement) {
  BV_CO_TRY(auto rows, co_await q->run(std::move(statement)));
  if (rows.size() > 1)
    co_return std::unexpected(
        Error::client("several rows returned by a query that expected to return at most one"));
  if (rows.empty()) co_return std::optional<Row>();
  co_return std::optional<Row>(rows[0]);
}

// The count comes from the command tag (`Rows::affected`), not from rows returned, so a plain
// UPDATE reports the rows it touched.
boost::asio::awaitable<DbResult<std::uint64_t>> affected(Queryable* q, Statement statement) {
  BV_CO_TRY(auto rows, co_await q->run(std::move(statement)));
  co_return rows.affected();
}

}  // namespace

// `Sql` holds only a view of the text; `statement` copies it into an owned string at call time,
// which is why the caller's text need not outlive the awaitable.
boost::asio::awaitable<DbResult<Rows>> Queryable::query(Sql sql, Params params) {
  return run(sql.statement(std::move(params)));
}

boost::asio::awaitable<DbResult<Row>> Queryable::query_one(Sql sql, Params params) {
  return exactly_one(this, sql.statement(std::move(params)));
}

boost::asio::awaitable<DbResult<std::optional<Row>>> Queryable::query_opt(Sql sql, Params params) {
  return at_most_one(this, sql.statement(std::move(params)));
}

boost::asio::awaitable<DbResult<std::uint64_t>> Queryable::execute(Sql sql, Params params) {
  return affected(this, sql.statement(std::move(params)));
}

// A simple-protocol statement carries no parameters and is never kept.
boost::asio::awaitable<DbResult<Rows>> Queryable::simple(std::string_view sql) {
  return run(Statement{std::string(sql), {}, true});
}

}  // namespace brevant_vops::db
