/*
 * Converts author kinds to and from their three words, and checks an author before a write.
 * validate refuses a nil id or a bad client with 400 and then defers to the label check. The label
 * check's 422 refusals are tried in a fixed order: blank or padded, too long, control characters.
 */
#include "model/author.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/text.h"

namespace brevant_vops::model {

namespace {
// Counted in bytes, as client.size() measures them; the label limit below counts characters
// instead.
constexpr std::size_t max_client_bytes = 128;
constexpr std::size_t max_label_chars = 200;
}  // namespace

std::string_view to_string(AuthorKind kind) {
  switch (kind) {
    case AuthorKind::member: return "member";
    case AuthorKind::colleague: return "colleague";
    case AuthorKind::connection: return "connection";
  }
  // Reached only for a value outside the three enumerators, which falls back to member.
  return "member";
}

std::optional<AuthorKind> author_kind_from_text(std::string_view text) {
  if (text == "member") return AuthorKind::member;
  if (text == "colleague") return AuthorKind::colleague;
  if (text == "connection") return AuthorKind::connection;
  return std::nullopt;
}

void to_json(nlohmann::json& j, AuthorKind kind) { j = std::string(to_string(kind)); }

Result<void> Author::validate() const {
  // The client arrives in a request header, so bytes that are not UTF-8 count as characters
  // that cannot be recorded; the database would refuse them later with a less clear answer.
  if (id.is_nil() || text::trim(client).empty() || client.size() > max_client_bytes ||
      text::has_control(client)) {
    return std::unexpected(
        ApiError::invalid("A nonempty author ID and client of 1–128 bytes are required."));
  }
  if (label) return validate_author_label(*label);
  return ok();
}

Result<void> validate_author_label(std::string_view label) {
  auto refuse = [](std::string_view message) {
    return std::unexpected(ApiError(422, "AUTHOR_LABEL_INVALID", message));
  };
  // Trimming must leave the label unchanged, so " Bob" or "Bob " is refused just like an empty
  // label.
  if (label.empty() || text::trim(label) != label) {
    return refuse(
        "The colleague's name arrived blank, so this change cannot be recorded under it. Give "
        "the colleague a display name and try again.");
  }
  // Bytes that are not UTF-8 have no character count; the control check below refuses them.
  auto count = text::char_count(label);
  // When the count is nothing (not UTF-8), this test is skipped. A 201-character label is refused
  // with both numbers in the message; 200 passes.
  if (count && *count > max_label_chars) {
    return refuse(fmt::format(
        "The colleague's name is too long to record on a change: the limit is {} characters and "
        "this one is {}. Shorten the colleague's display name and try again.",
        max_label_chars, *count));
  }
  if (text::has_control(label)) {
    return refuse(
        "The colleague's name contains characters that cannot be shown on one line. Use a plain "
        "display name and try again.");
  }
  return ok();
}

}  // namespace brevant_vops::model

namespace brevant_vops::json {

Read<model::AuthorKind> FieldReader<model::AuthorKind>::read(Value&& v) {
  if (!v.is_string()) return detail::fail("expected a string");
  const auto& text = v.get_ref<const std::string&>();
  auto kind = model::author_kind_from_text(text);
  if (!kind) {
    // The message quotes the rejected text itself, for example unknown variant `admin`, and lists
    // the three accepted words.
    return detail::fail("unknown variant `" + text +
                        "`, expected one of `member`, `colleague`, `connection`");
  }
  return *kind;
}

}  // namespace brevant_vops::json
