#pragma once
// The one reader of strict records: every request body of the service is read with it.
//
// A record lists its members once, in declared order, in a static constexpr function:
//
//   struct MintToken {
//     std::string name;
//     static constexpr auto json_fields() {
//       return json::fields(json::required("name", &MintToken::name));
//     }
//   };
//
//   json::parse_whole<MintToken>(bytes)   strict parse of the whole body, then the record
//   json::read<MintToken>(std::move(v))   the record from a value parsed earlier
//
// The rules, the same for every record and every nested record:
// - The value is an object (the normal form) or an array (the positional form: member values
//   in declared order). Null, booleans, numbers and strings are refused.
// - Object form: a member the record does not list is refused, never ignored; every required
//   member must be there. Names match byte for byte, case-sensitively.
// - A member named twice is refused by parse_strict; a json::Value holds each name once (the
//   last occurrence sent), so read() on a value parsed leniently sees only that one.
// - Optional members (json::optional, json::trailing): absent and null both leave the field as
//   default-constructed, so use std::optional<F> for "none", or a plain field with a default
//   (e.g. `bool include_rows = false;`).
// - Positional form: every member needs its element, except that an array may stop before a
//   member declared json::trailing when every member after it is trailing too. An optional
//   member's element may be null. More elements than members are refused.
// - Member types are read by FieldReader<F>:
//     std::string      a JSON string
//     model::Uuid      a string in one of the four UUID text forms (model::Uuid::parse)
//     bool             only the literals true and false
//     std::int64_t     an integer written without fraction or exponent, in range
//     json::Value      any value, kept as it is
//     std::optional<F> null, or what F reads
//     std::vector<F>   an array whose elements each read as F
//     a record         an object or array read by these same rules
//   Specialize json::FieldReader<F> (a static `Read<F> read(Value&&)`) for a further type.
// The reader only checks JSON types: values are validated by whoever receives the record.
// Errors carry a description of the member that failed for debugging; callers never show it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/strict.h"
#include "model/uuid.h"

namespace brevant_vops::json {

enum class Presence { required, optional, trailing };

template <class T, class F>
struct Field {
  std::string_view name;
  F T::*member;
  Presence presence;
};

template <class T, class F>
constexpr Field<T, F> required(std::string_view name, F T::*member) {
  return {name, member, Presence::required};
}

// Absent or null leaves the field as it was default-constructed. In the positional form the
// element must still be present (it may be null).
template <class T, class F>
constexpr Field<T, F> optional(std::string_view name, F T::*member) {
  return {name, member, Presence::optional};
}

// Like optional; in the positional form the array may also end before it.
template <class T, class F>
constexpr Field<T, F> trailing(std::string_view name, F T::*member) {
  return {name, member, Presence::trailing};
}

template <class... Fs>
constexpr std::tuple<Fs...> fields(Fs... fs) {
  return {fs...};
}

template <class T>
concept Record = requires { T::json_fields(); };

template <class F>
struct FieldReader;

template <Record T>
Read<T> read(Value value);

template <Record T>
Read<T> parse_whole(std::string_view bytes);

namespace detail {

std::unexpected<ReadError> fail(std::string what);
// The error of a nested member, prefixed with where it sits ("files: [1]: path: …").
ReadError within(std::string_view where, ReadError inner);

template <class Tuple, class Fn, std::size_t... I>
constexpr void each(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}

template <class Tuple, class Fn>
constexpr void each(const Tuple& t, Fn&& fn) {
  each(t, std::forward<Fn>(fn), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Unique names, and nothing but trailing members after the first trailing one.
template <class Tuple>
consteval bool well_formed(const Tuple& fs) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  std::array<std::string_view, n> names{};
  std::array<Presence, n> presence{};
  each(fs, [&](auto i, const auto& f) {
    names[i] = f.name;
    presence[i] = f.presence;
  });
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j)
      if (names[i] == names[j]) return false;
    if (i > 0 && presence[i - 1] == Presence::trailing && presence[i] != Presence::trailing)
      return false;
  }
  return true;
}

template <class T, class F>
std::optional<ReadError> assign(T& out, const Field<T, F>& field, Value&& value) {
  if (value.is_null() && field.presence != Presence::required) return std::nullopt;
  auto read = FieldReader<F>::read(std::move(value));
  if (!read) return within(field.name, std::move(read).error());
  out.*field.member = std::move(*read);
  return std::nullopt;
}

template <class T>
Read<T> read_object(Value& value) {
  static constexpr auto fs = T::json_fields();
  static_assert(well_formed(fs), "json_fields: names must be unique and trailing members last");
  constexpr std::size_t n = std::tuple_size_v<decltype(fs)>;
  std::array<bool, n> given{};
  T out{};
  for (auto& [key, member] : value.get_ref<Value::object_t&>()) {
    bool known = false;
    std::optional<ReadError> error;
    each(fs, [&](auto i, const auto& f) {
      if (known || f.name != key) return;
      known = true;
      given[i] = true;
      error = assign(out, f, std::move(member));
    });
    if (!known) return fail("unknown member \"" + key + "\"");
    if (error) return std::unexpected(std::move(*error));
  }
  std::optional<ReadError> missing;
  each(fs, [&](auto i, const auto& f) {
    if (!missing && !given[i] && f.presence == Presence::required)
      missing = ReadError{"missing member \"" + std::string(f.name) + "\""};
  });
  if (missing) return std::unexpected(std::move(*missing));
  return out;
}

template <class T>
Read<T> read_array(Value& value) {
  static constexpr auto fs = T::json_fields();
  static_assert(well_formed(fs), "json_fields: names must be unique and trailing members last");
  constexpr std::size_t n = std::tuple_size_v<decltype(fs)>;
  auto& elements = value.get_ref<Value::array_t&>();
  if (elements.size() > n) {
    return fail("an array of " + std::to_string(elements.size()) + " elements for a record of " +
                std::to_string(n) + " members");
  }
  T out{};
  std::optional<ReadError> error;
  each(fs, [&](auto i, const auto& f) {
    if (error) return;
    if (i < elements.size()) {
      error = assign(out, f, std::move(elements[i]));
    } else if (f.presence != Presence::trailing) {
      error = ReadError{"missing element for \"" + std::string(f.name) + "\""};
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace detail

template <>
struct FieldReader<std::string> {
  static Read<std::string> read(Value&& v) {
    if (!v.is_string()) return detail::fail("expected a string");
    return std::move(v.get_ref<std::string&>());
  }
};

template <>
struct FieldReader<bool> {
  static Read<bool> read(Value&& v) {
    if (!v.is_boolean()) return detail::fail("expected true or false");
    return v.get<bool>();
  }
};

template <>
struct FieldReader<std::int64_t> {
  static Read<std::int64_t> read(Value&& v) {
    auto n = as_int64(v);
    if (!n) return detail::fail("expected a signed 64-bit integer");
    return *n;
  }
};

template <>
struct FieldReader<model::Uuid> {
  static Read<model::Uuid> read(Value&& v) {
    if (!v.is_string()) return detail::fail("expected a UUID string");
    auto id = model::Uuid::parse(v.get_ref<const std::string&>());
    if (!id) return detail::fail("expected a UUID string");
    return *id;
  }
};

template <>
struct FieldReader<Value> {
  static Read<Value> read(Value&& v) { return std::move(v); }
};

template <class F>
struct FieldReader<std::optional<F>> {
  static Read<std::optional<F>> read(Value&& v) {
    if (v.is_null()) return std::optional<F>{};
    auto inner = FieldReader<F>::read(std::move(v));
    if (!inner) return std::unexpected(std::move(inner).error());
    return std::optional<F>{std::move(*inner)};
  }
};

template <class F>
struct FieldReader<std::vector<F>> {
  static Read<std::vector<F>> read(Value&& v) {
    if (!v.is_array()) return detail::fail("expected an array");
    auto& elements = v.get_ref<Value::array_t&>();
    std::vector<F> out;
    out.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      auto element = FieldReader<F>::read(std::move(elements[i]));
      if (!element) return std::unexpected(detail::within("[" + std::to_string(i) + "]", std::move(element).error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
};

template <Record R>
struct FieldReader<R> {
  static Read<R> read(Value&& v) { return json::read<R>(std::move(v)); }
};

template <Record T>
Read<T> read(Value value) {
  if (value.is_object()) return detail::read_object<T>(value);
  if (value.is_array()) return detail::read_array<T>(value);
  return detail::fail("expected an object or an array");
}

template <Record T>
Read<T> parse_whole(std::string_view bytes) {
  auto value = parse_strict(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  return read<T>(std::move(*value));
}

}  // namespace brevant_vops::json
