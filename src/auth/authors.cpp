/*
 * Builds the author records stamped on changes. A member's author takes its client from the first
 * request header and must pass Author::validate. A colleague's author is fixed to the comms client
 * and carries the token's label. colleague_label trims a claimed display name and validates it.
 */
#include "auth/auth.h"
#include "auth/colleague_bearer.h"
#include "auth/comms_token.h"
#include "model/text.h"

namespace brevant_vops::auth {

Result<model::Author> Member::author(const Request& request) const {
  const auto client = request.first("x-brevant-client");
  if (!client || !visible_ascii(*client)) {
    return std::unexpected(ApiError::invalid("Name your client with the X-Brevant-Client header."));
  }
  // The client is kept exactly as received; Author::validate decides what a client may be.
  model::Author author{.kind = model::AuthorKind::member,
                       .id = member_id,
                       .client = std::string(*client),
                       .label = std::nullopt};
  BV_TRY_VOID(author.validate());
  return author;
}

model::Author Colleague::author() const {
  return model::Author{.kind = model::AuthorKind::colleague,
                       .id = colleague_id,
                       .client = std::string(COLLEAGUE_CLIENT),
                       .label = colleague_label};
}

// Validation runs on the trimmed text, so a label made only of spaces is checked as an empty
// string.
Result<std::string> colleague_label(std::string_view claimed) {
  std::string trimmed(model::text::trim(claimed));
  BV_TRY_VOID(model::validate_author_label(trimmed));
  return trimmed;
}

}  // namespace brevant_vops::auth
