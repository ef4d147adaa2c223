#pragma once
// The libpq result behind `Rows` and `Row`; only the database layer's own sources see it.
#include <memory>

#include <libpq-fe.h>

namespace brevant_vops::db {

struct ResultData {
  PGresult* result;

  explicit ResultData(PGresult* r) : result(r) {}
  ~ResultData() { PQclear(result); }
  ResultData(const ResultData&) = delete;
  ResultData& operator=(const ResultData&) = delete;
};

inline std::shared_ptr<const ResultData> adopt(PGresult* result) {
  return std::make_shared<const ResultData>(result);
}

}  // namespace brevant_vops::db
