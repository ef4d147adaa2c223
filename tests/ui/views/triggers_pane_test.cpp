// The Triggers pane's fixed markup: the mail address and the files the attach forms offer.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "model/mail.h"
#include "ui/views/triggers_pane.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

// Renders the Triggers pane for a vop named billing whose version has two files, one with quote,
// ampersand and angle bracket in its name. It checks that the hidden flag changes only the opening
// tag, that the inbox address is built from the vop name, the org slug and the mail domain, that
// both attach forms list the files sorted and escaped, and that the schedule fields have their
// defaults. A version with no files still renders both selects, empty.
model::Uuid uuid(std::string_view text) { return model::Uuid::parse(text).value(); }

auth::Member viewer() {
  return auth::Member{uuid("11111111-1111-4111-8111-111111111111"),
                      uuid("22222222-2222-4222-8222-222222222222"), "acme", "ada@acme.example",
                      "owner"};
}

// The next search starts one past the last match, so overlapping matches are counted; the count is
// returned as text so a failed EXPECT_EQ prints it plainly.
std::string count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return std::to_string(n);
}

TEST(TriggersPane, MailAddressFilesAndHiddenFlag) {
  model::Vop vop;
  vop.name = "billing";
  model::Version version;
  version.files = {{"z.ts", ""}, {"a\"&<.ts", ""}};
  const std::string shown = triggers::pane(viewer(), vop, version, false);
  const std::string hidden = triggers::pane(viewer(), vop, version, true);
  EXPECT_TRUE(shown.starts_with("<section id=\"triggers-pane\" class=\"pane triggers-pane\" "
                                "role=\"tabpanel\" aria-labelledby=\"tab-triggers\"><div "
                                "class=\"pane-heading\">"));
  EXPECT_TRUE(hidden.starts_with("<section id=\"triggers-pane\" class=\"pane triggers-pane\" "
                                 "role=\"tabpanel\" aria-labelledby=\"tab-triggers\" hidden>"));
  // Cutting each string at its first > drops only the opening tag, so the rest of the pane must be
  // identical.
  EXPECT_EQ(hidden.substr(hidden.find('>')), shown.substr(shown.find('>')));
  EXPECT_NE(shown.find("<input id=\"inbox-address\" readonly value=\"billing@acme." +
                       std::string(model::mail_domain) + "\">"),
            std::string::npos);
  // The quote byte sorts before z, so a"&<.ts comes first; its name is escaped in both the value
  // and the label.
  const std::string options =
      "<select name=\"file_path\"><option value=\"a&quot;&amp;&lt;.ts\">a&quot;&amp;&lt;.ts"
      "</option><option value=\"z.ts\">z.ts</option></select>";
  // The same options appear twice, once in each attach form.
  EXPECT_EQ(count_of(shown, options), "2");
  // The interval field starts at 900 seconds and shows, while the cron field starts hidden.
  EXPECT_NE(shown.find("<label data-interval-field>Interval in seconds<input "
                       "name=\"interval_seconds\" type=\"number\" min=\"1\" step=\"1\" "
                       "value=\"900\"></label><label data-cron-field hidden>Five-field cron "
                       "(UTC)<input name=\"cron\" placeholder=\"0 9 * * 1-5\"></label>"),
            std::string::npos);

  model::Version empty;
  const std::string none = triggers::pane(viewer(), vop, empty, true);
  // With no files, both attach forms still render a select with no options.
  EXPECT_EQ(count_of(none, "<select name=\"file_path\"></select>"), "2");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
