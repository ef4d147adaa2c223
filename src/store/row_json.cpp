// How a result row of a vop's statement becomes JSON: a fixed mapping per column type, read
// from the binary format. A value JSON or a JavaScript client cannot carry exactly is refused.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <date/date.h>
#include <fmt/format.h>

#include "auth/base64.h"
#include "db/row.h"
#include "store/query.h"

namespace brevant_vops::store {

namespace {

// 2^53: integers of smaller magnitude are exact in a JavaScript number.
constexpr std::uint64_t json_safe_limit = std::uint64_t{1} << 53;
// Days from 1970-01-01 to PostgreSQL's epoch, 2000-01-01.
constexpr std::int64_t pg_epoch_days = 10957;
constexpr std::int64_t micros_per_day = 86'400'000'000;

ApiError unsupported_column() {
  return ApiError(422, "DB_RESULT_TYPE_UNSUPPORTED",
                  "Cast this result column to text or use to_jsonb(row) for this PostgreSQL "
                  "type.");
}

ApiError unsafe_number() {
  return ApiError(422, "DB_NUMBER_NOT_JSON_SAFE",
                  "Cast nonfinite numbers or integers outside JavaScript's exact range to text.");
}

// A value the client cannot decode is a database failure like any other.
ApiError undecodable() { return sql_error(db::Error::client("undecodable value")); }

template <class T>
std::optional<T> big_endian(std::string_view bytes) {
  if (bytes.size() != sizeof(T)) return std::nullopt;
  std::make_unsigned_t<T> u = 0;
  for (unsigned char c : bytes) u = static_cast<decltype(u)>((u << 8) | c);
  return static_cast<T>(u);
}

Result<json::Value> integer(std::int64_t v) {
  const std::uint64_t magnitude =
      v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (magnitude >= json_safe_limit) return std::unexpected(unsafe_number());
  return json::Value(v);
}

Result<json::Value> floating(double d) {
  if (!std::isfinite(d)) return std::unexpected(unsafe_number());
  return json::Value(d);
}

// Years 1 to 9999 only: the text forms have four year digits, and PostgreSQL's infinities and
// dates before the common era have none.
std::optional<date::year_month_day> civil(std::int64_t days_since_pg_epoch) {
  const auto days = date::sys_days(date::days(days_since_pg_epoch + pg_epoch_days));
  const date::year_month_day ymd(days);
  if (!ymd.ok() || int(ymd.year()) < 1 || int(ymd.year()) > 9999) return std::nullopt;
  return ymd;
}

std::string date_text(const date::year_month_day& ymd) {
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

std::optional<std::string> timestamp_text(std::int64_t micros) {
  if (micros == std::numeric_limits<std::int64_t>::max() ||
      micros == std::numeric_limits<std::int64_t>::min())
    return std::nullopt;
  std::int64_t days = micros / micros_per_day;
  std::int64_t rest = micros % micros_per_day;
  if (rest < 0) {
    rest += micros_per_day;
    --days;
  }
  auto ymd = civil(days);
  if (!ymd) return std::nullopt;
  const std::int64_t seconds = rest / 1'000'000;
  const std::int64_t fraction = rest % 1'000'000;
  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", date_text(*ymd), seconds / 3600,
                                seconds / 60 % 60, seconds % 60);
  if (fraction != 0) {
    out += fraction % 1000 == 0 ? fmt::format(".{:03}", fraction / 1000)
                                : fmt::format(".{:06}", fraction);
  }
  return out;
}

Result<json::Value> value_json(const db::Field& f) {
  namespace oid = db::oid;
  // Every column arrives in the binary format; a text value would need other readers.
  if (f.format != db::Format::binary) return std::unexpected(undecodable());
  switch (f.type) {
    case oid::boolean:
      if (f.bytes.size() != 1) return std::unexpected(undecodable());
      return json::Value(f.bytes[0] != 0);
    case oid::int2: {
      auto v = big_endian<std::int16_t>(f.bytes);
      if (!v) return std::unexpected(undecodable());
      return json::Value(std::int64_t{*v});
    }
    case oid::int4: {
      auto v = big_endian<std::int32_t>(f.bytes);
      if (!v) return std::unexpected(undecodable());
      return json::Value(std::int64_t{*v});
    }
    case oid::int8: {
      auto v = big_endian<std::int64_t>(f.bytes);
      if (!v) return std::unexpected(undecodable());
      return integer(*v);
    }
    case oid::float4: {
      auto v = big_endian<std::uint32_t>(f.bytes);
      if (!v) return std::unexpected(undecodable());
      return floating(static_cast<double>(std::bit_cast<float>(*v)));
    }
    case oid::float8: {
      auto v = big_endian<std::uint64_t>(f.bytes);
      if (!v) return std::unexpected(undecodable());
      return floating(std::bit_cast<double>(*v));
    }
    case oid::text:
    case oid::name:
    case oid::bpchar:
    case oid::varchar:
    case oid::unknown:
      return json::Value(std::string(f.bytes));
    case oid::uuid: {
      if (f.bytes.size() != 16) return std::unexpected(undecodable());
      return json::Value(model::Uuid::from_bytes(f.bytes.data()).str());
    }
    case oid::json:
    case oid::jsonb: {
      std::string_view text = f.bytes;
      if (f.type == oid::jsonb) {
        // The binary jsonb form is a version byte, 1, and the text.
        if (text.empty() || text.front() != 1) return std::unexpected(undecodable());
        text.remove_prefix(1);
      }
      // A json value keeps duplicate keys as written; the last one wins, as in JavaScript.
      auto parsed = json::parse_lenient(text);
      if (!parsed) return std::unexpected(undecodable());
      return std::move(*parsed);
    }
    case oid::date: {
      auto v = big_endian<std::int32_t>(f.bytes);
      if (!v) return std::unexpected(undecodable());
      if (*v == std::numeric_limits<std::int32_t>::max() ||
          *v == std::numeric_limits<std::int32_t>::min())
        return std::unexpected(undecodable());
      auto ymd = civil(*v);
      if (!ymd) return std::unexpected(undecodable());
      return json::Value(date_text(*ymd));
    }
    case oid::timestamp:
    case oid::timestamptz: {
      auto v = big_endian<std::int64_t>(f.bytes);
      if (!v) return std::unexpected(undecodable());
      // timestamptz travels as the instant in UTC.
      auto text = timestamp_text(*v);
      if (!text) return std::unexpected(undecodable());
      if (f.type == oid::timestamptz) *text += 'Z';
      return json::Value(std::move(*text));
    }
    case oid::bytea:
      return json::Value(auth::base64url_encode(f.bytes));
    default:
      return std::unexpected(unsupported_column());
  }
}

}  // namespace

Result<json::Value> row_json(const db::Row& row) {
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < row.columns(); ++i) {
    auto field = row.field(i);
    if (!field) return std::unexpected(undecodable());
    std::string name(field->column);
    if (out.contains(name))
      return std::unexpected(ApiError::invalid(
          "Give result columns unique aliases; duplicate names cannot be represented as a JSON "
          "row."));
    if (field->null) {
      out[name] = nullptr;
      continue;
    }
    BV_TRY(json::Value value, value_json(*field));
    out[name] = std::move(value);
  }
  return out;
}

}  // namespace brevant_vops::store
