/*
 * Builds the workspace home `main`: a header with the org slug, then a table with one row per
 * (vop, version) pair, or an empty state when the vector is empty. After that come a remix form
 * and a create form, both using the same name pattern. `list_row` fills each row from the vop and
 * the version paired with it. The create form posts both as a plain form and through htmx,
 * replacing #workspace as a whole element.
 */
#include "ui/views/list.h"

#include "auth/auth.h"
#include "ui/author_of.h"
#include "ui/views/components.h"
#include "ui/views/html.h"
#include "ui/views/time_text.h"

namespace brevant_vops::ui::view {

namespace {

namespace list_button = ui_components::primitives::button;
namespace list_badge = ui_components::primitives::badge;

// Lowercase letters and digits, with hyphens allowed only inside the name: "hello-world" and "a"
// match, while "-x" and "x-" do not. Length is capped separately by maxlength 63 on each input.
constexpr std::string_view kListNamePattern = "[a-z0-9]([a-z0-9\\-]*[a-z0-9])?";

void list_row(std::string& out, const auth::Member& member, const model::Vop& vop,
              const model::Version& version) {
  out += "<article class=\"vop-row\"";
  // The row carries the vop id and an empty data-lineage paragraph; this function writes nothing
  // into that paragraph.
  html::attr(out, "data-lineage-vop", vop.id.str());
  out += "><div><a class=\"vop-name\"";
  html::attr(out, "href", "/ui/vops/" + vop.name);
  out += '>';
  html::append_escaped(out, vop.name);
  out += "</a><p class=\"meta\"";
  html::attr(out, "title", vop.owner_member_id.str());
  out += ">Owner: ";
  // The owner shows as the viewer's email when the viewer owns the vop and as the owner's UUID
  // otherwise. The title attribute always carries the UUID.
  html::append_escaped(out, vop.owner_member_id == member.member_id
                                ? member.email
                                : vop.owner_member_id.str());
  out += "</p><p class=\"meta\" data-lineage></p></div><div";
  html::attr(out, "data-vop-audience", vop.audience);
  out += '>';
  out += list_badge::render({.label = vop.audience, .variant = list_badge::Variant::Outline});
  out += "</div><div><time";
  html::attr(out, "datetime", datetime_attr(vop.updated_at));
  out += '>';
  html::append_escaped(out, utc_text(vop.updated_at, "%d %b %Y · %H:%M UTC"));
  out += "</time><p class=\"meta\">";
  // The author comes from the paired version, with its stored label passed through, so each row
  // shows who made the vop's latest change.
  html::append_escaped(out, author_of(version.author_kind, version.author_id,
                                      version.author_label, member));
  out += " · ";
  html::append_escaped(out, version.client);
  out += "</p></div><div class=\"meta\">";
  // `last_run_at` is optional; without it the cell reads "No run recorded". The run time format
  // leaves out the year, unlike the change time.
  if (vop.last_run_at) {
    out += "<time";
    html::attr(out, "datetime", datetime_attr(*vop.last_run_at));
    out += '>';
    html::append_escaped(out, utc_text(*vop.last_run_at, "%d %b · %H:%M UTC"));
    out += "</time>";
  } else {
    out += "No run recorded";
  }
  out += "</div></article>";
}

}  // namespace

std::string list(const auth::Member& member,
                 const std::vector<std::pair<model::Vop, model::Version>>& vops) {
  std::string out = "<main id=\"workspace\" class=\"vop-list\"><header class=\"page-heading\">"
                    "<div><p class=\"eyebrow\">";
  html::append_escaped(out, member.org_slug);
  out += " / Build</p><h1>Vops</h1><p class=\"subtle\">Small apps, owned by your organisation."
         "</p></div><a href=\"#new-vop-name\" class=\"text-link\">Make a vop ↓</a></header>"
         "<section class=\"list-table\" aria-label=\"Organisation vops\">";
  // The empty state takes the place of the column heads, so an organisation with no vops sees no
  // table header.
  if (vops.empty()) {
    out += "<div class=\"empty-state\"><h2>Your first vop starts here.</h2><p>Give it a name. "
           "It starts with a hello handler, private to your organisation.</p></div>";
  } else {
    out += "<div class=\"list-head\" aria-hidden=\"true\"><span>Name / Owner</span>"
           "<span>Audience</span><span>Last change / Author</span><span>Last run</span></div>";
    for (const auto& [vop, version] : vops) list_row(out, member, vop, version);
  }
  out += "</section><section class=\"new-vop\"><h2>Remix a shared vop</h2>"
         "<form id=\"remix-shared-form\"><label>Source link<input name=\"source\" type=\"url\" "
         "required placeholder=\"https://vops.example/v1/source/…\"></label>"
         "<label>New vop name<input name=\"name\" required";
  html::attr(out, "pattern", kListNamePattern);
  out += " maxlength=\"63\"></label><p class=\"meta\">Copies files, triggers, store schema and "
         "secret names into this organisation. Secret values, rows and stored files stay with "
         "the source.</p>";
  out += list_button::render({.label = "Review remix",
                              .button_type = "submit",
                              .variant = list_button::Variant::Outline,
                              .size = list_button::Size::Md});
  out += "</form></section><section class=\"new-vop\"><div><h2>Make a vop</h2>"
         "<p class=\"subtle\">One name. One file. A place to start.</p></div>"
         "<form id=\"new-vop-form\" method=\"post\" action=\"/ui/vops\" hx-post=\"/ui/vops\" "
         "hx-target=\"#workspace\" hx-swap=\"outerHTML\" hx-disabled-elt=\"find button\">"
         "<label for=\"new-vop-name\">Vop name</label><div class=\"action-row\">"
         "<input id=\"new-vop-name\" type=\"text\" name=\"name\" required maxlength=\"63\"";
  html::attr(out, "pattern", kListNamePattern);
  out += " placeholder=\"hello-world\" autocomplete=\"off\" aria-describedby=\"name-help\">";
  out += list_button::render({.label = "Create vop",
                              .button_type = "submit",
                              .variant = list_button::Variant::Primary,
                              .size = list_button::Size::Md});
  out += "</div><p id=\"name-help\" class=\"meta\">Lowercase letters, numbers and hyphens. "
         "Private to members.</p><p class=\"htmx-indicator\" role=\"status\">Creating your vop "
         "and preparing its runtime…</p></form></section></main>";
  return out;
}

}  // namespace brevant_vops::ui::view
