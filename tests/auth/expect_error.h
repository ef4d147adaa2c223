#pragma once
// Compares two errors field by field and shows both when they differ.
#include <gtest/gtest.h>

#include "error/api_error.h"

namespace brevant_vops::auth::testing {

inline ::testing::AssertionResult same_error(const ApiError& actual, const ApiError& expected) {
  if (actual.status == expected.status && actual.body.code == expected.body.code &&
      actual.body.message == expected.body.message && actual.body.details == expected.body.details &&
      actual.retry_after == expected.retry_after) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << actual.debug() << "\n  expected " << expected.debug();
}

}  // namespace brevant_vops::auth::testing
