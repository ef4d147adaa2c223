/*
 * Reads an inbox_blobs row into a Blob by column name, builds an attachment's storage key from its
 * delivery and attachment ids, and adds sizes without wrapping.
 */
#include "triggers/inbox/blob.h"

#include <limits>

namespace brevant_vops::triggers::inbox {

namespace {

template <class T>
Result<T> column(const db::Row& row, std::string_view name) {
  auto value = row.try_get<T>(name);
  // A column that is missing or of another type becomes the ApiError of its database failure.
  if (!value) return std::unexpected(ApiError::from(static_cast<DatabaseFailure>(std::move(value).error())));
  return std::move(*value);
}

}  // namespace

Result<Blob> Blob::from_row(const db::Row& row) {
  Blob blob;
  BV_TRY(blob.key, column<std::string>(row, "key"));
  BV_TRY(blob.size_bytes, column<std::int64_t>(row, "size_bytes"));
  BV_TRY(blob.content_type, column<std::string>(row, "content_type"));
  BV_TRY(blob.digest, column<db::Bytes>(row, "digest"));
  BV_TRY(blob.ready, column<bool>(row, "ready"));
  return blob;
}

std::string attachment_key(const model::Uuid& delivery_id, const model::Uuid& attachment_id) {
  return "inbox/" + delivery_id.str() + "/" + attachment_id.str();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only a same-signed b can overflow, so the sign of b picks the bound. For example, max plus 1
  // gives max, and min plus -1 gives min.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace brevant_vops::triggers::inbox
