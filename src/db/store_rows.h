#pragma once
// Records of src/model read from result rows: the model reads through any RowLike, and this
// adapter gives it the database client's rows. A column that does not decode (a NULL where a
// value is required, a type that does not fit, a missing column) is a failure of the client,
// which the shared mapping turns into 500 INTERNAL_ERROR without row data.
#include <string_view>
#include <utility>
#include <vector>

#include "db/row.h"
#include "error/result.h"
#include "model/row.h"

namespace brevant_vops::db {

// The organisation's recorded slug: read by creation (to refuse a changed route) and by the reads.
inline constexpr std::string_view SELECT_ORG_SLUG = "SELECT slug FROM orgs WHERE id=$1";

class RecordRow {
 public:
  explicit RecordRow(const Row& row) : row_(row) {}

  model::Decoded<bool> is_null(std::string_view column) const {
    auto index = row_.find(column);
    if (!index) return std::unexpected(DatabaseFailure{{}, "missing column"});
    return row_.is_null(*index);
  }

  template <class T>
  model::Decoded<T> get(std::string_view column) const {
    auto value = row_.try_get<T>(column);
    if (!value) return std::unexpected(static_cast<DatabaseFailure>(std::move(value).error()));
    return std::move(*value);
  }

 private:
  const Row& row_;
};

template <class T>
Result<T> record(const Row& row) {
  auto decoded = T::from_row(RecordRow(row));
  if (!decoded) return std::unexpected(ApiError::from(std::move(decoded).error()));
  return std::move(*decoded);
}

template <class T>
Result<std::vector<T>> records(const Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto one = record<T>(row);
    if (!one) return std::unexpected(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace brevant_vops::db
