/*
 * Builds one `main#workspace` string: the org slug and vop name as a heading, the address as a
 * link that opens a new tab, the token text inside a status section, then one read-only textarea
 * per file, in the order `version.files` iterates. Every value is escaped, including the address
 * inside href.
 */
#include "ui/views/created.h"

#include "auth/auth.h"
#include "ui/views/html.h"

namespace brevant_vops::ui::view {

std::string created(const auth::Member& member, const model::Vop& vop,
                    const model::Version& version, const model::TokenOnce& token,
                    const std::string& address) {
  std::string out = "<main id=\"workspace\" class=\"vop-screen\"><header class=\"page-heading\">"
                    "<div><p class=\"eyebrow\">";
  html::append_escaped(out, member.org_slug);
  out += " / Vops</p><h1>";
  html::append_escaped(out, vop.name);
  out += "</h1><p class=\"vop-address\"><a";
  // The address serves as both the href and the visible link text; it opens in a new tab with
  // noopener.
  html::attr(out, "href", address);
  out += " target=\"_blank\" rel=\"noopener\">";
  html::append_escaped(out, address);
  out += "</a></p></div></header><section class=\"one-time-token\" role=\"status\">"
         "<h2>Bypass token</h2><p>Shown once. Copy it now: it opens the vop for you whatever "
         "its audience.</p><code>";
  html::append_escaped(out, token.token);
  out += "</code></section>";
  // Each file's path becomes its heading, aria-label and data-path. The contents are escaped, so
  // markup inside a file shows as text and cannot close the textarea.
  for (const auto& [path, text] : version.files) {
    out += "<section class=\"file-panel\"><h2>";
    html::append_escaped(out, path);
    out += "</h2><textarea readonly";
    html::attr(out, "aria-label", path);
    html::attr(out, "data-path", path);
    out += '>';
    html::append_escaped(out, text);
    out += "</textarea></section>";
  }
  out += "</main>";
  return out;
}

}  // namespace brevant_vops::ui::view
