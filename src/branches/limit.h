#pragma once
// How many branches a vop may have, `main` included: `VOPS_LIMIT_BRANCHES_PER_VOP`, read anew at
// every branch creation so that an operator can change it without a restart.
#include <cstdint>
#include <optional>
#include <string_view>

#include "error/result.h"

namespace brevant_vops::branches {

inline constexpr std::int64_t default_branch_limit = 100;

// The limit a value of the variable sets: absent (unset, or not valid UTF-8) is 100; otherwise
// an optional sign and decimal digits only, no spaces, at least 1. Anything else is 503
// BRANCH_LIMIT_NOT_CONFIGURED.
Result<std::int64_t> branch_limit(std::optional<std::string_view> value);

// The same for the variable as the environment holds it now.
Result<std::int64_t> branch_limit_now();

}  // namespace brevant_vops::branches
