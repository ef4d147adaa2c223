/*
 * Reads two kinds of platform reply bodies: the holder of a refused label, read leniently with
 * every doubt falling to `app`, and the sign-on exchange reply, read strictly with any doubt
 * rejecting the whole reply.
 */
#include "auth/platform_hosting.h"

namespace brevant_vops::auth {

Held::Kind held_kind(std::string_view body) {
  auto parsed = json::parse_lenient(body);
  if (!parsed || !parsed->is_object()) return Held::Kind::app;
  auto details = parsed->find("details");
  if (details == parsed->end() || !details->is_object()) return Held::Kind::app;
  auto kind = details->find("owner_kind");
  if (kind == details->end() || !kind->is_string() || *kind != "vop") return Held::Kind::app;
  auto tombstoned = details->find("tombstoned");
  // Only a JSON true marks the vop deleted: a missing member, the string "true" or the number 1
  // leaves it a live vop.
  const bool deleted =
      tombstoned != details->end() && tombstoned->is_boolean() && tombstoned->get<bool>();
  return deleted ? Held::Kind::deleted_vop : Held::Kind::vop;
}

std::optional<VopSignIn> read_vop_sign_in(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = *parsed;
  auto text = [&](const char* name, std::string& out) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto uuid = [&](const char* name, model::Uuid& out) {
    std::string t;
    if (!text(name, t)) return false;
    auto id = model::Uuid::parse(t);
    if (!id) return false;
    out = *id;
    return true;
  };
  VopSignIn in;
  // Members are checked in this order and the first missing, mistyped or unparsable one stops the
  // read; nothing is returned partly filled.
  if (!uuid("member_id", in.member_id) || !uuid("org_id", in.org_id) ||
      !text("org_slug", in.org_slug) || !uuid("vop_id", in.vop_id) ||
      !text("session_token", in.session_token) || !text("host_aud", in.host_aud)) {
    return std::nullopt;
  }
  auto ttl = o.find("session_ttl_seconds");
  // JSON integers without fraction or exponent; a non-negative one is read as unsigned.
  if (ttl == o.end() || !ttl->is_number_unsigned()) return std::nullopt;
  in.session_ttl_seconds = ttl->get<std::uint64_t>();
  return in;
}

}  // namespace brevant_vops::auth
