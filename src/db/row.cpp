/*
 * Decodes the fields of a libpq result into C++ values, from either the text or the binary wire
 * format, and implements `Row` and `Rows` over the shared `ResultData`. Each `decode` overload
 * first checks the column's type OID against what the target can hold, failing with a mismatch
 * error, and then checks the bytes themselves, failing with a malformed error; both errors name
 * the column. Integer reads widen through int64 and refuse values that do not fit. Binary numeric
 * is rebuilt as decimal text from its base-10000 digits and shared by the text, integer and float
 * readers. `Row::field` returns bytes that view into the PGresult, so a `Field` must not outlive
 * its result.
 */
#include "db/row.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "db/result_data.h"
#include "json/strict.h"

namespace brevant_vops::db {

namespace {

// The server's epoch for binary dates and times.

std::string_view type_name(unsigned type) {
  // Returns an empty name for any OID not listed; `mismatch` then prints the number instead.
  switch (type) {
    case oid::boolean: return "bool";
    case oid::bytea: return "bytea";
    case oid::name: return "name";
    case oid::int8: return "int8";
    case oid::int2: return "int2";
    case oid::int4: return "int4";
    case oid::text: return "text";
    case oid::json: return "json";
    case oid::float4: return "float4";
    case oid::float8: return "float8";
    case oid::unknown: return "unknown";
    case oid::bpchar: return "bpchar";
    case oid::varchar: return "varchar";
    case oid::date: return "date";
    case oid::timestamp: return "timestamp";
    case oid::timestamptz: return "timestamptz";
    case oid::numeric: return "numeric";
    case oid::uuid: return "uuid";
    case oid::jsonb: return "jsonb";
    default: return {};
  }
}

Error mismatch(const Field& f, std::string_view wanted) {
  auto name = type_name(f.type);
  // For an unlisted OID 600, the message reads: column "x" of type oid 600 cannot be read as int8.
  return Error::client(fmt::format("column \"{}\" of type {} cannot be read as {}", f.column,
                                   name.empty() ? fmt::format("oid {}", f.type) : std::string(name),
                                   wanted));
}

Error malformed(const Field& f, std::string_view wanted) {
  return Error::client(
      fmt::format("column \"{}\" holds a value that is not a valid {}", f.column, wanted));
}

// Types whose binary form is their text. Types the server made later (OID from 16384 on:
// enumerations, extension types such as citext) send their text as well.
bool textual(unsigned type) {
  switch (type) {
    case oid::text: case oid::varchar: case oid::bpchar: case oid::name: case oid::unknown:
    case oid::json: case 18 /* "char" */: case 142 /* xml */:
      return true;
    default:
      // This is how an enumeration column, sent in binary as its text, can still be read into a
      // std::string.
      return type >= 16384;
  }
}

// Reads exactly sizeof(I) bytes, so each caller checks the length first. Bytes FF FE read as int16
// give v = 0xFFFE, which converts to -2.
template <class I>
I big_endian(std::string_view bytes) {
  std::make_unsigned_t<I> v = 0;
  for (std::size_t i = 0; i < sizeof(I); ++i)
    v = static_cast<std::make_unsigned_t<I>>((v << 8) | static_cast<std::uint8_t>(bytes[i]));
  return static_cast<I>(v);
}

// numeric's binary form: ndigits, weight, sign, dscale, then base-10000 digits.
std::optional<std::string> numeric_text(std::string_view b) {
  // The header alone is four 16-bit fields, 8 bytes in all.
  if (b.size() < 8) return std::nullopt;
  int ndigits = big_endian<std::int16_t>(b.substr(0, 2));
  int weight = big_endian<std::int16_t>(b.substr(2, 2));
  auto sign = static_cast<std::uint16_t>(big_endian<std::int16_t>(b.substr(4, 2)));
  int dscale = big_endian<std::int16_t>(b.substr(6, 2));
  // The length must be exactly the header plus two bytes per stored digit group; any other length
  // is refused.
  if (ndigits < 0 || dscale < 0 || b.size() != 8 + 2 * static_cast<std::size_t>(ndigits))
    return std::nullopt;
  // These sign codes mark the special values, which carry no digits.
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  // Positions outside the stored groups read as zero. This restores zero groups the server leaves
  // out at either end, and makes a negative weight (a value below one) come out right.
  auto digit = [&](int i) -> int {
    return i >= 0 && i < ndigits ? big_endian<std::int16_t>(b.substr(8 + 2 * i, 2)) : 0;
  };
  // A sign of 0x4000 adds the minus sign; any other sign code is printed as positive.
  std::string out = sign == 0x4000 ? "-" : "";
  if (weight < 0) {
    out += "0";
  } else {
    // Groups 0 through `weight` form the integer part. The first group is unpadded and later ones
    // are padded to four digits: weight 1 with groups [12, 34] gives "12" + "0034" = "120034".
    for (int i = 0; i <= weight; ++i)
      out += i == 0 ? std::to_string(digit(i)) : fmt::format("{:04}", digit(i));
  }
  if (dscale > 0) {
    std::string frac;
    // Fraction groups start after the integer groups and are added four digits at a time until at
    // least `dscale` digits exist, then cut to `dscale`. Weight 0 with groups [1, 5000] and dscale
    // 2 gives "1" + ".50".
    for (int i = weight + 1; static_cast<int>(frac.size()) < dscale; ++i)
      frac += fmt::format("{:04}", digit(i));
    out += '.';
    out += frac.substr(0, static_cast<std::size_t>(dscale));
  }
  return out;
}

template <class I>
std::optional<I> parse_integer(std::string_view text) {
  I v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12.0", "12a" and "" all fail. That is why a numeric with a
  // fraction is refused by the integer readers.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Any integer column (and an integral numeric) into I, refusing what does not fit.
template <class I>
DbResult<void> decode_integer(const Field& f, I& out, std::string_view wanted) {
  std::optional<std::int64_t> wide;
  // In text format the type is checked against the integer and numeric OIDs only. In binary format
  // each integer type must also have exactly its own width.
  if (f.format == Format::text) {
    if (f.type != oid::int2 && f.type != oid::int4 && f.type != oid::int8 &&
        f.type != oid::numeric)
      return std::unexpected(mismatch(f, wanted));
    wide = parse_integer<std::int64_t>(f.bytes);
  } else if (f.type == oid::int2 && f.bytes.size() == 2) {
    wide = big_endian<std::int16_t>(f.bytes);
  } else if (f.type == oid::int4 && f.bytes.size() == 4) {
    wide = big_endian<std::int32_t>(f.bytes);
  } else if (f.type == oid::int8 && f.bytes.size() == 8) {
    wide = big_endian<std::int64_t>(f.bytes);
  } else if (f.type == oid::numeric) {
    auto text = numeric_text(f.bytes);
    if (text) wide = parse_integer<std::int64_t>(*text);
  } else {
    return std::unexpected(mismatch(f, wanted));
  }
  // The range check follows widening: an int8 holding 40000 read into int16 is reported as
  // malformed, not truncated. A value that cannot be parsed is reported the same way.
  if (!wide || *wide < std::numeric_limits<I>::min() || *wide > std::numeric_limits<I>::max())
    return std::unexpected(malformed(f, wanted));
  out = static_cast<I>(*wide);
  return {};
}

// "YYYY-MM-DD" at the start of text; the rest is left in text.
std::optional<std::chrono::sys_days> take_date(std::string_view& text) {
  // Needs a fixed-width four-digit year with dashes at positions 4 and 7. `ok()` then refuses
  // impossible days such as 2023-02-30.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = parse_integer<int>(text.substr(0, 4));
  auto m = parse_integer<unsigned>(text.substr(5, 2));
  auto d = parse_integer<unsigned>(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{*m},
                                  std::chrono::day{*d}};
  if (!ymd.ok()) return std::nullopt;
  text.remove_prefix(10);
  return std::chrono::sys_days{ymd};
}

// The server's ISO text of a timestamp: "2024-05-06 07:08:09.123456+02:30" (the zone only for
// timestamptz, in whatever TimeZone the session has).
std::optional<model::Time> parse_pg_timestamp(std::string_view text, bool with_zone) {
  using namespace std::chrono;
  auto day = take_date(text);
  // After the date comes a space or a 'T', then exactly "HH:MM:SS", which is 9 characters counting
  // the separator.
  if (!day || text.size() < 9 || (text[0] != ' ' && text[0] != 'T') || text[3] != ':' ||
      text[6] != ':')
    return std::nullopt;
  auto hh = parse_integer<int>(text.substr(1, 2));
  auto mm = parse_integer<int>(text.substr(4, 2));
  auto ss = parse_integer<int>(text.substr(7, 2));
  // Hour 24 and second 60 pass, to allow the end-of-day form and a leap second; both simply add up
  // past the minute or day.
  if (!hh || !mm || !ss || *hh > 24 || *mm > 59 || *ss > 60) return std::nullopt;
  text.remove_prefix(9);
  microseconds frac{0};
  if (!text.empty() && text[0] == '.') {
    std::size_t n = 1;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    auto digits = text.substr(1, n - 1);
    // At most six fraction digits are accepted, padded on the right: ".5" becomes "500000", which
    // is 500000 microseconds. The digits are all decimal, so the parse below always yields a
    // value.
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    std::string padded(digits);
    padded.resize(6, '0');
    frac = microseconds{*parse_integer<std::int64_t>(padded)};
    text.remove_prefix(n);
  }
  seconds offset{0};
  if (with_zone) {
    if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    int sign = text[0] == '-' ? -1 : 1;
    auto oh = parse_integer<int>(text.substr(1, 2));
    if (!oh) return std::nullopt;
    offset = hours{*oh};
    text.remove_prefix(3);
    // The offset may carry minutes and then seconds: "+02:30" gives 9000 s and "-05" gives -18000
    // s.
    for (int part = 0; part < 2 && !text.empty(); ++part) {
      if (text.size() < 3 || text[0] != ':') return std::nullopt;
      auto v = parse_integer<int>(text.substr(1, 2));
      if (!v) return std::nullopt;
      offset += part == 0 ? seconds{minutes{*v}} : seconds{*v};
      text.remove_prefix(3);
    }
    offset *= sign;
  }
  if (!text.empty()) return std::nullopt;  // " BC" and anything else the service never writes
  // Subtracting the offset turns local time into UTC: "07:08:09+02:30" becomes 04:38:09 UTC.
  return model::Time{*day} + hours{*hh} + minutes{*mm} + seconds{*ss} + frac - offset;
}

std::optional<Bytes> parse_hex_bytea(std::string_view text) {
  // Only the hex output form is read: "\x" followed by byte pairs, so a valid text always has even
  // length. The escape form fails here.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    std::uint8_t v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

}  // namespace

DbResult<void> decode(const Field& f, std::string& out) {
  // Any text-format value is taken as it stands, as is a binary value of a type whose binary form
  // is its text.
  if (f.format == Format::text || textual(f.type)) {
    out.assign(f.bytes);
    return {};
  }
  switch (f.type) {
    case oid::jsonb:
      // Binary jsonb starts with a version byte, which must be 1; the JSON text follows it.
      if (f.bytes.empty() || f.bytes[0] != 1) return std::unexpected(malformed(f, "jsonb"));
      out.assign(f.bytes.substr(1));
      return {};
    case oid::numeric: {
      auto text = numeric_text(f.bytes);
      if (!text) return std::unexpected(malformed(f, "numeric"));
      out = std::move(*text);
      return {};
    }
    // Binary integers are rendered in decimal, after the same width checks the integer readers
    // make.
    case oid::int2: case oid::int4: case oid::int8: {
      std::int64_t v = 0;
      if (auto r = decode_integer(f, v, "text"); !r) return r;
      out = std::to_string(v);
      return {};
    }
    case oid::uuid: {
      model::Uuid id;
      if (auto r = decode(f, id); !r) return r;
      out = id.str();
      return {};
    }
    default:
      return std::unexpected(mismatch(f, "text"));
  }
}

DbResult<void> decode(const Field& f, std::int16_t& out) { return decode_integer(f, out, "int2"); }
DbResult<void> decode(const Field& f, std::int32_t& out) { return decode_integer(f, out, "int4"); }
DbResult<void> decode(const Field& f, std::int64_t& out) { return decode_integer(f, out, "int8"); }

DbResult<void> decode(const Field& f, bool& out) {
  if (f.type != oid::boolean) return std::unexpected(mismatch(f, "bool"));
  if (f.format == Format::binary && f.bytes.size() == 1) {
    out = f.bytes[0] != 0;
  } else if (f.format == Format::text && (f.bytes == "t" || f.bytes == "f")) {
    out = f.bytes == "t";
  } else {
    return std::unexpected(malformed(f, "bool"));
  }
  return {};
}

DbResult<void> decode(const Field& f, double& out) {
  if (f.format == Format::binary && f.type == oid::float8 && f.bytes.size() == 8) {
    out = std::bit_cast<double>(big_endian<std::uint64_t>(f.bytes));
    return {};
  }
  if (f.format == Format::binary && f.type == oid::float4 && f.bytes.size() == 4) {
    // A float4 is read from its 32-bit pattern and widened to double exactly.
    out = std::bit_cast<float>(big_endian<std::uint32_t>(f.bytes));
    return {};
  }
  // Integer columns pass through int64; an int8 beyond 2^53 may lose precision in the conversion.
  if (f.type == oid::int2 || f.type == oid::int4 || f.type == oid::int8) {
    std::int64_t v = 0;
    if (auto r = decode_integer(f, v, "float8"); !r) return r;
    out = static_cast<double>(v);
    return {};
  }
  if (f.type != oid::float4 && f.type != oid::float8 && f.type != oid::numeric)
    return std::unexpected(mismatch(f, "float8"));
  std::string text;
  // Text-format floats and numerics are parsed as they stand. Binary numeric is rebuilt as text
  // first, so an exact numeric rounds to the nearest double.
  if (f.format == Format::text) {
    text.assign(f.bytes);
  } else if (auto t = numeric_text(f.bytes)) {
    text = std::move(*t);
  } else {
    return std::unexpected(malformed(f, "float8"));
  }
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "Infinity" || text == "-Infinity") {
    out = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  } else {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size())
      return std::unexpected(malformed(f, "float8"));
  }
  return {};
}

DbResult<void> decode(const Field& f, model::Uuid& out) {
  if (f.format == Format::binary && f.type == oid::uuid) {
    if (f.bytes.size() != 16) return std::unexpected(malformed(f, "uuid"));
    out = model::Uuid::from_bytes(f.bytes.data());
    return {};
  }
  // A text-format uuid column, or any textual column, is parsed from its text form.
  if (f.type != oid::uuid && !textual(f.type)) return std::unexpected(mismatch(f, "uuid"));
  auto id = model::Uuid::parse(f.bytes);
  if (!id) return std::unexpected(malformed(f, "uuid"));
  out = *id;
  return {};
}

DbResult<void> decode(const Field& f, model::Time& out) {
  // A timestamp without zone is also accepted. In binary it is read as if it were UTC; in text it
  // is parsed without an offset.
  if (f.type != oid::timestamptz && f.type != oid::timestamp)
    return std::unexpected(mismatch(f, "timestamptz"));
  if (f.format == Format::binary) {
    if (f.bytes.size() != 8) return std::unexpected(malformed(f, "timestamptz"));
    auto micros = big_endian<std::int64_t>(f.bytes);
    // The two infinities are the extreme values; the service never stores them.
    if (micros == std::numeric_limits<std::int64_t>::max() ||
        micros == std::numeric_limits<std::int64_t>::min())
      return std::unexpected(malformed(f, "finite timestamptz"));
    // The binary value counts microseconds since `pg_epoch`.
    out = model::Time{pg_epoch} + std::chrono::microseconds{micros};
    return {};
  }
  auto t = parse_pg_timestamp(f.bytes, f.type == oid::timestamptz);
  if (!t) return std::unexpected(malformed(f, "timestamptz"));
  out = *t;
  return {};
}

DbResult<void> decode(const Field& f, Date& out) {
  if (f.type != oid::date) return std::unexpected(mismatch(f, "date"));
  if (f.format == Format::binary) {
    if (f.bytes.size() != 4) return std::unexpected(malformed(f, "date"));
    auto days = big_endian<std::int32_t>(f.bytes);
    // The extremes of int32 stand for the infinite dates and are refused.
    if (days == std::numeric_limits<std::int32_t>::max() ||
        days == std::numeric_limits<std::int32_t>::min())
      return std::unexpected(malformed(f, "finite date"));
    out = pg_epoch + std::chrono::days{days};
    return {};
  }
  std::string_view text = f.bytes;
  auto d = take_date(text);
  if (!d || !text.empty()) return std::unexpected(malformed(f, "date"));
  out = *d;
  return {};
}

DbResult<void> decode(const Field& f, nlohmann::json& out) {
  std::string_view text = f.bytes;
  // Binary jsonb drops its version byte. A json column in binary is textual, so it is parsed as it
  // stands.
  if (f.type == oid::jsonb && f.format == Format::binary) {
    if (text.empty() || text[0] != 1) return std::unexpected(malformed(f, "jsonb"));
    text.remove_prefix(1);
  } else if (f.type != oid::jsonb && !textual(f.type)) {
    return std::unexpected(mismatch(f, "json"));
  }
  // The server validated it; a json (not jsonb) value may name a member twice, and keeps the
  // last one as the server's own operators do.
  auto parsed = json::parse_lenient(text);
  if (!parsed) return std::unexpected(malformed(f, "json"));
  out = std::move(*parsed);
  return {};
}

DbResult<void> decode(const Field& f, Bytes& out) {
  if (f.type != oid::bytea) return std::unexpected(mismatch(f, "bytea"));
  // Binary bytea is the raw bytes; text format goes through the hex parser.
  if (f.format == Format::binary) {
    out.assign(f.bytes.begin(), f.bytes.end());
    return {};
  }
  auto bytes = parse_hex_bytea(f.bytes);
  if (!bytes) return std::unexpected(malformed(f, "bytea"));
  out = std::move(*bytes);
  return {};
}

// ---- Row and Rows ----

Error Row::null_failure(const Field& f) {
  return Error::client(fmt::format("column \"{}\" is null; read it as an optional", f.column));
}

Error Row::missing_column(std::string_view column) {
  return Error::client(fmt::format("no column named \"{}\" in the result", column));
}

DbResult<void> Row::status() const {
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::optional<std::size_t> Row::find(std::string_view column) const {
  if (!data_) return std::nullopt;
  return data_->column(column);
}

std::size_t Row::columns() const { return data_ ? static_cast<std::size_t>(PQnfields(data_->result)) : 0; }

bool Row::is_null(std::size_t column) const {
  return PQgetisnull(data_->result, static_cast<int>(index_), static_cast<int>(column)) != 0;
}

// Checks the row and column bounds and returns an error, rather than reading past the result.
DbResult<Field> Row::field(std::size_t column) const {
  if (!data_ || index_ >= static_cast<std::size_t>(PQntuples(data_->result)) ||
      column >= columns())
    return std::unexpected(
        Error::client(fmt::format("no column {} in row {} of the result", column, index_)));
  auto r = static_cast<int>(index_);
  auto c = static_cast<int>(column);
  Field f;
  f.column = PQfname(data_->result, c);
  f.type = PQftype(data_->result, c);
  // A libpq format code of 1 means binary; anything else is treated as text.
  f.format = PQfformat(data_->result, c) == 1 ? Format::binary : Format::text;
  f.null = PQgetisnull(data_->result, r, c) != 0;
  // A NULL field keeps empty bytes; readers check `null` first.
  if (!f.null)
    f.bytes = std::string_view(PQgetvalue(data_->result, r, c),
                               static_cast<std::size_t>(PQgetlength(data_->result, r, c)));
  return f;
}

std::size_t Rows::size() const {
  return data_ ? static_cast<std::size_t>(PQntuples(data_->result)) : 0;
}

std::uint64_t Rows::affected() const {
  if (!data_) return 0;
  // The count text is empty for commands that report none, and then 0 is returned. Unparsable text
  // also gives 0.
  auto text = std::string_view(PQcmdTuples(data_->result));
  if (text.empty()) return 0;
  return parse_integer<std::uint64_t>(text).value_or(0);
}

// Without a result, this returns an empty view, not a null one.
std::string_view Rows::command() const { return data_ ? PQcmdStatus(data_->result) : ""; }

std::size_t Rows::columns() const {
  return data_ ? static_cast<std::size_t>(PQnfields(data_->result)) : 0;
}

std::string_view Rows::column_name(std::size_t column) const {
  return PQfname(data_->result, static_cast<int>(column));
}

unsigned Rows::column_type(std::size_t column) const {
  return PQftype(data_->result, static_cast<int>(column));
}

Format Rows::column_format(std::size_t column) const {
  return PQfformat(data_->result, static_cast<int>(column)) == 1 ? Format::binary : Format::text;
}

}  // namespace brevant_vops::db
