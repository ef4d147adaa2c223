// How a JSON parameter becomes a value of its placeholder's type. Values go to the server in
// the text format of their type, so what is bound is exactly what the table below accepts:
// no string is read as a number or a boolean, and no number as a string.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "model/uuid.h"
#include "store/query.h"

namespace brevant_vops::store {

namespace {

enum class Kind { boolean, int2, int4, int8, float4, float8, text, uuid, json, jsonb };

struct Binding {
  std::string_view name;
  Kind kind;
  bool array;
};

constexpr Binding bindings[] = {
    {"BOOL", Kind::boolean, false},   {"INT2", Kind::int2, false},
    {"INT4", Kind::int4, false},      {"INT8", Kind::int8, false},
    {"FLOAT4", Kind::float4, false},  {"FLOAT8", Kind::float8, false},
    {"TEXT", Kind::text, false},      {"NAME", Kind::text, false},
    {"BPCHAR", Kind::text, false},    {"VARCHAR", Kind::text, false},
    {"UNKNOWN", Kind::text, false},   {"UUID", Kind::uuid, false},
    {"JSON", Kind::json, false},      {"JSONB", Kind::jsonb, false},
    {"BOOL[]", Kind::boolean, true},  {"INT2[]", Kind::int2, true},
    {"INT4[]", Kind::int4, true},     {"INT8[]", Kind::int8, true},
    {"FLOAT4[]", Kind::float4, true}, {"FLOAT8[]", Kind::float8, true},
    {"TEXT[]", Kind::text, true},     {"UUID[]", Kind::uuid, true},
    {"JSONB[]", Kind::jsonb, true},
};

struct Builtin {
  unsigned oid;
  std::string_view name;
};

// Built-in types by OID, so the common ones need no catalogue read. Any other type's name is
// read from the catalogue.
constexpr Builtin builtins[] = {
    {16, "BOOL"},          {17, "BYTEA"},         {18, "\"CHAR\""},       {19, "NAME"},
    {20, "INT8"},          {21, "INT2"},          {23, "INT4"},           {25, "TEXT"},
    {26, "OID"},           {114, "JSON"},         {142, "XML"},           {199, "JSON[]"},
    {650, "CIDR"},         {700, "FLOAT4"},       {701, "FLOAT8"},        {705, "UNKNOWN"},
    {790, "MONEY"},        {829, "MACADDR"},      {869, "INET"},          {1000, "BOOL[]"},
    {1001, "BYTEA[]"},     {1003, "NAME[]"},      {1005, "INT2[]"},       {1007, "INT4[]"},
    {1009, "TEXT[]"},      {1014, "BPCHAR[]"},    {1015, "VARCHAR[]"},    {1016, "INT8[]"},
    {1021, "FLOAT4[]"},    {1022, "FLOAT8[]"},    {1042, "BPCHAR"},       {1043, "VARCHAR"},
    {1082, "DATE"},        {1083, "TIME"},        {1114, "TIMESTAMP"},    {1115, "TIMESTAMP[]"},
    {1182, "DATE[]"},      {1183, "TIME[]"},      {1184, "TIMESTAMPTZ"},  {1185, "TIMESTAMPTZ[]"},
    {1186, "INTERVAL"},    {1187, "INTERVAL[]"},  {1231, "NUMERIC[]"},    {1266, "TIMETZ"},
    {1560, "BIT"},         {1562, "VARBIT"},      {1700, "NUMERIC"},      {2249, "RECORD"},
    {2278, "VOID"},        {2950, "UUID"},        {2951, "UUID[]"},       {3802, "JSONB"},
    {3807, "JSONB[]"},     {3904, "INT4RANGE"},   {3906, "NUMRANGE"},     {3908, "TSRANGE"},
    {3910, "TSTZRANGE"},   {3912, "DATERANGE"},   {3926, "INT8RANGE"},
};

ApiError wrong_value() {
  return ApiError::invalid(
      "A SQL parameter has the wrong JSON type or range. Cast unsupported SQL parameter types "
      "through text.");
}

template <class Int>
std::optional<std::string> integer_text(const json::Value& value) {
  // A number written with a fraction or an exponent is a float to the reader, 1.0 included.
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return std::to_string(u);
  }
  const auto i = value.get<std::int64_t>();
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
    return std::nullopt;
  return std::to_string(i);
}

// The value's text in its type's input format, or nothing when the type's row refuses it.
std::optional<std::string> scalar_text(Kind kind, const json::Value& value) {
  switch (kind) {
    case Kind::boolean:
      if (!value.is_boolean()) return std::nullopt;
      return std::string(value.get<bool>() ? "t" : "f");
    case Kind::int2: return integer_text<std::int16_t>(value);
    case Kind::int4: return integer_text<std::int32_t>(value);
    case Kind::int8: return integer_text<std::int64_t>(value);
    case Kind::float4: {
      if (!value.is_number()) return std::nullopt;
      const auto rounded = static_cast<float>(value.get<double>());
      if (!std::isfinite(rounded)) return std::nullopt;
      return fmt::format("{}", rounded);
    }
    case Kind::float8: {
      if (!value.is_number()) return std::nullopt;
      const double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return fmt::format("{}", d);
    }
    case Kind::text: {
      if (!value.is_string()) return std::nullopt;
      const auto& text = value.get_ref<const std::string&>();
      // The text format ends a value at NUL; the value would arrive cut short.
      if (text.find('\0') != std::string::npos) return std::nullopt;
      return text;
    }
    case Kind::uuid: {
      if (!value.is_string()) return std::nullopt;
      auto id = model::Uuid::parse(value.get_ref<const std::string&>());
      if (!id) return std::nullopt;
      return id->str();
    }
    case Kind::json:
    case Kind::jsonb: return json::write(value);
  }
  return std::nullopt;
}

// One element of an array literal, always quoted, so no text can be read as NULL, a nested
// array or a second element.
void append_element(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

std::optional<std::string> array_text(Kind kind, const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::string out = "{";
  bool first = true;
  for (const auto& element : value) {
    if (!first) out.push_back(',');
    first = false;
    if (element.is_null()) {
      out += "NULL";
      continue;
    }
    auto text = scalar_text(kind, element);
    if (!text) return std::nullopt;
    append_element(out, *text);
  }
  out.push_back('}');
  return out;
}

ApiError unsupported_type(std::string_view type_name, std::size_t placeholder) {
  const bool array = type_name.size() >= 2 && type_name.ends_with("[]");
  std::string_view base = type_name;
  while (base.ends_with("[]")) base.remove_suffix(2);
  std::string lower(base);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string cast = array ? fmt::format("${}::text[]::{}[]", placeholder, lower)
                                 : fmt::format("${}::text::{}", placeholder, lower);
  const std::string hint =
      array ? fmt::format("send the values as a JSON array of strings and convert them inside "
                          "the statement, as {}",
                          cast)
            : fmt::format("send it as text and convert it inside the statement, as {}", cast);
  return ApiError(422, "DB_PARAMETER_TYPE_UNSUPPORTED",
                  fmt::format("${} has PostgreSQL type {}, and this API binds a fixed set of "
                              "types: {}.",
                              placeholder, type_name, hint))
      .details({{"cast_through", cast},
                {"parameter", placeholder},
                {"sql_type", std::string(type_name)}});
}

}  // namespace

std::optional<std::string> builtin_type_name(unsigned oid) {
  for (const auto& b : builtins)
    if (b.oid == oid) return std::string(b.name);
  return std::nullopt;
}

Result<void> bind_value(db::Params& args, const json::Value& value, std::string_view type_name,
                        std::size_t placeholder) {
  const Binding* row = nullptr;
  for (const auto& b : bindings)
    if (b.name.size() == type_name.size() && b.name == type_name) row = &b;
  if (!row) return std::unexpected(unsupported_type(type_name, placeholder));

  // json and jsonb take JSON null as the JSON value null; everything else binds SQL NULL.
  if (value.is_null() && (row->array || (row->kind != Kind::json && row->kind != Kind::jsonb))) {
    args.push_back(db::Param::raw(0, std::nullopt, db::Format::text));
    return ok();
  }
  auto text = row->array ? array_text(row->kind, value) : scalar_text(row->kind, value);
  if (!text) return std::unexpected(wrong_value());
  args.push_back(db::Param::raw(0, std::move(*text), db::Format::text));
  return ok();
}

}  // namespace brevant_vops::store
