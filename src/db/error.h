#pragma once
// Failures of the database layer as values. A `db::Error` keeps what callers branch on (the
// SQLSTATE, the constraint) and converts to the shared `ApiError` mapping in one step, so
// `BV_CO_TRY` works unchanged in a function that returns `Result<T>`.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/api_error.h"

namespace brevant_vops::db {

struct Error : DatabaseFailure {
  // The constraint a server error names (PG_DIAG_CONSTRAINT_NAME), or empty.
  std::string constraint;
  // Underlying failures, outermost first, for the process entry's "Caused by:" report.
  std::vector<std::string> causes;

  // A failure of the client itself (connection, time-out, decoding): no SQLSTATE.
  static Error client(std::string message);
  static Error server(std::string sqlstate, std::string message, std::string constraint = {});

  bool is(std::string_view code) const { return sqlstate == code; }
  bool unique_violation() const { return is("23505"); }
  // The SQLSTATE for a log field: the code, or "none" when the failure has none.
  std::string_view sqlstate_or_none() const;

  // The shared mapping: 409 ALREADY_EXISTS for a unique violation, else 500 INTERNAL_ERROR,
  // logged once without row data.
  ApiError api() const;
  bool operator==(const Error& other) const {
    return sqlstate == other.sqlstate && message == other.message &&
           constraint == other.constraint && causes == other.causes;
  }
  operator ApiError() const { return api(); }  // NOLINT: lets BV_CO_TRY cross into Result<T>
};

template <class T>
using DbResult = std::expected<T, Error>;

// The client's own failure texts; callers and tests compare against these.
inline constexpr std::string_view pool_timed_out =
    "pool timed out while waiting for an open connection";
inline constexpr std::string_view deadline_reached =
    "the statement was cancelled because its deadline was reached";
inline constexpr std::string_view statement_cancelled = "the statement was cancelled";

}  // namespace brevant_vops::db
