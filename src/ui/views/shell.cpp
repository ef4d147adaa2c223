/*
 * Builds whole HTML pages as strings. `fleet_shell` writes the document head: the brand meta, the
 * htmx settings, an inline frame check, the theme script, then the stylesheets and deferred
 * scripts. It then writes the header mount, the given content, and the member-only error line and
 * dialog. The receipt and entry functions nest into it: `entry_card` builds a card, `receipt_page`
 * wraps it in a `main` element, and `fleet_shell` gets a null member, an empty brand and a dock
 * only when an organisation label is given.
 */
#include "ui/views/shell.h"

#include <array>

#include "auth/auth.h"
#include "ui/assets/assets.h"
#include "ui/views/html.h"

namespace brevant_vops::ui::view {

namespace {

// Linked in this order, so under normal CSS cascade rules a later sheet, ending with ui.css,
// overrides an earlier one on equal specificity.
constexpr std::array<std::string_view, 5> kShellStylesheets = {
    "maud-ui.css", "brevant-theme.css", "brevant-header.css", "brevant-dock.css", "ui.css"};
// Written for every page, with or without a member, each as a deferred script so they run in this
// order after parsing.
constexpr std::array<std::string_view, 4> kShellChromeScripts = {
    "brevant-header.js", "brevant-accent-audition.js", "brevant-dock.js", "chrome.js"};
constexpr std::array<std::string_view, 4> kShellMemberScripts = {"htmx.min.js", "codemirror.js",
                                                                 "ui.js", "triggers.js"};

// A framed page, or one whose top window cannot be read, hides the platform chrome.
constexpr std::string_view kShellEmbeddedMarker =
    "try{if(window.self!==window.top)document.documentElement.classList.add('bx-embedded')}"
    "catch(e){document.documentElement.classList.add('bx-embedded')}";

// Each tag carries the asset's integrity value and crossorigin="anonymous", which browsers need in
// order to check integrity on a cross-origin fetch; a script that is not deferred runs as soon as
// the head reaches it.
void shell_script(std::string& out, std::string_view name, bool deferred) {
  out += "<script";
  html::attr(out, "src", assets::url(name));
  html::attr(out, "integrity", assets::integrity(name));
  out += " crossorigin=\"anonymous\"";
  if (deferred) out += " defer";
  out += "></script>";
}

void shell_stylesheet(std::string& out, std::string_view name) {
  out += "<link rel=\"stylesheet\"";
  html::attr(out, "href", assets::url(name));
  html::attr(out, "integrity", assets::integrity(name));
  out += " crossorigin=\"anonymous\">";
}

}  // namespace

std::string fleet_shell(const auth::Member* member, const std::optional<std::string>& org_name,
                        std::string_view brand, std::string_view content, bool dock) {
  std::string out;
  // Only a capacity hint: the fixed markup around `content` is assumed to fit in about 4 KiB more.
  out.reserve(content.size() + 4096);
  out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Vops · Brevant</title><meta name=\"brevant-brand\"";
  html::attr(out, "content", brand);
  // The htmx settings are JSON inside an attribute value, so their quotes are written as &quot;
  // entities.
  out += "><meta name=\"htmx-config\" content=\"{&quot;historyCacheSize&quot;:0,"
         "&quot;allowEval&quot;:false,&quot;allowScriptTags&quot;:false,"
         "&quot;selfRequestsOnly&quot;:true}\"><script>";
  // Placed before every stylesheet and script, so the bx-embedded class is on <html> before any of
  // them runs.
  out += kShellEmbeddedMarker;
  out += "</script>";
  // The only script not deferred, so it runs while the head is parsed, before the body is
  // rendered.
  shell_script(out, "brevant-theme.js", false);
  for (auto name : kShellStylesheets) shell_stylesheet(out, name);
  for (auto name : kShellChromeScripts) shell_script(out, name, true);
  // Appended after the chrome scripts; because all of them are deferred, the member scripts run
  // after the chrome ones.
  if (member)
    for (auto name : kShellMemberScripts) shell_script(out, name, true);
  out += "</head><body hx-history=\"false\"";
  if (member) html::attr(out, "data-org", member->org_id.str());
  out += "><a class=\"skip-link\" href=\"#workspace\">Skip to content</a>"
         "<div id=\"brevant-header\" data-shell=\"chrome\"";
  if (member) html::attr(out, "data-user-email", member->email);
  if (org_name) html::attr(out, "data-org-name", *org_name);
  out += "><nav class=\"fleet-fallback\"><a href=\"/ui/vops\">Brevant / Vops</a><span>";
  // Without an organisation name the fallback nav reads "Organisation desktop"; the name is
  // escaped either way.
  html::append_escaped(out, org_name ? std::string_view(*org_name) : "Organisation desktop");
  out += "</span></nav></div>";
  out += content;
  // The error line and the action dialog are written only for a member, so the ids they carry
  // exist only on member pages.
  if (member)
    out += "<p id=\"ui-error\" class=\"global-error\" role=\"alert\"></p>"
           "<dialog id=\"action-dialog\" aria-labelledby=\"dialog-title\" "
           "aria-describedby=\"dialog-message\"><h2 id=\"dialog-title\"></h2>"
           "<p id=\"dialog-message\"></p><div id=\"dialog-actions\" class=\"action-row\"></div>"
           "</dialog><noscript><p class=\"global-error\">JavaScript is needed for save, preview "
           "refresh and live logs. File source remains readable below.</p></noscript>";
  if (dock)
    out += "<footer id=\"brevant-dock\" data-shell=\"chrome\" "
           "aria-label=\"Platform navigation\"></footer>";
  out += "</body></html>";
  return out;
}

// The message appears twice, once as an attribute and once as text. The link is added only for
// status 401 or 403 with `sign_in` given; a 404, or a 403 with no address, shows no link.
std::string receipt_fragment(const ApiError& error, const std::optional<std::string>& sign_in) {
  std::string out = "<section class=\"error-receipt\"";
  html::attr(out, "data-error-message", error.body.message);
  html::attr(out, "data-error-code", error.body.code);
  out += " role=\"alert\"><h1>Open your organisation’s vops</h1><p>";
  html::append_escaped(out, error.body.message);
  out += "</p>";
  if ((error.status == 401 || error.status == 403) && sign_in) {
    out += "<a class=\"entry-action\"";
    html::attr(out, "href", *sign_in);
    out += ">Sign in to your organisation</a>";
  }
  out += "<small>";
  html::append_escaped(out, error.body.code);
  out += "</small></section>";
  return out;
}

std::string receipt_page(const std::optional<std::string>& org_label, std::string_view fragment) {
  std::string body = "<main id=\"workspace\" class=\"vop-entry\">";
  body += fragment;
  body += "</main>";
  // No member and an empty brand, so no member scripts, no data-org and no dialog are written.
  return fleet_shell(nullptr, org_label, "", body, org_label.has_value());
}

std::string entry_card(std::string_view auth_domain) {
  std::string address = "https://{org}.";
  address.append(auth_domain).append("/ui/vops");
  std::string out =
      "<section class=\"entry-card\"><p class=\"eyebrow\">Your organisation / Vops</p>"
      "<h1>Open vops from your organisation’s desktop</h1>"
      "<p>Open vops from your organisation's desktop: <code>";
  html::append_escaped(out, address);
  out += "</code></p><p class=\"subtle\">Replace {org} with your organisation’s address. Your "
         "desktop sign-in gives you access to vops.</p></section>";
  // No label is given, so the entry page is written without the dock.
  return receipt_page(std::nullopt, out);
}

}  // namespace brevant_vops::ui::view
