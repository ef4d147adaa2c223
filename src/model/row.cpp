#include "model/row.h"

namespace brevant_vops::model {

Decoded<AuthorKind> author_kind_from_column(std::string_view stored) {
  if (auto kind = author_kind_from_text(stored)) return *kind;
  // The stored text stays inside the failure, which is never logged or shown.
  return std::unexpected(
      DatabaseFailure{"", fmt::format("invalid value \"{}\" for enum AuthorKind", stored)});
}

}  // namespace brevant_vops::model
