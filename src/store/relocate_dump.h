#pragma once
// Rewrites a plain SQL dump of one vop's schema so that it recreates the objects in another
// vop's schema. The dump's text outside identifiers, literals and function bodies is the dump
// tool's own, but those hold text written by the source vop's owner; the rewritten script runs
// with the target's login, so a rewrite that could move the end of a quoted text, identifier,
// comment or dollar quote is refused rather than guessed at.
#include <cstddef>
#include <string>
#include <string_view>

#include "error/result.h"

namespace brevant_vops::store {

// The largest dump output the schema copy accepts; the reader takes one byte more to notice.
inline constexpr std::size_t max_dump_bytes = 8 * 1024 * 1024;

// 503 SCHEMA_COPY_UNSUPPORTED: every refusal of `relocate_dump`.
ApiError schema_copy_unsupported();

// `dump` with every reference to `source_schema` naming `target_schema`, the comments, the
// client command lines and the statement that creates the source schema dropped. Both names
// must be plain lower-case identifiers (as every vop schema name is). `function_body` is true
// only for the nested pass over the body of a function or procedure.
Result<std::string> relocate_dump(std::string_view dump, std::string_view source_schema,
                                  std::string_view target_schema, bool function_body);

}  // namespace brevant_vops::store
