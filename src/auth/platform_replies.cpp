/*
 * Reads the platform authentication service's two JSON replies into `Me` and `ActiveMember`, and
 * builds the path of the membership lookup. Each reader parses the body with the strict parser and
 * requires an object. It then pulls each listed member through `member`, which picks a `read_as`
 * overload by the target's type, and the first member that fails drops the whole reply.
 * `dns_label` and `form_encode` are standalone text checks, and `lookup_path` uses `form_encode`
 * for the email query value.
 */
#include "auth/platform_replies.h"

#include <fmt/format.h>

#include "json/strict.h"

namespace brevant_vops::auth {

namespace {

using json::Value;

// Each overload checks the JSON type before reading and writes `out` only on success, so a wrong
// type is reported as false.
bool read_as(const Value& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool read_as(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// A string that does not parse as a Uuid is refused just like a non-string.
bool read_as(const Value& v, model::Uuid& out) {
  if (!v.is_string()) return false;
  auto id = model::Uuid::parse(v.get_ref<const std::string&>());
  if (!id) return false;
  out = *id;
  return true;
}

// One member of a reply: absent (or null, when allowed) leaves the target untouched.
template <class T>
bool member(const Value& object, std::string_view name, std::optional<T>& out, bool required,
            bool nullable) {
  // An absent member, or an allowed null, succeeds only when it is optional. For example,
  // `"valid": null` is refused because `valid` is not nullable, while `"email": null` leaves
  // `me.email` empty.
  auto it = object.find(name);
  if (it == object.end() || (nullable && it->is_null())) return !required;
  // The value is read into a local, so a failed read leaves `out` as it was.
  T value{};
  if (!read_as(*it, value)) return false;
  out = std::move(value);
  return true;
}

// A parse failure and any top level that is not an object, such as an array or a number, both
// yield nullopt.
std::optional<Value> object_of(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<Me> read_me(std::string_view body) {
  auto object = object_of(body);
  if (!object) return std::nullopt;
  std::optional<bool> valid;
  std::optional<model::Uuid> org_id;
  std::optional<std::string> token_type;
  Me me;
  // Required members go into local optionals because their fields in `Me` are not optional; the
  // `||` chain stops at the first member that fails.
  if (!member(*object, "valid", valid, true, false) ||
      !member(*object, "org_id", org_id, true, false) ||
      !member(*object, "member_id", me.member_id, false, true) ||
      !member(*object, "org_slug", me.org_slug, false, true) ||
      !member(*object, "email", me.email, false, true) ||
      !member(*object, "token_type", token_type, true, false) ||
      !member(*object, "workspace_id", me.workspace_id, false, true) ||
      !member(*object, "project_id", me.project_id, false, true)) {
    return std::nullopt;
  }
  // These dereferences hold: `member` returns true for a required member only after storing it.
  me.valid = *valid;
  me.org_id = *org_id;
  me.token_type = std::move(*token_type);
  return me;
}

// All three members are required and none may be null.
std::optional<ActiveMember> read_active_member(std::string_view body) {
  auto object = object_of(body);
  if (!object) return std::nullopt;
  std::optional<model::Uuid> member_id;
  std::optional<std::string> email, role;
  if (!member(*object, "member_id", member_id, true, false) ||
      !member(*object, "email", email, true, false) ||
      !member(*object, "role", role, true, false)) {
    return std::nullopt;
  }
  return ActiveMember{*member_id, std::move(*email), std::move(*role)};
}

// Uppercase letters are refused. For example, "a-1" passes, while "-a", "a-", "" and any
// 64-character text fail.
bool dns_label(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : text) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(text.front()) && alnum(text.back());
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // The byte is read as unsigned, so a byte above 0x7F formats as two hex digits: 0xC3 becomes
    // "%C3". As a whole, "a b@c" becomes "a+b%40c".
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string lookup_path(const model::Uuid& org_id, std::string_view email) {
  // Only the email is encoded, so a "+" in an address is sent as "%2B" and is not read back as a
  // space.
  return "/v1/orgs/" + org_id.str() + "/members/lookup?email=" + form_encode(email);
}

}  // namespace brevant_vops::auth
