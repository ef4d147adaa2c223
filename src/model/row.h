#pragma once
// Records and their columns. A record names its columns once, in declared order:
//
//   static constexpr auto columns() {
//     return model::columns(model::column("id", &TokenInfo::id), …,
//                           model::row_only("lease_id", &Trigger::lease_id));
//   }
//
// The column name is also the JSON key; row_only columns are read from rows but never written
// to JSON. `Record::from_row(row)` reads every listed column by name (column order in the query
// does not matter, extra columns are ignored) from any row type R that fits RowLike:
//
//   Decoded<bool> R::is_null(std::string_view column) const;      // missing column: failure
//   template <class T> Decoded<T> R::get(std::string_view column) const;
//     for T in std::string (text), Uuid (uuid), std::int64_t (bigint), bool (boolean),
//     Time (timestamptz, microseconds, UTC) and nlohmann::json (jsonb); NULL, a missing column
//     or another type is a failure.
//
// The row adapter lives with the database client (src/db); src/model stays free of libpq.
// A failure is a DatabaseFailure of the client (empty sqlstate): ApiError::from turns it into
// 500 INTERNAL_ERROR with its log event.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "error/api_error.h"
#include "model/author.h"
#include "model/files.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model {

template <class T>
using Decoded = std::expected<T, DatabaseFailure>;

template <class R>
concept RowLike = requires(const R& row, std::string_view column) {
  { row.is_null(column) } -> std::same_as<Decoded<bool>>;
  { row.template get<std::string>(column) } -> std::same_as<Decoded<std::string>>;
  { row.template get<Uuid>(column) } -> std::same_as<Decoded<Uuid>>;
  { row.template get<std::int64_t>(column) } -> std::same_as<Decoded<std::int64_t>>;
  { row.template get<bool>(column) } -> std::same_as<Decoded<bool>>;
  { row.template get<Time>(column) } -> std::same_as<Decoded<Time>>;
  { row.template get<nlohmann::json>(column) } -> std::same_as<Decoded<nlohmann::json>>;
};

template <class T, class F>
struct Column {
  std::string_view name;
  F T::*member;
  bool in_json;
};

template <class T, class F>
constexpr Column<T, F> column(std::string_view name, F T::*member) {
  return {name, member, true};
}

template <class T, class F>
constexpr Column<T, F> row_only(std::string_view name, F T::*member) {
  return {name, member, false};
}

template <class... Cs>
constexpr std::tuple<Cs...> columns(Cs... cs) {
  return {cs...};
}

// The stored word, or the failure "invalid value \"x\" for enum AuthorKind".
Decoded<AuthorKind> author_kind_from_column(std::string_view stored);

// How one field type is read from its column. Specialize for a further stored type.
template <class F>
struct ColumnReader {
  template <RowLike R>
  static Decoded<F> read(const R& row, std::string_view name) {
    return row.template get<F>(name);
  }
};

template <class F>
struct ColumnReader<std::optional<F>> {
  template <RowLike R>
  static Decoded<std::optional<F>> read(const R& row, std::string_view name) {
    auto null = row.is_null(name);
    if (!null) return std::unexpected(std::move(null).error());
    if (*null) return std::optional<F>{};
    auto value = ColumnReader<F>::read(row, name);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<F>{std::move(*value)};
  }
};

template <>
struct ColumnReader<AuthorKind> {
  template <RowLike R>
  static Decoded<AuthorKind> read(const R& row, std::string_view name) {
    auto text = row.template get<std::string>(name);
    if (!text) return std::unexpected(std::move(text).error());
    return author_kind_from_column(*text);
  }
};

template <>
struct ColumnReader<FileSet> {
  template <RowLike R>
  static Decoded<FileSet> read(const R& row, std::string_view name) {
    auto value = row.template get<nlohmann::json>(name);
    if (!value) return std::unexpected(std::move(value).error());
    return file_set_from_json(*value);
  }
};

// The record from one row: every column of T::columns(), the first failure wins.
template <class T, RowLike R>
Decoded<T> read_row(const R& row) {
  T out{};
  std::optional<DatabaseFailure> failure;
  std::apply(
      [&](const auto&... cs) {
        auto one = [&](const auto& c) {
          if (failure) return;
          using F = std::remove_cvref_t<decltype(out.*c.member)>;
          auto value = ColumnReader<F>::read(row, c.name);
          if (!value) {
            failure = std::move(value).error();
            return;
          }
          out.*c.member = std::move(*value);
        };
        (one(cs), ...);
      },
      T::columns());
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace brevant_vops::model
