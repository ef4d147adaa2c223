/*
 * Builds the whole vop screen as one `main#workspace` from a ScreenInput. The root carries data
 * attributes for the org, vop, version, branch and app domain; then come a header with the
 * audience badge and app address, the switch-off banner, the branch bar and an optional one-time
 * token. The file editor sits beside an iframe of the running app, and below them a tab strip
 * leads six panes, with only the log pane visible at first. The address is built once and reused
 * for the link, its text, the branch address and the iframe. The runs and store panes start empty
 * and load through later requests.
 */
#include "ui/views/screen.h"

#include <array>
#include <utility>

#include "auth/auth.h"
#include "auth/base64.h"
#include "ui/log.h"
#include "ui/runs_pane.h"
#include "ui/views/audience_panel.h"
#include "ui/views/components.h"
#include "ui/views/guardrails.h"
#include "ui/views/html.h"
#include "ui/views/triggers_pane.h"
#include "ui/views/versions.h"

namespace brevant_vops::ui::view {

namespace {

namespace button = ui_components::primitives::button;
namespace badge = ui_components::primitives::badge;

// Each key forms id "tab-<key>", aria-controls "<key>-pane" and data-tab, so every pane section
// below must carry the matching id: "runs" controls "runs-pane". Keys and labels are fixed text,
// appended unescaped. Only "log" starts selected.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kScreenTabs{{
    {"log", "Log"},
    {"runs", "Runs"},
    {"versions", "Versions"},
    {"triggers", "Triggers"},
    {"audience", "Audience"},
    {"store", "Store"},
}};

// The same name rule as the list page: lowercase letters and digits, with hyphens only inside.
constexpr std::string_view kScreenNamePattern = "[a-z0-9]([a-z0-9-]*[a-z0-9])?";

std::string screen_tool_button(std::string label) {
  return button::render(button::Props{.label = std::move(label),
                                      .button_type = "submit",
                                      .variant = button::Variant::Outline,
                                      .size = button::Size::Md});
}

// Two passes over `version.files` share one counter, so tab n controls panel n. The main file's
// tab is selected with tabindex 0, the others get -1, and every panel except the main one is
// hidden. If no path equals `main_file`, no tab is selected and every panel is hidden.
void screen_editor(std::string& out, const model::Version& version) {
  out += "<section id=\"editor-pane\" class=\"pane editor-pane\" "
         "aria-labelledby=\"editor-heading\"><form id=\"save-form\"><div class=\"pane-heading\">"
         "<h2 id=\"editor-heading\">Files</h2><div class=\"action-row\"><span id=\"save-status\" "
         "class=\"meta\" role=\"status\">Saved · v" +
         std::to_string(version.sequence) + "</span>";
  out += button::render(button::Props{.label = "Save",
                                      .button_type = "submit",
                                      .variant = button::Variant::Primary,
                                      .size = button::Size::Md});
  out += "<kbd>⌘S</kbd></div></div><input type=\"hidden\" name=\"main_file\"";
  html::attr(out, "value", version.main_file);
  out += "><div class=\"file-tabs\" role=\"tablist\" aria-label=\"Vop files\">";
  std::size_t number = 0;
  for (const auto& [path, text] : version.files) {
    const std::string n = std::to_string(number++);
    const bool main = path == version.main_file;
    // `n` holds only digits and the rest is fixed text, so this part is joined without escaping;
    // the path goes through `attr` below.
    out += "<button id=\"file-tab-" + n + "\" type=\"button\" role=\"tab\" aria-controls=\"file-panel-" +
           n + "\" aria-selected=\"" + (main ? "true" : "false") + "\" tabindex=\"" +
           (main ? "0" : "-1") + "\" data-file-index=\"" + n + "\"";
    html::attr(out, "title", path);
    out += '>';
    html::append_escaped(out, path);
    if (main) out += "<span class=\"main-marker\">request</span>";
    out += "</button>";
  }
  out += "</div><div class=\"editor-files\">";
  number = 0;
  for (const auto& [path, text] : version.files) {
    const std::string n = std::to_string(number++);
    out += "<div id=\"file-panel-" + n + "\" class=\"file-panel\" role=\"tabpanel\" "
           "aria-labelledby=\"file-tab-" + n + "\"";
    if (path != version.main_file) out += " hidden";
    out += "><textarea";
    html::attr(out, "data-path", path);
    // The file text is written twice: base64-encoded in data-source, and escaped as the textarea
    // content.
    html::attr(out, "data-source", auth::base64_encode(text));
    html::attr(out, "aria-label", "Edit " + path);
    // The HTML parser drops a single newline right after `<textarea>`, so this one makes sure a
    // file that begins with a newline keeps it.
    out += " spellcheck=\"false\" autocomplete=\"off\">\n";
    html::append_escaped(out, text);
    out += "</textarea><div class=\"cm-host\"></div></div>";
  }
  out += "</div><div class=\"editor-footer\"><span id=\"editor-mode\">Plain editor</span><span>"
         "TypeScript / JavaScript</span></div></form></section>";
}

// Writes the Versions pane hidden. The merge select is left empty and the change-request list
// reads "Loading…". The tool forms have no action attribute, and the list of saved versions comes
// from `version_list`.
void screen_versions_pane(std::string& out, const ScreenInput& in, const std::string& source) {
  out += "<section id=\"versions-pane\" class=\"pane versions-pane\" role=\"tabpanel\" "
         "aria-labelledby=\"tab-versions\" hidden><div class=\"pane-heading\"><h2 "
         "id=\"versions-heading\">Versions</h2><span class=\"meta\">Every save kept</span></div>"
         "<details id=\"branch-tools\"><summary>Branches, remix and change requests</summary>"
         "<form id=\"new-branch-form\" class=\"version-tool-form\"><label>New child branch<input "
         "name=\"name\" required maxlength=\"63\"";
  html::attr(out, "pattern", kScreenNamePattern);
  out += "></label>" + screen_tool_button("Create branch") +
         "</form><div class=\"version-tool-form\"><label for=\"merge-source\">Merge into this "
         "branch</label><select id=\"merge-source\"></select><button type=\"button\" "
         "id=\"review-merge\">Review merge</button></div><form id=\"remix-form\" "
         "class=\"version-tool-form\"><label>Remix main as<input name=\"name\" required "
         "maxlength=\"63\"";
  html::attr(out, "pattern", kScreenNamePattern);
  out += "></label><label><input name=\"include_rows\" type=\"checkbox\">Also copy readable "
         "database rows</label>" +
         screen_tool_button("Remix") +
         "</form><p class=\"meta\">Remix copies main's files, triggers, store schema and secret "
         "names to a new private vop. Values and stored files stay behind. Triggers wait for you "
         "to set secrets.</p><button id=\"retry-remix\" type=\"button\" hidden>Retry remix "
         "setup</button><form id=\"source-visibility-form\" class=\"version-tool-form\"><label>"
         "Source visibility<select name=\"source_visibility\"><option value=\"private\">Private"
         "</option><option value=\"unlisted\">Unlisted</option><option value=\"public\">Public"
         "</option></select></label>" +
         screen_tool_button("Apply source visibility") + "</form><a id=\"source-link\"";
  // `source` is "/v1/source/<org id>/<vop id>" and opens in a new tab without a referrer.
  html::attr(out, "href", source);
  out += " target=\"_blank\" rel=\"noopener noreferrer\">Read / copy source link ↗</a><form "
         "id=\"propose-change-form\" class=\"version-tool-form\"><label>Change request title"
         "<input name=\"title\" required maxlength=\"200\"></label>" +
         screen_tool_button("Propose saved changes to source") +
         "</form><p class=\"meta\">Child branches propose to their parent. A remix's main "
         "proposes to its original source. Schedules and inbox handlers always run main.</p>"
         "<h3>Incoming change requests</h3><button type=\"button\" "
         "id=\"reload-change-requests\">Reload change requests</button><div "
         "id=\"change-request-list\" aria-live=\"polite\">Loading…</div><p id=\"branch-status\" "
         "class=\"meta\" role=\"status\"></p></details><div id=\"versions-list\">";
  out += version_list(in.member, in.vop, in.versions);
  out += "</div><div id=\"version-detail\" aria-live=\"polite\"></div></section>";
}

}  // namespace

std::string screen(const ScreenInput& in) {
  const model::Vop& vop = in.vop;
  const std::string address =
      "https://" + vop.name + "." + in.member.org_slug + "." + in.app_domain;
  const std::string store_url = "/ui/vops/" + vop.name + "/store";
  // The log URL is keyed by vop id, while the store URL uses the vop name.
  const std::string log_url = "/v1/vops/" + vop.id.str() + "/log";
  const std::string source = "/v1/source/" + vop.org_id.str() + "/" + vop.id.str();

  std::string out = "<main id=\"workspace\" class=\"vop-screen\"";
  html::attr(out, "data-org", vop.org_id.str());
  html::attr(out, "data-vop", vop.id.str());
  html::attr(out, "data-name", vop.name);
  html::attr(out, "data-version", in.version.id.str());
  // The branch is fixed to main here, and the branch select below offers only main.
  out += " data-branch=\"main\"";
  html::attr(out, "data-app-domain", in.app_domain);
  html::attr(out, "data-org-slug", in.member.org_slug);
  out += "><header class=\"page-heading\"><div><p class=\"eyebrow\"><a href=\"/ui/vops\">Vops"
         "</a> / ";
  html::append_escaped(out, in.member.org_slug);
  out += "</p><h1>";
  html::append_escaped(out, vop.name);
  out += "</h1></div><div class=\"vop-address\"><span id=\"current-audience\">";
  out += badge::render(badge::Props{.label = std::string(audience::to_string(in.audience.audience)),
                                    .variant = badge::Variant::Outline});
  out += "</span><a";
  html::attr(out, "href", address);
  out += " target=\"_blank\" rel=\"noopener noreferrer\">Open app ↗</a><span class=\"meta\">";
  html::append_escaped(out, address);
  out += "</span></div></header>";
  // Empty while the vop is on.
  out += guardrails::banner(vop);

  out += "<div class=\"branch-bar\"><label for=\"branch-choice\">Branch</label><select "
         "id=\"branch-choice\"><option value=\"main\">main</option></select><span "
         "id=\"branch-address\" class=\"meta\">";
  html::append_escaped(out, address);
  out += "</span><span id=\"remix-lineage\" class=\"meta\"></span></div>";
  // Written only when a token is passed; the value goes through `attr`, so it is escaped inside
  // the input's value.
  if (in.born_token) {
    out += "<details id=\"born-token\" class=\"one-time-token\"><summary>Your default machine "
           "token · shown once</summary><p>Use this token for authenticated calls to this vop. "
           "Keep it somewhere private; it will not appear on a later visit.</p><label "
           "for=\"token-value\">Default token</label><input id=\"token-value\" readonly";
    html::attr(out, "value", *in.born_token);
    out += " autocomplete=\"off\" spellcheck=\"false\"><button type=\"button\" "
           "data-dismiss-token>Dismiss token</button></details>";
  }

  out += "<div class=\"workspace-grid\">";
  screen_editor(out, in.version);
  out += "<section id=\"rendered-pane\" class=\"pane rendered-pane\" "
         "aria-labelledby=\"rendered-heading\"><div class=\"pane-heading\"><h2 "
         "id=\"rendered-heading\">Rendered app</h2><span id=\"preview-status\" class=\"meta\" "
         "role=\"status\">Loading…</span></div><iframe id=\"rendered-app\" title=\"Rendered vop "
         "app\"";
  html::attr(out, "src", address);
  html::attr(out, "data-base-src", address);
  // The iframe may run scripts, submit forms and keep its own origin, and it sends no referrer.
  // data-base-src repeats the starting src.
  out += " sandbox=\"allow-scripts allow-forms allow-same-origin\" referrerpolicy=\"no-referrer\">"
         "</iframe></section></div>";

  out += "<div class=\"secondary-panes\"><div class=\"tab-strip\" role=\"tablist\" "
         "aria-label=\"Vop details\">";
  for (const auto& [key, label] : kScreenTabs) {
    const bool selected = key == "log";
    out += "<button class=\"tab\" type=\"button\" role=\"tab\" id=\"tab-";
    out += key;
    out += "\" aria-controls=\"";
    out += key;
    out += "-pane\" aria-selected=\"";
    // This text also closes the aria-selected quote and adds tabindex, so the selected tab is the
    // only one reachable by Tab.
    out += selected ? "true\" tabindex=\"0\"" : "false\" tabindex=\"-1\"";
    out += " data-tab=\"";
    out += key;
    out += "\">";
    out += label;
    out += "</button>";
  }
  out += "</div><section id=\"log-pane\" class=\"pane log-pane\" role=\"tabpanel\" "
         "aria-labelledby=\"tab-log\"><div class=\"pane-heading\"><h2 id=\"log-heading\">Live log"
         "</h2><div class=\"action-row\"><span class=\"meta\">Every 2 seconds</span><button "
         "id=\"reload-log\" type=\"button\"";
  html::attr(out, "hx-get", log_url);
  // hx-swap none means the response does not replace #log-poll's content. The replace strategy of
  // hx-sync aborts a request still in flight within #log-pane when a new one starts.
  out += " hx-target=\"#log-poll\" hx-swap=\"none\" hx-sync=\"closest #log-pane:replace\">Reload "
         "log</button></div></div><ol id=\"log-lines\" role=\"log\" aria-live=\"polite\" "
         "aria-label=\"Vop log lines\"></ol><p id=\"log-status\" class=\"pane-note\" "
         "role=\"status\">Connecting to the log…</p>";
  out += log::poll(vop.id, "", true);
  out += "</section>";
  // The runs list starts empty, with no older-runs button (has_more false) and the pane hidden,
  // showing a loading message that names `runs::default_limit`.
  out += runs::pane_with(vop.name, {},
                         "Loading the last " + std::to_string(runs::default_limit) + " runs…",
                         false, true);
  screen_versions_pane(out, in, source);
  out += triggers::pane(in.member, vop, in.version, true);
  out += audience_panel(in.member, in.audience, in.history);
  out += "<section id=\"store-pane\" class=\"pane store-pane\" role=\"tabpanel\" "
         "aria-labelledby=\"tab-store\" hidden><div class=\"pane-heading\"><h2 "
         "id=\"store-heading\">Store</h2><span class=\"meta\">This vop's database, read-only"
         "</span></div><div id=\"store-body\"><p class=\"pane-note\" role=\"status\">Loading the "
         "schema…</p></div><div id=\"store-loader\"";
  html::attr(out, "hx-get", store_url);
  // hx-trigger load sends the GET to the store URL as soon as the element is inserted, and swap
  // none leaves the loader element itself unchanged.
  out += " hx-trigger=\"load\" hx-swap=\"none\" aria-hidden=\"true\"></div></section></div>";
  // Empty while the vop is off, so exactly one of this form and the banner above appears.
  out += guardrails::switch_form(vop);
  // Static placeholders that send no requests.
  out += "<div class=\"future-panes\"><section class=\"future-pane\" aria-label=\"Secrets\"><h2>"
         "Secrets</h2><p>Private configuration</p><span class=\"meta\">Coming in ITEM-7</span>"
         "</section><section class=\"future-pane\" aria-label=\"Traffic\"><h2>Traffic</h2><p>"
         "Requests and analytics</p><span class=\"meta\">Coming in ITEM-13</span></section>"
         "</div></main>";
  return out;
}

}  // namespace brevant_vops::ui::view
