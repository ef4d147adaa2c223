#include "model/row.h"

namespace brevant_vops::model {

DatabaseFailure unknown_author_kind(std::string_view stored) {
  // The stored text stays inside the failure, which is never logged or shown.
  return DatabaseFailure{"", fmt::format("invalid value \"{}\" for enum AuthorKind", stored)};
}

}  // namespace brevant_vops::model
