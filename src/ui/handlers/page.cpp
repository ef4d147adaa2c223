#include <utility>

#include "ui/brand.h"
#include "ui/handlers/context.h"
#include "ui/views/shell.h"

namespace brevant_vops::ui {

boost::asio::awaitable<std::string> full_page(const Context& context, std::string body) {
  std::string brand = co_await brand::meta(context.request.head.headers, context.member.org_id,
                                           context.member.org_slug, context.host,
                                           context.branding_endpoint);
  co_return view::fleet_shell(&context.member, context.member.org_slug, brand, body,
                              context.org_label.has_value());
}

}  // namespace brevant_vops::ui
