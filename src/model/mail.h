#pragma once
// Where vops receive mail. The domain is built in, not a setting: the e-mail worker routes every
// address under it here, and a vop's address shown to members must be the one the worker
// accepts.
#include <string>
#include <string_view>

namespace brevant_vops::model {

// Two DNS labels.
inline constexpr std::string_view mail_domain = "brevant.email";

// "{vop name}@{organisation slug}.{mail domain}": the one recipient a vop's mail may carry.
inline std::string inbox_address(std::string_view vop_name, std::string_view org_slug) {
  std::string out;
  out.reserve(vop_name.size() + org_slug.size() + mail_domain.size() + 2);
  out.append(vop_name).append("@").append(org_slug).append(".").append(mail_domain);
  return out;
}

}  // namespace brevant_vops::model
