// The vop screen: the root's data attributes, the heading, the editor's tabs and panels, the
// one-time token, the tab strip and panes, and the switched-off state.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "ui/runs_pane.h"
#include "ui/views/audience_panel.h"
#include "ui/views/guardrails.h"
#include "ui/views/screen.h"
#include "ui/views/triggers_pane.h"
#include "ui/views/versions.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

// Renders the vop screen from one fixture and checks the markup by exact prefix, exact suffix and
// exact substrings. ScreenFixture builds a vop whose current version is also its only version,
// with a saved audience and an empty history, and render hands all of it to view::screen with a
// fixed app domain. Tests may change the fixture's public fields before rendering. The tab-strip
// test builds its expected panes by calling the other views' own functions and then finds them in
// order, so it follows those views instead of copying their markup.
model::Uuid uuid(std::string_view text) { return model::Uuid::parse(text).value(); }

// kVersion is both the vop's current version id and the id of its only version, so data-version on
// the root is this value.
const model::Uuid kOrg = uuid("22222222-2222-4222-8222-222222222222");
const model::Uuid kVop = uuid("44444444-4444-4444-8444-444444444444");
const model::Uuid kVersion = uuid("a1111111-1111-4111-8111-111111111111");

// The member's org id equals kOrg, and its slug is what appears in data-org-slug and in the app
// address.
auth::Member viewer() {
  return auth::Member{uuid("11111111-1111-4111-8111-111111111111"), kOrg, "acme",
                      "ada@acme.example", "owner"};
}

// The fields are public so a test can change the vop, such as its disabled fields, before calling
// render; the saved audience's mode is what the heading shows as a badge.
struct ScreenFixture {
  auth::Member member = viewer();
  model::Vop vop;
  model::Version version;
  std::vector<model::Version> versions;
  audience::Audience saved{audience::Mode::invited, {}, 3};
  std::vector<model::HistoryEvent> history;

  // Only the file set and main file vary per test; the name, ids and the sequence 12 are fixed and
  // appear in the expected markup.
  ScreenFixture(model::FileSet files, std::string main_file) {
    vop.id = kVop;
    vop.org_id = kOrg;
    vop.name = "billing";
    vop.current_version_id = kVersion;
    version.id = kVersion;
    version.sequence = 12;
    version.main_file = std::move(main_file);
    version.files = std::move(files);
    // versions receives a copy of version made after it is filled, so later changes to version do
    // not reach the list.
    versions = {version};
  }

  // Without a token the one-time token section is left out; passing a string makes the screen
  // render it.
  std::string render(std::optional<std::string> token = std::nullopt) const {
    return view::screen(view::ScreenInput{.member = member,
                                          .vop = vop,
                                          .version = version,
                                          .versions = versions,
                                          .app_domain = "apps.test",
                                          .audience = saved,
                                          .history = history,
                                          .born_token = std::move(token)});
  }
};

// A plain substring test; an empty part always matches.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Screen, RootHeadingAndAddress) {
  const std::string out = ScreenFixture({{"main.ts", "x"}}, "main.ts").render();
  // The whole opening is compared, so attribute order on the root, the fixed main branch and the
  // audience badge all matter.
  EXPECT_TRUE(out.starts_with(
      "<main id=\"workspace\" class=\"vop-screen\" data-org=\"" + kOrg.str() + "\" data-vop=\"" +
      kVop.str() + "\" data-name=\"billing\" data-version=\"" + kVersion.str() +
      "\" data-branch=\"main\" data-app-domain=\"apps.test\" data-org-slug=\"acme\"><header "
      "class=\"page-heading\"><div><p class=\"eyebrow\"><a href=\"/ui/vops\">Vops</a> / acme</p>"
      "<h1>billing</h1></div><div class=\"vop-address\"><span id=\"current-audience\"><span "
      "class=\"mui-badge mui-badge--outline\">invited</span></span><a "
      "href=\"https://billing.acme.apps.test\" target=\"_blank\" rel=\"noopener noreferrer\">Open "
      "app ↗</a><span class=\"meta\">https://billing.acme.apps.test</span></div></header><div "
      "class=\"branch-bar\">"))
      << out.substr(0, 900);
  // The iframe starts with src equal to data-base-src, and both are the app address.
  EXPECT_TRUE(has(out, "<iframe id=\"rendered-app\" title=\"Rendered vop app\" "
                       "src=\"https://billing.acme.apps.test\" "
                       "data-base-src=\"https://billing.acme.apps.test\" sandbox=\"allow-scripts "
                       "allow-forms allow-same-origin\" referrerpolicy=\"no-referrer\"></iframe>"));
  // The save status reads the version's sequence, so 12 shows as v12.
  EXPECT_TRUE(has(out, "<span id=\"save-status\" class=\"meta\" role=\"status\">Saved · v12</span>"));
  EXPECT_TRUE(has(out, "<a id=\"source-link\" href=\"/v1/source/" + kOrg.str() + "/" +
                           kVop.str() + "\" target=\"_blank\""));
  // The page must close the future panes section, then the workspace grid, then main, with nothing
  // after.
  EXPECT_TRUE(out.ends_with("Coming in ITEM-13</span></section></div></main>"));
}

// The files are given as z.ts, main.ts, a.ts and come out in path order as tabs 0, 1, 2. Only the
// main file's tab is selected, has tabindex 0 and carries the marker.
TEST(Screen, FilesNumberedInPathOrderWithTheMainFileSelected) {
  const std::string out =
      ScreenFixture({{"z.ts", "<b>&"}, {"main.ts", "\nlead"}, {"a.ts", ""}}, "main.ts").render();
  EXPECT_TRUE(has(
      out,
      "<div class=\"file-tabs\" role=\"tablist\" aria-label=\"Vop files\"><button id=\"file-tab-0\" "
      "type=\"button\" role=\"tab\" aria-controls=\"file-panel-0\" aria-selected=\"false\" "
      "tabindex=\"-1\" data-file-index=\"0\" title=\"a.ts\">a.ts</button><button id=\"file-tab-1\" "
      "type=\"button\" role=\"tab\" aria-controls=\"file-panel-1\" aria-selected=\"true\" "
      "tabindex=\"0\" data-file-index=\"1\" title=\"main.ts\">main.ts<span class=\"main-marker\">"
      "request</span></button><button id=\"file-tab-2\" type=\"button\" role=\"tab\" "
      "aria-controls=\"file-panel-2\" aria-selected=\"false\" tabindex=\"-1\" "
      "data-file-index=\"2\" title=\"z.ts\">z.ts</button></div>"));
  // Only the selected panel lacks hidden. Each textarea body starts with an extra newline, because
  // HTML drops the first newline after a textarea tag; a source that itself starts with a newline
  // therefore keeps it. Source text is escaped, so <b>& becomes &lt;b&gt;&amp;.
  EXPECT_TRUE(has(
      out,
      "<div class=\"editor-files\"><div id=\"file-panel-0\" class=\"file-panel\" role=\"tabpanel\" "
      "aria-labelledby=\"file-tab-0\" hidden><textarea data-path=\"a.ts\" data-source=\"\" "
      "aria-label=\"Edit a.ts\" spellcheck=\"false\" autocomplete=\"off\">\n</textarea><div "
      "class=\"cm-host\"></div></div><div id=\"file-panel-1\" class=\"file-panel\" "
      "role=\"tabpanel\" aria-labelledby=\"file-tab-1\"><textarea data-path=\"main.ts\" "
      "data-source=\"CmxlYWQ=\" aria-label=\"Edit main.ts\" spellcheck=\"false\" "
      "autocomplete=\"off\">\n\nlead</textarea><div class=\"cm-host\"></div></div><div "
      "id=\"file-panel-2\" class=\"file-panel\" role=\"tabpanel\" aria-labelledby=\"file-tab-2\" "
      "hidden><textarea data-path=\"z.ts\" data-source=\"PGI+Jg==\" aria-label=\"Edit z.ts\" "
      "spellcheck=\"false\" autocomplete=\"off\">\n&lt;b&gt;&amp;</textarea>"));

  // A main file that is not among the files selects nothing.
  const std::string none = ScreenFixture({{"a.ts", ""}}, "gone.ts").render();
  // With no tab selected, even the first panel stays hidden.
  EXPECT_FALSE(has(none, "aria-selected=\"true\" tabindex=\"0\" data-file-index"));
  EXPECT_TRUE(has(none, "aria-labelledby=\"file-tab-0\" hidden>"));
}

// The token is escaped as an attribute value, so tok"en becomes tok&quot;en, and the section sits
// right before the workspace grid.
TEST(Screen, TheOneTimeTokenOnlyWhenGiven) {
  ScreenFixture fixture({{"main.ts", ""}}, "main.ts");
  EXPECT_FALSE(has(fixture.render(), "born-token"));
  EXPECT_TRUE(has(fixture.render("tok\"en"),
                  "<details id=\"born-token\" class=\"one-time-token\"><summary>Your default "
                  "machine token · shown once</summary><p>Use this token for authenticated calls "
                  "to this vop. Keep it somewhere private; it will not appear on a later visit.</p>"
                  "<label for=\"token-value\">Default token</label><input id=\"token-value\" "
                  "readonly value=\"tok&quot;en\" autocomplete=\"off\" spellcheck=\"false\"><button "
                  "type=\"button\" data-dismiss-token>Dismiss token</button></details><div "
                  "class=\"workspace-grid\">"));
}

TEST(Screen, TabStripAndPanesInOrder) {
  ScreenFixture fixture({{"main.ts", ""}}, "main.ts");
  const std::string out = fixture.render();
  // Log is the tab selected at first; Runs follows it, unselected and with tabindex -1.
  EXPECT_TRUE(has(out,
                  "<div class=\"tab-strip\" role=\"tablist\" aria-label=\"Vop details\"><button "
                  "class=\"tab\" type=\"button\" role=\"tab\" id=\"tab-log\" "
                  "aria-controls=\"log-pane\" aria-selected=\"true\" tabindex=\"0\" "
                  "data-tab=\"log\">Log</button><button class=\"tab\" type=\"button\" role=\"tab\" "
                  "id=\"tab-runs\" aria-controls=\"runs-pane\" aria-selected=\"false\" "
                  "tabindex=\"-1\" data-tab=\"runs\">Runs</button>"));
  // The panes that other views write are inserted unchanged, in order.
  const std::vector<std::string> parts = {
      "<section id=\"log-pane\"",
      "<div id=\"log-poll\" hx-get=\"/v1/vops/" + kVop.str() + "/log?after=\"",
      runs::pane_with("billing", {}, "Loading the last 20 runs…", false, true),
      "<div id=\"versions-list\">" + view::version_list(fixture.member, fixture.vop,
                                                        fixture.versions) + "</div>",
      triggers::pane(fixture.member, fixture.vop, fixture.version, true),
      view::audience_panel(fixture.member, fixture.saved, fixture.history),
      "<div id=\"store-body\"><p class=\"pane-note\" role=\"status\">Loading the schema…</p></div>"
      "<div id=\"store-loader\" hx-get=\"/ui/vops/billing/store\" hx-trigger=\"load\" "
      "hx-swap=\"none\" aria-hidden=\"true\"></div></section></div>" +
          guardrails::switch_form(fixture.vop) + "<div class=\"future-panes\">",
  };
  // Each search starts just after the previous match, so every part must follow the one before it;
  // a part found only earlier fails. ASSERT stops at the first missing part and prints its first
  // 120 characters.
  std::size_t at = 0;
  for (const auto& part : parts) {
    auto found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part.substr(0, 120);
    at = found + part.size();
  }
}

// Fills every disabled field on the vop, then expects the banner right after the header and no
// disable form; a fresh fixture shows the reverse.
TEST(Screen, SwitchedOffShowsTheBannerInsteadOfTheForm) {
  ScreenFixture fixture({{"main.ts", ""}}, "main.ts");
  fixture.vop.disabled_reason = "Maintenance";
  fixture.vop.disabled_at = model::parse_time("2026-03-05T14:07:05Z").value();
  fixture.vop.disabled_by_kind = model::AuthorKind::member;
  fixture.vop.disabled_by_id = uuid("55555555-5555-4555-8555-555555555555");
  const std::string out = fixture.render();
  EXPECT_TRUE(has(out, "</header>" + guardrails::banner(fixture.vop) + "<div class=\"branch-bar\">"));
  EXPECT_FALSE(has(out, "disable-vop"));
  // A fresh fixture has none of the disabled fields set, so it is the switched-on case.
  const std::string on = ScreenFixture({{"main.ts", ""}}, "main.ts").render();
  EXPECT_TRUE(has(on, "</header><div class=\"branch-bar\">"));
  EXPECT_TRUE(has(on, "<details id=\"disable-vop\""));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
