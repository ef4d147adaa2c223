/*
 * Renders the Audience pane as one string: a form whose data attributes carry the saved mode and
 * revision, a select with the saved mode preselected, an invited-list editor hidden unless the
 * mode is "invited", and a history list built from `events` read back to front. The anonymous
 * helpers read optional fields out of each event's JSON details and put fixed text in place of any
 * field that is missing or not a string. Every stored value passes through the html escaping
 * helpers before it reaches the markup.
 */
#include "ui/views/audience_panel.h"

#include <array>
#include <utility>

#include "auth/auth.h"
#include "ui/author_of.h"
#include "ui/views/components.h"
#include "ui/views/html.h"
#include "ui/views/time_text.h"

namespace brevant_vops::ui::view {

namespace {

// Each value is compared with the saved mode's `to_string` text to mark one option selected; a
// saved mode matching none of these three marks none, and the browser then shows the first option.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAudienceOptions{{
    {"members", "Members · everyone in this organisation"},
    {"invited", "Invited · listed organisation members"},
    {"public", "Public · anyone on the internet"},
}};

// Returns null when `details` is not a JSON object or has no such key; otherwise returns a pointer
// into `details`, valid only while `details` lives.
const nlohmann::json* audience_detail(const nlohmann::json& details, std::string_view key) {
  if (!details.is_object()) return nullptr;
  auto found = details.find(key);
  return found == details.end() ? nullptr : &*found;
}

void audience_entries(std::string& out, const nlohmann::json& details, std::string_view key,
                      std::string_view words) {
  const nlohmann::json* list = audience_detail(details, key);
  if (!list || !list->is_array()) return;
  out += "<p class=\"meta\">";
  out += words;
  out += ": ";
  if (list->empty()) out += "None";
  for (const nlohmann::json& entry : *list) {
    out += "<code>";
    html::append_escaped(out, entry.is_string() ? entry.get<std::string>()
                                                : std::string("Invalid recorded entry"));
    out += "</code> ";
  }
  out += "</p>";
}

}  // namespace

std::string audience_panel(const auth::Member& member, const audience::Audience& saved,
                           const std::vector<model::HistoryEvent>& events) {
  // This one string drives four things below: the data-audience attribute, the selected option,
  // whether the invited editor is hidden, and the status line.
  const std::string mode(audience::to_string(saved.audience));
  std::string out =
      "<section id=\"audience-pane\" class=\"pane audience-pane\" role=\"tabpanel\" "
      "aria-labelledby=\"tab-audience\" hidden><div class=\"pane-heading\"><h2 "
      "id=\"audience-heading\">Audience</h2><span class=\"meta\">Who can open this app</span>"
      "</div><form id=\"audience-form\"";
  html::attr(out, "data-audience", mode);
  html::attr(out, "data-revision", std::to_string(saved.revision));
  out += "><label for=\"audience-choice\">Who can open this vop?</label><select "
         "id=\"audience-choice\" name=\"audience\">";
  for (const auto& [value, label] : kAudienceOptions) {
    out += "<option";
    html::attr(out, "value", value);
    if (value == mode) out += " selected";
    out += '>';
    html::append_escaped(out, label);
    out += "</option>";
  }
  out += "</select><div id=\"invited-editor\"";
  // The editor is written for every mode and is only hidden outside "invited", so the saved list
  // is always in the markup.
  if (mode != "invited") out += " hidden";
  out += "><label for=\"audience-invited\">Invited people and mail domains</label><textarea "
         "id=\"audience-invited\" name=\"invited\" rows=\"4\" spellcheck=\"false\" "
         "autocomplete=\"off\" aria-describedby=\"invited-help\" "
         "placeholder=\"ada@example.com\n@example.com\nMember UUID\">";
  for (std::size_t i = 0; i < saved.invited.size(); ++i) {
    if (i > 0) out += '\n';
    html::append_escaped(out, saved.invited[i]);
  }
  out += "</textarea><p id=\"invited-help\" class=\"meta\">One member UUID, email address or "
         "mail domain per line. People must still be current members of this organisation. "
         "Domains match exactly; an empty list admits no people.</p></div><p class=\"meta\">"
         "Machine bypass tokens keep working. Switching away from Invited clears its saved "
         "list; history keeps the previous list.</p><div class=\"action-row\">";
  namespace button = ui_components::primitives::button;
  out += button::render(button::Props{.label = "Apply audience",
                                      .button_type = "submit",
                                      .variant = button::Variant::Primary,
                                      .size = button::Size::Md});
  out += "<button id=\"reload-audience\" type=\"button\">Reload saved audience</button></div>"
         "<p id=\"audience-status\" class=\"meta\" role=\"status\">Saved audience: ";
  html::append_escaped(out, mode);
  out += "</p></form><details class=\"audience-history\"><summary>Audience history</summary>"
         "<ol>";
  // `events` arrive in ascending sequence, so walking them in reverse lists the newest first.
  // Other kinds are skipped, so a history with no audience changes leaves an empty list.
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if (event->kind != "audience.changed") continue;
    const nlohmann::json* from = audience_detail(event->details, "from");
    const nlohmann::json* to = audience_detail(event->details, "to");
    out += "<li><p><strong>";
    // A missing or non-string "from" reads as "Created", and a bad "to" reads as "Unknown
    // audience", so every entry renders with some text.
    html::append_escaped(out, from && from->is_string() ? from->get<std::string>()
                                                        : std::string("Created"));
    out += " → ";
    html::append_escaped(out, to && to->is_string() ? to->get<std::string>()
                                                    : std::string("Unknown audience"));
    out += "</strong> · <time";
    html::attr(out, "datetime", datetime_attr(event->created_at));
    out += '>';
    html::append_escaped(out, utc_text(event->created_at, "%d %b · %H:%M:%S UTC"));
    out += "</time></p><p class=\"meta\">";
    // No author label is passed here, so the text comes from the event's author kind and id, read
    // against the viewing member.
    html::append_escaped(out, author_of(event->author_kind, event->author_id, std::nullopt,
                                        member));
    out += " · ";
    html::append_escaped(out, event->client);
    out += "</p>";
    // Each invited list shows only if the event's details recorded it as an array; otherwise that
    // paragraph is left out.
    audience_entries(out, event->details, "invited_before", "Previously invited");
    audience_entries(out, event->details, "invited_after", "Now invited");
    out += "</li>";
  }
  out += "</ol></details></section>";
  return out;
}

}  // namespace brevant_vops::ui::view
