// The Audience pane: the saved audience as a form, and the history of audience changes newest
// first, byte for byte.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "ui/views/audience_panel.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// Parses the fixed ids below; each is a well-formed UUID literal.
model::Uuid uuid(std::string_view text) { return model::Uuid::parse(text).value(); }

// kViewer is the signed-in member, whose email the view can show. kOther is a member the view
// knows only by id.
const model::Uuid kViewer = uuid("11111111-1111-4111-8111-111111111111");
const model::Uuid kOther = uuid("33333333-3333-4333-8333-333333333333");

auth::Member viewer() {
  return auth::Member{kViewer, uuid("22222222-2222-4222-8222-222222222222"), "acme",
                      "ada@acme.example", "owner"};
}

// Builds a history event authored by a member through the "vops-ui" client, at the given RFC 3339
// instant.
model::HistoryEvent event(std::string kind, json details, model::Uuid author,
                          std::string_view at) {
  model::HistoryEvent e;
  e.kind = std::move(kind);
  e.details = std::move(details);
  e.author_kind = model::AuthorKind::member;
  e.author_id = author;
  e.client = "vops-ui";
  e.created_at = model::parse_time(at).value();
  return e;
}

// Expected markup from the section's start through the opening <ol> of the history. mode fills
// data-audience and the status line, and selected_at picks the selected option. editor_hidden
// hides the invited editor, and invited is the textarea body, which the caller passes already
// escaped.
std::string head(std::string_view mode, std::string_view revision, std::string_view selected_at,
                 bool editor_hidden, std::string_view invited) {
  std::string options;
  // The three options always appear in this order; only the selected mark moves.
  for (auto [value, label] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"members", "Members · everyone in this organisation"},
           {"invited", "Invited · listed organisation members"},
           {"public", "Public · anyone on the internet"}}) {
    options += "<option value=\"" + std::string(value) + "\"" +
               (value == selected_at ? " selected" : "") + ">" + std::string(label) + "</option>";
  }
  return "<section id=\"audience-pane\" class=\"pane audience-pane\" role=\"tabpanel\" "
         "aria-labelledby=\"tab-audience\" hidden><div class=\"pane-heading\"><h2 "
         "id=\"audience-heading\">Audience</h2><span class=\"meta\">Who can open this app</span>"
         "</div><form id=\"audience-form\" data-audience=\"" + std::string(mode) +
         "\" data-revision=\"" + std::string(revision) + "\"><label for=\"audience-choice\">Who "
         "can open this vop?</label><select id=\"audience-choice\" name=\"audience\">" + options +
         "</select><div id=\"invited-editor\"" + (editor_hidden ? " hidden" : "") +
         "><label for=\"audience-invited\">Invited people and mail domains</label><textarea "
         "id=\"audience-invited\" name=\"invited\" rows=\"4\" spellcheck=\"false\" "
         "autocomplete=\"off\" aria-describedby=\"invited-help\" placeholder=\"ada@example.com\n"
         "@example.com\nMember UUID\">" + std::string(invited) + "</textarea><p id=\"invited-help\" "
         "class=\"meta\">One member UUID, email address or mail domain per line. People must "
         "still be current members of this organisation. Domains match exactly; an empty list "
         "admits no people.</p></div><p class=\"meta\">Machine bypass tokens keep working. "
         "Switching away from Invited clears its saved list; history keeps the previous list.</p>"
         "<div class=\"action-row\"><button class=\"mui-btn mui-btn--primary mui-btn--md\" "
         "type=\"submit\" aria-disabled=\"false\">Apply audience</button><button "
         "id=\"reload-audience\" type=\"button\">Reload saved audience</button></div><p "
         "id=\"audience-status\" class=\"meta\" role=\"status\">Saved audience: " +
         std::string(mode) + "</p></form><details class=\"audience-history\"><summary>Audience "
         "history</summary><ol>";
}

// The revision -7 is printed as is. The vop.created event is not an audience change, so the
// history list stays empty and the editor is hidden for the members mode.
TEST(AudiencePanel, SavedMembersWithoutHistory) {
  audience::Audience saved{audience::Mode::members, {}, -7};
  EXPECT_EQ(view::audience_panel(viewer(), saved,
                                 {event("vop.created", json::object(), kViewer,
                                        "2026-09-04T03:07:09Z")}),
            head("members", "-7", "members", true, "") + "</ol></details></section>");
}

TEST(AudiencePanel, InvitedEntriesAndHistoryNewestFirst) {
  // The revision is the largest std::int64_t and is printed in full. The entries fill the textarea
  // one per line, with & escaped.
  audience::Audience saved{audience::Mode::invited, {"@b.example", "a&b@x.example"},
                           9223372036854775807};
  // Only the two audience.changed events appear, newest first, and vop.saved is skipped. A change
  // from null reads "Created → members".
  const std::vector<model::HistoryEvent> events = {
      event("audience.changed", json{{"from", nullptr}, {"to", "members"}}, kViewer,
            "2026-09-04T03:07:09Z"),
      event("vop.saved", json::object(), kViewer, "2026-09-04T03:08:00Z"),
      event("audience.changed",
            json{{"from", "members"}, {"to", "invited"}, {"invited_before", json::array()},
                 {"invited_after", json::array({"@b.example", 5})}},
            kOther, "2026-09-05T10:00:00.5Z"),
  };
  // The empty invited_before shows as "None", and the non-string 5 as "Invalid recorded entry".
  // The .5 seconds stay in the datetime attribute only. kViewer is shown by email, kOther as
  // "member <id>".
  EXPECT_EQ(view::audience_panel(viewer(), saved, events),
            head("invited", "9223372036854775807", "invited", false,
                 "@b.example\na&amp;b@x.example") +
                "<li><p><strong>members → invited</strong> · <time "
                "datetime=\"2026-09-05T10:00:00.500+00:00\">05 Sep · 10:00:00 UTC</time></p><p "
                "class=\"meta\">member " + kOther.str() + " · vops-ui</p><p class=\"meta\">"
                "Previously invited: None</p><p class=\"meta\">Now invited: <code>@b.example"
                "</code> <code>Invalid recorded entry</code> </p></li><li><p><strong>Created → "
                "members</strong> · <time datetime=\"2026-09-04T03:07:09+00:00\">04 Sep · "
                "03:07:09 UTC</time></p><p class=\"meta\">ada@acme.example · member · vops-ui</p>"
                "</li></ol></details></section>");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
