/*
 * Turns the text of `VOPS_LIMIT_BRANCHES_PER_VOP` into a branch limit, or into a 503 when the text
 * is no positive integer.
 */
#include "branches/limit.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "model/text.h"

namespace brevant_vops::branches {

Result<std::int64_t> branch_limit(std::optional<std::string_view> value) {
  if (!value) return default_branch_limit;
  std::string_view text = *value;
  // from_chars takes a minus sign but neither a plus sign nor white space.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t limit = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (error != std::errc() || end != text.data() + text.size() || limit < 1)
    return std::unexpected(ApiError(503, "BRANCH_LIMIT_NOT_CONFIGURED",
                                    "VOPS_LIMIT_BRANCHES_PER_VOP must be a positive integer."));
  return limit;
}

Result<std::int64_t> branch_limit_now() {
  const char* raw = std::getenv("VOPS_LIMIT_BRANCHES_PER_VOP");
  // A value that is not valid UTF-8 counts as unset, so it gives the default of 100 rather than an
  // error.
  if (!raw || !model::text::valid_utf8(raw)) return branch_limit(std::nullopt);
  return branch_limit(std::string_view(raw));
}

}  // namespace brevant_vops::branches
