#pragma once
// The one error value that travels back to the process entry, reported there as
// "Error: <text>" with its causes, and exit status 1.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "db/error.h"
#include "error/api_error.h"

namespace brevant_vops::cli {

struct Failure {
  std::string text;
  // Underlying causes, outermost first (a database client's chain, say).
  std::vector<std::string> causes;

  static Failure message(std::string text) { return Failure{std::move(text), {}}; }
  // An ApiError reports as its message and its code in parentheses.
  static Failure from(const ApiError& error) { return Failure{error.display(), {}}; }
  // The database client's and the migration runner's own text and causes.
  static Failure from(const db::Error& error) { return Failure{error.message, error.causes}; }

  // The report written to standard error, without the leading "Error: " and newline.
  std::string report() const {
    std::string out = text;
    if (!causes.empty()) {
      out += "\n\nCaused by:";
      for (const auto& cause : causes) out += "\n    " + cause;
    }
    return out;
  }
};

using Outcome = std::expected<void, Failure>;

}  // namespace brevant_vops::cli
