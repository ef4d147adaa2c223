/*
 * Helpers shared by the workspace handlers: the author of a workspace write, a check for the form
 * content type, and the full page around a handler's markup.
 */
#include <utility>

#include "ui/brand.h"
#include "ui/handlers/context.h"
#include "ui/views/shell.h"

namespace brevant_vops::ui {

Result<model::Author> workspace_author(const Context& context) {
  auth::Request who{context.request.head.headers, context.host};
  // Every x-brevant-client header, in any letter case, is removed before the workspace's own is
  // added, so member.author sees exactly one client value, "vops-ui".
  std::erase_if(who.headers, [](const auto& header) {
    return auth::equal_ignoring_ascii_case(header.first, "x-brevant-client");
  });
  who.headers.emplace_back("x-brevant-client", "vops-ui");
  return context.member.author(who);
}

bool is_form(const Context& context) {
  auto type = header_text(context.request.head.header("content-type"));
  // Without a ';', find gives npos and substr keeps the whole value.
  // "application/x-www-form-urlencoded; charset=utf-8" passes;
  // "Application/X-WWW-Form-Urlencoded", or a space before the ';', fails because the comparison
  // is exact.
  return type && type->substr(0, type->find(';')) == "application/x-www-form-urlencoded";
}

boost::asio::awaitable<std::string> full_page(const Context& context, std::string body) {
  // The brand is awaited before the shell is built; the dock flag is whether the host named an
  // organisation.
  std::string brand = co_await brand::meta(context.request.head.headers, context.member.org_id,
                                           context.member.org_slug, context.host,
                                           context.branding_endpoint);
  co_return view::fleet_shell(&context.member, context.member.org_slug, brand, body,
                              context.org_label.has_value());
}

}  // namespace brevant_vops::ui
