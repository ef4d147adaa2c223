#pragma once
// The libpq result behind `Rows` and `Row`; only the database layer's own sources see it.
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

namespace brevant_vops::db {

struct ResultData {
  PGresult* result;

  explicit ResultData(PGresult* r) : result(r) {}
  ~ResultData() { PQclear(result); }
  ResultData(const ResultData&) = delete;
  ResultData& operator=(const ResultData&) = delete;

  // The first column of that name. Column names are read from the result once, when the
  // first lookup by name needs them, not once per lookup; results read only by position
  // (and statements without rows) never pay for it. Safe from several threads at once.
  std::optional<std::size_t> column(std::string_view name) const {
    std::call_once(names_read_, [this] {
      int n = PQnfields(result);
      names_.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) names_.emplace_back(PQfname(result, i));
    });
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return i;
    return std::nullopt;
  }

 private:
  mutable std::once_flag names_read_;
  mutable std::vector<std::string_view> names_;  // into `result`, which outlives them
};

inline std::shared_ptr<const ResultData> adopt(PGresult* result) {
  return std::make_shared<const ResultData>(result);
}

}  // namespace brevant_vops::db
