/*
 * Builds the record reader's errors; within prefixes a nested member's location to the inner
 * message.
 */
#include "json/record.h"

namespace brevant_vops::json::detail {

std::unexpected<ReadError> fail(std::string what) { return std::unexpected(ReadError{std::move(what)}); }

ReadError within(std::string_view where, ReadError inner) {
  return ReadError{std::string(where) + ": " + inner.what};
}

}  // namespace brevant_vops::json::detail
