// The page shell, the error receipts and the entry card, byte for byte: attribute order, no
// whitespace between elements, and escaping of every value that comes from outside.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "ui/assets/assets.h"
#include "ui/views/shell.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

// Checks the page shell, the error receipts and the entry card by whole-string equality, so a
// change in attribute order, whitespace or escaping fails. The expected head is built from the
// same asset url and integrity helpers that the shell uses, then the member-only scripts and body
// parts are appended by hand. A shell without a member, a member's shell, receipt fragments by
// status and sign-in link, receipt pages with and without a label, and an entry card that is
// itself a receipt page are each checked against this head.
auth::Member viewer() {
  return auth::Member{model::Uuid::parse("11111111-1111-4111-8111-111111111111").value(),
                      model::Uuid::parse("22222222-2222-4222-8222-222222222222").value(),
                      "acme", "ada+<x>@acme.example", "owner"};
}

// Only the theme script is asked for without defer; every other script in the expected page is
// deferred.
std::string script(std::string_view name, bool deferred) {
  return "<script src=\"" + assets::url(name) + "\" integrity=\"" + assets::integrity(name) +
         "\" crossorigin=\"anonymous\"" + (deferred ? " defer" : "") + "></script>";
}

// Stylesheet links carry the same integrity and crossorigin pair as the scripts.
std::string sheet(std::string_view name) {
  return "<link rel=\"stylesheet\" href=\"" + assets::url(name) + "\" integrity=\"" +
         assets::integrity(name) + "\" crossorigin=\"anonymous\">";
}

// brand_attr is inserted unchanged, so callers pass text that is already escaped. The inline
// script adds bx-embedded when the page is framed, and also when comparing window.self with
// window.top throws.
std::string head_until_member_scripts(std::string_view brand_attr) {
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Vops · Brevant</title><meta "
      "name=\"brevant-brand\" content=\"" +
      std::string(brand_attr) +
      "\"><meta name=\"htmx-config\" content=\"{&quot;historyCacheSize&quot;:0,&quot;allowEval&"
      "quot;:false,&quot;allowScriptTags&quot;:false,&quot;selfRequestsOnly&quot;:true}\"><script>"
      "try{if(window.self!==window.top)document.documentElement.classList.add('bx-embedded')}"
      "catch(e){document.documentElement.classList.add('bx-embedded')}</script>";
  // The theme script is the one synchronous script, and it is loaded before any stylesheet.
  out += script("brevant-theme.js", false);
  for (auto name : {"maud-ui.css", "brevant-theme.css", "brevant-header.css", "brevant-dock.css",
                    "ui.css"})
    out += sheet(name);
  for (auto name : {"brevant-header.js", "brevant-accent-audition.js", "brevant-dock.js",
                    "chrome.js"})
    out += script(name, true);
  return out;
}

// With no member the brand is empty, body has no data-org, the fallback reads Organisation
// desktop, and there is no error line, dialog, noscript or dock.
TEST(PageShell, WithoutAMemberCarriesOnlyTheChrome) {
  auto page = view::fleet_shell(nullptr, std::nullopt, "", "<main id=\"workspace\"></main>", false);
  EXPECT_EQ(page, head_until_member_scripts("") +
                      "</head><body hx-history=\"false\"><a class=\"skip-link\" "
                      "href=\"#workspace\">Skip to content</a><div id=\"brevant-header\" "
                      "data-shell=\"chrome\"><nav class=\"fleet-fallback\"><a href=\"/ui/vops\">"
                      "Brevant / Vops</a><span>Organisation desktop</span></nav></div><main "
                      "id=\"workspace\"></main></body></html>");
}

// Every outside value is escaped: the org label's & and " become &amp; and &quot; while the
// apostrophe stays, the brand JSON's quotes become &quot;, and the email's angle brackets become
// entities. The four member scripts come after the chrome scripts, and body takes data-org from
// the member's org id.
TEST(PageShell, AMembersPageCarriesTheMemberPartsAndEscapesWhatItIsGiven) {
  auto member = viewer();
  auto page = view::fleet_shell(&member, "a&b \"co\" o'k", R"({"accent":"#112233"})", "<main></main>",
                                true);
  std::string expected = head_until_member_scripts("{&quot;accent&quot;:&quot;#112233&quot;}");
  for (auto name : {"htmx.min.js", "codemirror.js", "ui.js", "triggers.js"})
    expected += script(name, true);
  expected +=
      "</head><body hx-history=\"false\" data-org=\"22222222-2222-4222-8222-222222222222\"><a "
      "class=\"skip-link\" href=\"#workspace\">Skip to content</a><div id=\"brevant-header\" "
      "data-shell=\"chrome\" data-user-email=\"ada+&lt;x&gt;@acme.example\" data-org-name=\"a&amp;b "
      "&quot;co&quot; o'k\"><nav class=\"fleet-fallback\"><a href=\"/ui/vops\">Brevant / Vops</a>"
      "<span>a&amp;b &quot;co&quot; o'k</span></nav></div><main></main><p id=\"ui-error\" "
      "class=\"global-error\" role=\"alert\"></p><dialog id=\"action-dialog\" "
      "aria-labelledby=\"dialog-title\" aria-describedby=\"dialog-message\"><h2 "
      "id=\"dialog-title\"></h2><p id=\"dialog-message\"></p><div id=\"dialog-actions\" "
      "class=\"action-row\"></div></dialog><noscript><p class=\"global-error\">JavaScript is "
      "needed for save, preview refresh and live logs. File source remains readable "
      "below.</p></noscript><footer id=\"brevant-dock\" data-shell=\"chrome\" "
      "aria-label=\"Platform navigation\"></footer></body></html>";
  EXPECT_EQ(page, expected);
}

TEST(Receipts, FragmentsByStatusAndLabel) {
  const std::string link = "https://acme.org.test/auth/login?next=/ui/vops";
  struct Case {
    ApiError error;
    std::optional<std::string> sign_in;
    std::string markup;
  };
  // The message is escaped both in data-error-message and in the paragraph. A sign-in link is
  // rendered only for 401 and 403 when a link is given.
  const std::vector<Case> cases = {
      {ApiError(401, "SESSION_REQUIRED", "Sign in <now> & \"go\""), link,
       "<section class=\"error-receipt\" data-error-message=\"Sign in &lt;now&gt; &amp; "
       "&quot;go&quot;\" data-error-code=\"SESSION_REQUIRED\" role=\"alert\"><h1>Open your "
       "organisation’s vops</h1><p>Sign in &lt;now&gt; &amp; &quot;go&quot;</p><a "
       "class=\"entry-action\" href=\"https://acme.org.test/auth/login?next=/ui/vops\">Sign in "
       "to your organisation</a><small>SESSION_REQUIRED</small></section>"},
      {ApiError(403, "ORG_MEMBERSHIP_REQUIRED", "You must be a member of this organisation."),
       link,
       "<section class=\"error-receipt\" data-error-message=\"You must be a member of this "
       "organisation.\" data-error-code=\"ORG_MEMBERSHIP_REQUIRED\" role=\"alert\"><h1>Open your "
       "organisation’s vops</h1><p>You must be a member of this organisation.</p><a "
       "class=\"entry-action\" href=\"https://acme.org.test/auth/login?next=/ui/vops\">Sign in "
       "to your organisation</a><small>ORG_MEMBERSHIP_REQUIRED</small></section>"},
      // No link for other statuses, nor without an organisation to sign in to.
      {ApiError::missing(), link,
       "<section class=\"error-receipt\" data-error-message=\"This vop or record was not found "
       "in your organisation.\" data-error-code=\"NOT_FOUND\" role=\"alert\"><h1>Open your "
       "organisation’s vops</h1><p>This vop or record was not found in your "
       "organisation.</p><small>NOT_FOUND</small></section>"},
      {ApiError(401, "SESSION_REQUIRED", "x'y"), std::nullopt,
       "<section class=\"error-receipt\" data-error-message=\"x'y\" "
       "data-error-code=\"SESSION_REQUIRED\" role=\"alert\"><h1>Open your organisation’s "
       "vops</h1><p>x'y</p><small>SESSION_REQUIRED</small></section>"},
  };
  // Streaming the error into the failure message shows which case failed.
  for (const auto& c : cases)
    EXPECT_EQ(view::receipt_fragment(c.error, c.sign_in), c.markup) << c.error;
}

// A receipt page is the shell with no member, the label, an empty brand and the fragment wrapped
// in a vop-entry main.
TEST(Receipts, PageWrapsTheFragmentWithoutAMember) {
  auto with_label = view::receipt_page("acme", "<section>x</section>");
  EXPECT_EQ(with_label, view::fleet_shell(nullptr, "acme", "",
                                          "<main id=\"workspace\" class=\"vop-entry\"><section>x"
                                          "</section></main>",
                                          true));
  // Without a label, the fallback reads Organisation desktop and the dock is left out.
  auto without = view::receipt_page(std::nullopt, "<section>x</section>");
  EXPECT_NE(without.find("<span>Organisation desktop</span>"), std::string::npos);
  EXPECT_EQ(without.find("brevant-dock\" data-shell"), std::string::npos);
}

// The domain is put into an address template that keeps a literal {org} placeholder for the reader
// to replace.
TEST(EntryCard, PointsToTheOrganisationsOwnAddress) {
  EXPECT_EQ(view::entry_card("org.test"),
            view::receipt_page(
                std::nullopt,
                "<section class=\"entry-card\"><p class=\"eyebrow\">Your organisation / Vops</p>"
                "<h1>Open vops from your organisation’s desktop</h1><p>Open vops from your "
                "organisation's desktop: <code>https://{org}.org.test/ui/vops</code></p><p "
                "class=\"subtle\">Replace {org} with your organisation’s address. Your desktop "
                "sign-in gives you access to vops.</p></section>"));
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
