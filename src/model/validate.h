#pragma once
// Checks that writing operations apply before they touch the database. Pure functions; each
// refusal is an ApiError.
#include <string>
#include <string_view>

#include "error/result.h"

namespace brevant_vops::model {

// The trimmed reason, which is what the caller stores; 422 DISABLE_REASON_REQUIRED when
// nothing is left, 422 DISABLE_REASON_INVALID over 500 characters or with a control character.
Result<std::string> validate_disable_reason(std::string_view reason);

// A DNS label: 1 to 63 bytes of a–z, 0–9 and '-', a letter or digit at both ends. Callers
// choose their own refusal.
bool valid_label(std::string_view label);

// 1 to 512 bytes, relative, no backslash, no control character, and no empty, "." or ".."
// segment; 400 INVALID_REQUEST otherwise.
Result<void> validate_path(std::string_view path);

}  // namespace brevant_vops::model
