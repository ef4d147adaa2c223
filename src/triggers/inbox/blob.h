#pragma once
// One upload of an inbox attachment, as read back from `inbox_blobs`.
#include <cstdint>
#include <string>

#include "db/row.h"
#include "error/result.h"

namespace brevant_vops::triggers::inbox {

// "SELECT key,size_bytes,content_type,digest,ready FROM inbox_blobs …" reads these.
struct Blob {
  std::string key;
  std::int64_t size_bytes = 0;
  std::string content_type;
  // SHA-256 of the uploaded bytes.
  db::Bytes digest;
  // The object is stored.
  bool ready = false;

  // By column name; a missing column or another type is the database error.
  static Result<Blob> from_row(const db::Row& row);
};

// "inbox/{delivery}/{attachment}", both ids lower-case hyphenated.
std::string attachment_key(const model::Uuid& delivery_id, const model::Uuid& attachment_id);

// A sum of sizes that stops at the bounds of a signed 64-bit integer instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace brevant_vops::triggers::inbox
