#pragma once
// The small checks a colleague request meets before it touches the database, and the one-line
// description of a change that the approver reads. Pure functions: each returns its value or
// the ApiError its route returns unchanged.
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "error/result.h"
#include "model/files.h"
#include "model/uuid.h"
#include "net/request.h"

namespace brevant_vops::colleague {

// The proposal id the colleague sends once per change and again on every retry: exactly one
// `x-brevant-operation-id` header holding a non-nil UUID in any of its four text forms.
Result<model::Uuid> operation(const net::Headers& headers);

// A UUID path segment; the nil UUID is refused too. 400 "Supply a nonempty UUID.".
Result<model::Uuid> id(std::string_view segment);

// 403 OBSERVE_CANNOT_SAVE / OBSERVE_CANNOT_CREATE for an observe colleague; draft and act pass.
Result<void> save_allowed(const auth::Colleague& colleague);
Result<void> create_allowed(const auth::Colleague& colleague);

// 409 OPERATION_ID_REUSED: the same words for saves, restores and creations.
ApiError reused();

// `prefix`, then "; kind path" for the first four entries (a path of 46 characters or more cut
// to 45 and "…"), then "; N more (read the proposal diff)" for the rest.
std::string summarize(const std::vector<model::FileDiff>& diff, std::string_view prefix);

}  // namespace brevant_vops::colleague
