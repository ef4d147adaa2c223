// The vop list page and the two components it uses, byte for byte.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "ui/views/components.h"
#include "ui/views/list.h"
#include "ui/views/time_text.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

namespace button = ui_components::primitives::button;
namespace badge = ui_components::primitives::badge;

model::Uuid uuid(std::string_view text) { return model::Uuid::parse(text).value(); }

const model::Uuid kViewer = uuid("11111111-1111-4111-8111-111111111111");
const model::Uuid kOther = uuid("33333333-3333-4333-8333-333333333333");

auth::Member viewer() {
  return auth::Member{kViewer, uuid("22222222-2222-4222-8222-222222222222"), "acme",
                      "ada@acme.example", "owner"};
}

// Parses an RFC 3339 test instant; every literal in this file is well formed.
model::Time at(std::string_view text) { return model::parse_time(text).value(); }

// The label and aria-label are escaped, while icon markup is inserted raw. Setting disabled adds
// both the disabled attribute and aria-disabled="true", and without a button_type the type is
// "button".
TEST(Components, ButtonsByState) {
  struct Case {
    button::Props props;
    std::string markup;
  };
  const std::vector<Case> cases = {
      {{.label = "Create <vop>", .button_type = "submit", .variant = button::Variant::Primary,
        .size = button::Size::Md},
       "<button class=\"mui-btn mui-btn--primary mui-btn--md\" type=\"submit\" "
       "aria-disabled=\"false\">Create &lt;vop&gt;</button>"},
      {{.label = "Off", .icon_start = "<svg></svg>", .icon_end = "<i></i>",
        .aria_label = "Switch \"off\"", .disabled = true, .variant = button::Variant::Danger,
        .size = button::Size::IconXs},
       "<button class=\"mui-btn mui-btn--danger mui-btn--icon-xs\" type=\"button\" disabled "
       "aria-disabled=\"true\" aria-label=\"Switch &quot;off&quot;\"><span class=\"mui-btn__icon\" "
       "data-icon=\"inline-start\" aria-hidden=\"true\"><svg></svg></span>Off<span "
       "class=\"mui-btn__icon\" data-icon=\"inline-end\" aria-hidden=\"true\"><i></i></span>"
       "</button>"},
  };
  for (const auto& c : cases) EXPECT_EQ(button::render(c.props), c.markup);
}

// Giving an href turns the badge into an <a> with & escaped in the link. Modifier classes follow
// the order variant, mono, chip. The icon goes in raw, while the label and kbd are escaped.
TEST(Components, BadgesByShape) {
  struct Case {
    badge::Props props;
    std::string markup;
  };
  const std::vector<Case> cases = {
      {{.label = "members", .variant = badge::Variant::Outline},
       "<span class=\"mui-badge mui-badge--outline\">members</span>"},
      {{.label = "a&b", .href = "/x?a=1&b=2", .icon = "<svg/>", .count = "3", .kbd = "<K>",
        .mono = true, .chip = true, .variant = badge::Variant::Rose},
       "<a class=\"mui-badge mui-badge--rose mui-badge--mono mui-badge--chip\" "
       "href=\"/x?a=1&amp;b=2\" data-icon=\"inline-start\"><svg/>a&amp;b<span "
       "class=\"mui-badge__count\">3</span><span class=\"mui-badge__kbd\">&lt;K&gt;</span></a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(badge::render(c.props), c.markup);
}

// Milliseconds appear in the attribute only when non-zero. The text form cuts rather than rounds,
// so 03:07:59.999 shows as 03:07.
TEST(TimeText, FractionsStayInTheAttributeOnly) {
  EXPECT_EQ(view::datetime_attr(at("2026-09-04T03:07:09.25Z")), "2026-09-04T03:07:09.250+00:00");
  EXPECT_EQ(view::datetime_attr(at("2026-09-04T03:07:09Z")), "2026-09-04T03:07:09+00:00");
  EXPECT_EQ(view::utc_text(at("2026-09-04T03:07:59.999Z"), "%d %b · %H:%M UTC"),
            "04 Sep · 03:07 UTC");
}

// The org slug "acme" from viewer() appears in the eyebrow.
const std::string kListHeading =
    "<main id=\"workspace\" class=\"vop-list\"><header class=\"page-heading\"><div><p "
    "class=\"eyebrow\">acme / Build</p><h1>Vops</h1><p class=\"subtle\">Small apps, owned by your "
    "organisation.</p></div><a href=\"#new-vop-name\" class=\"text-link\">Make a vop "
    "↓</a></header><section class=\"list-table\" aria-label=\"Organisation vops\">";

// The shared tail after the list: the remix form and the create form, which posts to /ui/vops.
const std::string kListForms =
    "</section><section class=\"new-vop\"><h2>Remix a shared vop</h2><form "
    "id=\"remix-shared-form\"><label>Source link<input name=\"source\" type=\"url\" required "
    "placeholder=\"https://vops.example/v1/source/…\"></label><label>New vop name<input "
    "name=\"name\" required pattern=\"[a-z0-9]([a-z0-9\\-]*[a-z0-9])?\" "
    "maxlength=\"63\"></label><p class=\"meta\">Copies files, triggers, store schema and secret "
    "names into this organisation. Secret values, rows and stored files stay with the "
    "source.</p><button class=\"mui-btn mui-btn--outline mui-btn--md\" type=\"submit\" "
    "aria-disabled=\"false\">Review remix</button></form></section><section "
    "class=\"new-vop\"><div><h2>Make a vop</h2><p class=\"subtle\">One name. One file. A place "
    "to start.</p></div><form id=\"new-vop-form\" method=\"post\" action=\"/ui/vops\" "
    "hx-post=\"/ui/vops\" hx-target=\"#workspace\" hx-swap=\"outerHTML\" "
    "hx-disabled-elt=\"find button\"><label for=\"new-vop-name\">Vop name</label><div "
    "class=\"action-row\"><input id=\"new-vop-name\" type=\"text\" name=\"name\" required "
    "maxlength=\"63\" pattern=\"[a-z0-9]([a-z0-9\\-]*[a-z0-9])?\" placeholder=\"hello-world\" "
    "autocomplete=\"off\" aria-describedby=\"name-help\"><button class=\"mui-btn "
    "mui-btn--primary mui-btn--md\" type=\"submit\" aria-disabled=\"false\">Create "
    "vop</button></div><p id=\"name-help\" class=\"meta\">Lowercase letters, numbers and "
    "hyphens. Private to members.</p><p class=\"htmx-indicator\" role=\"status\">Creating your "
    "vop and preparing its runtime…</p></form></section></main>";

// With no vops, the empty-state block replaces the column header and rows.
TEST(VopList, EmptyOrganisationShowsTheEmptyState) {
  EXPECT_EQ(view::list(viewer(), {}),
            kListHeading +
                "<div class=\"empty-state\"><h2>Your first vop starts here.</h2><p>Give it a "
                "name. It starts with a hello handler, private to your organisation.</p></div>" +
                kListForms);
}

// The owner is shown by email only when it is the viewer; otherwise the raw id is shown. A member
// author is rendered as email · member · client, and its author_label is ignored.
TEST(VopList, RowsNameOwnerAuthorAndLastRun) {
  model::Vop own;
  own.id = uuid("44444444-4444-4444-8444-444444444444");
  own.owner_member_id = kViewer;
  own.name = "hello";
  own.audience = "members";
  own.updated_at = at("2026-09-04T03:07:09Z");
  own.last_run_at = at("2026-09-05T10:00:01.5Z");
  model::Version by_viewer;
  by_viewer.author_kind = model::AuthorKind::member;
  by_viewer.author_id = kViewer;
  by_viewer.author_label = "ignored";
  by_viewer.client = "vops-ui";

  // Shares the update time with `own`, but has another owner and no recorded run.
  model::Vop theirs = own;
  theirs.id = uuid("55555555-5555-4555-8555-555555555555");
  theirs.owner_member_id = kOther;
  theirs.name = "board";
  theirs.audience = "public";
  theirs.last_run_at.reset();
  // A colleague author is shown by its escaped label and client, with no kind word. The missing
  // last run reads "No run recorded", and the last run drops the year while the last change keeps
  // it.
  model::Version by_colleague = by_viewer;
  by_colleague.author_kind = model::AuthorKind::colleague;
  by_colleague.author_id = kOther;
  by_colleague.author_label = "Helper <bot>";
  by_colleague.client = "comms";

  EXPECT_EQ(
      view::list(viewer(), {{own, by_viewer}, {theirs, by_colleague}}),
      kListHeading +
          "<div class=\"list-head\" aria-hidden=\"true\"><span>Name / Owner</span><span>Audience"
          "</span><span>Last change / Author</span><span>Last run</span></div>"
          "<article class=\"vop-row\" data-lineage-vop=\"44444444-4444-4444-8444-444444444444\">"
          "<div><a class=\"vop-name\" href=\"/ui/vops/hello\">hello</a><p class=\"meta\" "
          "title=\"11111111-1111-4111-8111-111111111111\">Owner: ada@acme.example</p><p "
          "class=\"meta\" data-lineage></p></div><div data-vop-audience=\"members\"><span "
          "class=\"mui-badge mui-badge--outline\">members</span></div><div><time "
          "datetime=\"2026-09-04T03:07:09+00:00\">04 Sep 2026 · 03:07 UTC</time><p "
          "class=\"meta\">ada@acme.example · member · vops-ui</p></div><div class=\"meta\"><time "
          "datetime=\"2026-09-05T10:00:01.500+00:00\">05 Sep · 10:00 UTC</time></div></article>"
          "<article class=\"vop-row\" data-lineage-vop=\"55555555-5555-4555-8555-555555555555\">"
          "<div><a class=\"vop-name\" href=\"/ui/vops/board\">board</a><p class=\"meta\" "
          "title=\"33333333-3333-4333-8333-333333333333\">Owner: "
          "33333333-3333-4333-8333-333333333333</p><p class=\"meta\" data-lineage></p></div><div "
          "data-vop-audience=\"public\"><span class=\"mui-badge mui-badge--outline\">public"
          "</span></div><div><time datetime=\"2026-09-04T03:07:09+00:00\">04 Sep 2026 · 03:07 "
          "UTC</time><p class=\"meta\">Helper &lt;bot&gt; · comms</p></div><div "
          "class=\"meta\">No run recorded</div></article>" +
          kListForms);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
