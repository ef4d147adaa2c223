/*
 * Both functions branch on `vop.disabled()`: `banner` writes markup only when it holds a value and
 * `switch_form` only when it does not, so a screen that writes both shows exactly one. Each form
 * posts through htmx to /ui/vops/<name>/enable or /disable, and the response replaces #workspace
 * as a whole element.
 */
#include "ui/views/guardrails.h"

#include "ui/views/html.h"
#include "ui/views/time_text.h"

namespace brevant_vops::ui::guardrails {

// The reason and the name from `who()` are escaped, and the time appears twice: as a
// machine-readable datetime attribute and as text such as "%d %b %Y at %H:%M UTC".
std::string banner(const model::Vop& vop) {
  std::optional<model::Disabled> off = vop.disabled();
  if (!off) return {};
  std::string out =
      "<section id=\"disabled-banner\" class=\"disabled-banner\" role=\"alert\" "
      "data-disabled=\"true\"><div class=\"disabled-said\"><p class=\"disabled-headline\">This "
      "vop is switched off.</p><blockquote class=\"disabled-reason\">";
  html::append_escaped(out, off->reason);
  out += "</blockquote><p class=\"disabled-who\">";
  html::append_escaped(out, off->who());
  out += " switched it off on <time";
  html::attr(out, "datetime", view::datetime_attr(off->at));
  out += '>';
  html::append_escaped(out, view::utc_text(off->at, "%d %b %Y at %H:%M UTC"));
  out += "</time>.</p><p class=\"meta\">While it is off it serves nothing at its web address, "
         "runs no schedule, and accepts no email. Everyone who tries is told this, and told "
         "why.</p></div><form class=\"disabled-switch\"";
  html::attr(out, "hx-post", "/ui/vops/" + vop.name + "/enable");
  out += " hx-target=\"#workspace\" hx-swap=\"outerHTML\"><button type=\"submit\">Switch this "
         "vop back on</button></form></section>";
  return out;
}

std::string switch_form(const model::Vop& vop) {
  if (vop.disabled()) return {};
  std::string out =
      "<details id=\"disable-vop\" class=\"disable-vop\"><summary>Switch this vop off</summary>"
      "<p class=\"meta\">It will stop serving its web address, stop running its schedules and "
      "stop accepting email. Nothing is deleted, and you can switch it back on at any time.</p>"
      "<form class=\"disable-form\"";
  // The name is joined into the path before `attr` escapes the whole value. The reason input is
  // required and capped at 500 characters in the form.
  html::attr(out, "hx-post", "/ui/vops/" + vop.name + "/disable");
  out += " hx-target=\"#workspace\" hx-swap=\"outerHTML\"><label for=\"disable-reason\">Why are "
         "you switching it off?</label><input id=\"disable-reason\" name=\"reason\" required "
         "maxlength=\"500\" autocomplete=\"off\" placeholder=\"It is charging customers twice\">"
         "<p class=\"meta\">Whoever finds this vop switched off — including you next month — "
         "sees what you write here.</p><button type=\"submit\">Switch it off</button></form>"
         "</details>";
  return out;
}

}  // namespace brevant_vops::ui::guardrails
