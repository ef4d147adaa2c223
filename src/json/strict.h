#pragma once
// The one strict JSON reader of the service. nlohmann's own parser keeps the last of two
// members with one name; every body and every strictly read reply must refuse that instead.
//
//   parse_strict(bytes)   well-formed UTF-8 JSON, one value, only JSON whitespace around it,
//                         no member named twice in any object, no byte-order mark.
//   write(value)          compact text; non-ASCII written as UTF-8, never as escapes; invalid
//                         UTF-8 in a string is replaced rather than thrown.
//
// Readers of typed records build on the parsed value with the helpers of json/record.h.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brevant_vops::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The reader's own description of what it refused. Callers never show it to a client.
struct ReadError {
  std::string what;
};

template <class T>
using Read = std::expected<T, ReadError>;

Read<Value> parse_strict(std::string_view bytes);

// Lenient reading for replies of peers that are read leniently: duplicates keep the last one.
Read<Value> parse_lenient(std::string_view bytes);

std::string write(const Value& value);
std::string write(const Ordered& value);

// A signed 64-bit integer written without fraction or exponent, or nothing.
std::optional<std::int64_t> as_int64(const Value& value);

}  // namespace brevant_vops::json
