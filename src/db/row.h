#pragma once
// Result rows read by column name into typed values. Statements with parameters return
// binary values and the simple protocol returns text; both decode to the same C++ values, and
// neither depends on the session's DateStyle or TimeZone.
//
//   std::string, std::int16_t, std::int32_t, std::int64_t, bool, double, model::Uuid,
//   model::Time (timestamptz), db::Date (date), nlohmann::json (json, jsonb), db::Bytes (bytea),
//   and std::optional of each (NULL as nothing).
//
// `row.get<T>("col")` returns the value and remembers the first failure (a NULL into a
// non-optional, a type that does not fit, an unknown column); `row.read(f)` and `rows.map(f)`
// run a reader and turn a remembered failure into the result's error. `try_get` reports each
// failure on its own. Failure texts name the column and types, never a value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/error.h"
#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::db {

// PostgreSQL's binary timestamps and dates count from here.
inline constexpr std::chrono::sys_days pg_epoch{std::chrono::year{2000} / 1 / 1};

enum class Format : int { text = 0, binary = 1 };

using Bytes = std::vector<std::uint8_t>;
using Date = std::chrono::sys_days;

// Type OIDs of the built-in types the service binds and reads.
namespace oid {
inline constexpr unsigned boolean = 16, bytea = 17, name = 19, int8 = 20, int2 = 21, int4 = 23,
                          text = 25, json = 114, float4 = 700, float8 = 701, unknown = 705,
                          bpchar = 1042, varchar = 1043, date = 1082, timestamp = 1114,
                          timestamptz = 1184, numeric = 1700, uuid = 2950, jsonb = 3802;
}

struct ResultData;

// One value as it came from the server.
struct Field {
  std::string_view column;
  unsigned type = 0;
  Format format = Format::text;
  bool null = true;
  std::string_view bytes;
};

DbResult<void> decode(const Field& f, std::string& out);
DbResult<void> decode(const Field& f, std::int16_t& out);
DbResult<void> decode(const Field& f, std::int32_t& out);
DbResult<void> decode(const Field& f, std::int64_t& out);
DbResult<void> decode(const Field& f, bool& out);
DbResult<void> decode(const Field& f, double& out);
DbResult<void> decode(const Field& f, model::Uuid& out);
DbResult<void> decode(const Field& f, model::Time& out);
DbResult<void> decode(const Field& f, Date& out);
DbResult<void> decode(const Field& f, nlohmann::json& out);
DbResult<void> decode(const Field& f, Bytes& out);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Row {
 public:
  Row(std::shared_ptr<const ResultData> data, std::size_t index)
      : data_(std::move(data)), index_(index) {}

  template <class T>
  DbResult<T> try_get(std::size_t column) const {
    auto f = field(column);
    if (!f) return std::unexpected(std::move(f).error());
    if constexpr (detail::is_optional<T>::value) {
      if (f->null) return T{};
      typename T::value_type value{};
      if (auto r = decode(*f, value); !r) return std::unexpected(std::move(r).error());
      return T{std::move(value)};
    } else {
      if (f->null) return std::unexpected(null_failure(*f));
      T value{};
      if (auto r = decode(*f, value); !r) return std::unexpected(std::move(r).error());
      return value;
    }
  }

  template <class T>
  DbResult<T> try_get(std::string_view column) const {
    auto index = find(column);
    if (!index) return std::unexpected(missing_column(column));
    return try_get<T>(*index);
  }

  // The value, or T{} with the failure remembered for `status`.
  template <class T, class Column>
  T get(Column column) const {
    auto r = try_get<T>(column);
    if (r) return std::move(*r);
    if (!failure_) failure_ = std::move(r).error();
    return T{};
  }

  // The first failure of `get`, if any.
  DbResult<void> status() const;

  // Runs `reader(row)` and returns its value, or the first failure of a `get` inside it.
  template <class F>
  auto read(F&& reader) const -> DbResult<std::invoke_result_t<F, const Row&>> {
    failure_.reset();
    auto value = reader(*this);
    if (auto s = status(); !s) return std::unexpected(std::move(s).error());
    return value;
  }

  std::optional<std::size_t> find(std::string_view column) const;
  std::size_t columns() const;
  bool is_null(std::size_t column) const;
  DbResult<Field> field(std::size_t column) const;

 private:
  static Error null_failure(const Field& f);
  static Error missing_column(std::string_view column);

  std::shared_ptr<const ResultData> data_;
  std::size_t index_;
  mutable std::optional<Error> failure_;
};

// The result of one statement (for the simple protocol, of its last statement).
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const ResultData> data) : data_(std::move(data)) {}

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t index) const { return Row(data_, index); }

  // Rows affected by INSERT/UPDATE/DELETE/…, or returned by SELECT.
  std::uint64_t affected() const;
  // The command tag ("INSERT 0 1", "COMMIT", …).
  std::string_view command() const;

  std::size_t columns() const;
  std::string_view column_name(std::size_t column) const;
  unsigned column_type(std::size_t column) const;
  Format column_format(std::size_t column) const;

  template <class F>
  auto map(F&& reader) const -> DbResult<std::vector<std::invoke_result_t<F, const Row&>>> {
    std::vector<std::invoke_result_t<F, const Row&>> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
      auto value = (*this)[i].read(reader);
      if (!value) return std::unexpected(std::move(value).error());
      out.push_back(std::move(*value));
    }
    return out;
  }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const Rows* rows_;
    std::size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<const ResultData> data_;
};

}  // namespace brevant_vops::db
