#pragma once
// The two replies of the platform's authentication service that member authentication reads,
// and the texts it sends. Both replies are read strictly: a member given twice, a required
// member missing, a value of the wrong type or anything but white space after the object makes
// the reply unreadable; members not listed are ignored, and null means absent.
#include <optional>
#include <string>
#include <string_view>

#include "model/uuid.h"

namespace brevant_vops::auth {

// A 2xx status of the platform.
inline bool success(int status) { return status >= 200 && status <= 299; }

// The session check (GET /v1/me).
struct Me {
  bool valid = false;
  model::Uuid org_id;
  std::optional<model::Uuid> member_id;
  std::optional<std::string> org_slug;
  std::optional<std::string> email;
  std::string token_type;
  std::optional<model::Uuid> workspace_id;
  std::optional<model::Uuid> project_id;
};

// The membership lookup (GET /v1/orgs/{org}/members/lookup?email=…).
struct ActiveMember {
  model::Uuid member_id;
  std::string email;
  std::string role;
};

std::optional<Me> read_me(std::string_view body);
std::optional<ActiveMember> read_active_member(std::string_view body);

// 1 to 63 of a-z, 0-9 and "-", first and last a letter or digit.
bool dns_label(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as "+", every other
// byte as "%XX".
std::string form_encode(std::string_view text);

// "/v1/orgs/{org_id}/members/lookup?email={form-encoded email}"
std::string lookup_path(const model::Uuid& org_id, std::string_view email);

}  // namespace brevant_vops::auth
