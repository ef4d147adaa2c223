#pragma once
// The document around every full workspace page, and the pages the workspace shows without a
// signed-in member: error receipts and the control host's entry card. Pure functions of their
// arguments; every value is escaped, page bodies and fragments are inserted as they are.
#include <optional>
#include <string>
#include <string_view>

#include "error/api_error.h"

namespace brevant_vops::auth {
struct Member;
}

namespace brevant_vops::ui::view {

// The whole HTML document. With a member: its organisation id on <body>, its e-mail in the
// header mount, the page error line, the action dialog and the four member scripts. `brand` is
// the page brand JSON (possibly empty); `dock` writes the platform dock's mount point.
std::string fleet_shell(const auth::Member* member, const std::optional<std::string>& org_name,
                        std::string_view brand, std::string_view content, bool dock);

// The receipt of a failure: a <section class="error-receipt"> holding the message and code,
// with a sign-in link for 401 and 403 when `sign_in` (the organisation's sign-in address) is
// given.
std::string receipt_fragment(const ApiError& error, const std::optional<std::string>& sign_in);

// A whole page around a receipt fragment (already escaped), without a member; the dock is
// written when the organisation label is present.
std::string receipt_page(const std::optional<std::string>& org_label, std::string_view fragment);

// The control host's card that sends a member to the organisation's own address; `auth_domain`
// builds the example address "https://{org}.<auth domain>/ui/vops".
std::string entry_card(std::string_view auth_domain);

}  // namespace brevant_vops::ui::view
