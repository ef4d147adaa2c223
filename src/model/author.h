#pragma once
// Who makes a change. Every writing operation takes an Author and checks it with
// Author::validate before it opens a transaction; the schema repeats the same checks.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.h"
#include "json/record.h"
#include "model/uuid.h"

namespace brevant_vops::model {

// In this order: a person of the organisation, the automated agent, a connected service.
enum class AuthorKind { member, colleague, connection };

// "member", "colleague" or "connection": the form in SQL columns and in JSON alike.
std::string_view to_string(AuthorKind kind);
// One of the three words exactly, or nothing.
std::optional<AuthorKind> author_kind_from_text(std::string_view text);

void to_json(nlohmann::json& j, AuthorKind kind);

struct Author {
  AuthorKind kind = AuthorKind::member;
  Uuid id;
  std::string client;
  // The colleague's display name; never trimmed or changed, only checked.
  std::optional<std::string> label;

  // 400 INVALID_REQUEST for a nil id or a bad client, then the refusal of
  // validate_author_label when a label is present, whatever the kind.
  Result<void> validate() const;

  bool operator==(const Author&) const = default;
};

// 422 AUTHOR_LABEL_INVALID: blank or padded, over 200 characters, or a control character.
Result<void> validate_author_label(std::string_view label);

}  // namespace brevant_vops::model

namespace brevant_vops::json {

template <>
struct FieldReader<model::AuthorKind> {
  static Read<model::AuthorKind> read(Value&& v);
};

}  // namespace brevant_vops::json
