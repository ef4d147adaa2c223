/*
 * Builds the 409 answer for a held vop address from the kind of holder and the label that was
 * asked for; only the code, the message and the two detail flags vary by kind.
 */
#include "auth/hosting.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brevant_vops::auth {

ApiError Held::refusal(Kind kind, std::string_view label) {
  std::string_view code;
  std::string message;
  // Defaults fit the vop case; app clears `vop` and deleted_vop sets `tombstoned`, so deleted_vop
  // yields owner_kind "vop" with tombstoned true.
  bool vop = true;
  bool tombstoned = false;
  switch (kind) {
    case Kind::app:
      code = "ADDRESS_HELD_BY_APP";
      message = fmt::format(
          "'{}' is already the address of an app in this organisation. Choose another name for "
          "this vop.",
          label);
      vop = false;
      break;
    case Kind::vop:
      code = "ADDRESS_HELD_BY_VOP";
      message = fmt::format(
          "'{}' is already the address of another vop in this organisation. Choose another name.",
          label);
      break;
    case Kind::deleted_vop:
      code = "ADDRESS_HELD_BY_DELETED_VOP";
      message = fmt::format(
          "'{}' belonged to a vop that was deleted. A vop address is never reused, so choose "
          "another name.",
          label);
      tombstoned = true;
      break;
  }
  // The declared order of these details is also their sorted order.
  nlohmann::json details = {{"label", std::string(label)},
                            {"owner_kind", vop ? "vop" : "app"},
                            {"tombstoned", tombstoned}};
  return ApiError(409, code, message).details(std::move(details));
}

}  // namespace brevant_vops::auth
