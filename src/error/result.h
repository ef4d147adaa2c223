#pragma once
// Failures are values: every fallible operation returns Result<T>. The TRY macros propagate an
// error to the caller in ordinary functions and in coroutines alike.
#include <expected>
#include <utility>

#include "error/api_error.h"

namespace brevant_vops {

template <class T>
using Result = std::expected<T, ApiError>;

// The value of a successful Result<void>.
inline constexpr Result<void> ok() { return {}; }

}  // namespace brevant_vops

#define BV_CONCAT_INNER(a, b) a##b
#define BV_CONCAT(a, b) BV_CONCAT_INNER(a, b)

// BV_TRY(auto x, expr);  — binds the value of expr to x, or returns its error.
#define BV_TRY(decl, ...)                                             \
  auto BV_CONCAT(bv_try_, __LINE__) = (__VA_ARGS__);                  \
  if (!BV_CONCAT(bv_try_, __LINE__))                                  \
    return std::unexpected(std::move(BV_CONCAT(bv_try_, __LINE__)).error()); \
  decl = std::move(*BV_CONCAT(bv_try_, __LINE__))

// BV_TRY_VOID(expr);  — for Result<void>.
#define BV_TRY_VOID(...)                                              \
  do {                                                                \
    auto bv_try_void_ = (__VA_ARGS__);                                \
    if (!bv_try_void_) return std::unexpected(std::move(bv_try_void_).error()); \
  } while (0)

// Coroutine forms: BV_CO_TRY(auto x, co_await op());  BV_CO_TRY_VOID(co_await op());
#define BV_CO_TRY(decl, ...)                                          \
  auto BV_CONCAT(bv_try_, __LINE__) = (__VA_ARGS__);                  \
  if (!BV_CONCAT(bv_try_, __LINE__))                                  \
    co_return std::unexpected(std::move(BV_CONCAT(bv_try_, __LINE__)).error()); \
  decl = std::move(*BV_CONCAT(bv_try_, __LINE__))

#define BV_CO_TRY_VOID(...)                                           \
  do {                                                                \
    auto bv_try_void_ = (__VA_ARGS__);                                \
    if (!bv_try_void_) co_return std::unexpected(std::move(bv_try_void_).error()); \
  } while (0)
