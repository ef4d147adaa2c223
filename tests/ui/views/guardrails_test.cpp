// Switching a vop off and on from its screen: exactly one of the banner and the switch-off form
// for a vop, byte for byte.
#include <gtest/gtest.h>

#include "ui/views/guardrails.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

model::Uuid uuid(std::string_view text) { return model::Uuid::parse(text).value(); }

// A vop that is switched on, with a fixed id and the given name.
model::Vop vop_named(std::string name) {
  model::Vop vop;
  vop.id = uuid("44444444-4444-4444-8444-444444444444");
  vop.name = std::move(name);
  return vop;
}

// A switched-off "billing" vop whose reason holds <, >, " and & to check escaping. The label is
// optional, and the author kind drives the wording when the label is absent.
model::Vop switched_off(std::optional<std::string> label, model::AuthorKind kind) {
  model::Vop vop = vop_named("billing");
  vop.disabled_reason = "It <charged> \"twice\" & more";
  vop.disabled_at = model::parse_time("2026-03-05T14:07:05.250Z").value();
  vop.disabled_by_kind = kind;
  vop.disabled_by_id = uuid("55555555-5555-4555-8555-555555555555");
  vop.disabled_by_label = std::move(label);
  return vop;
}

// The form posts to the vop's own /disable path and caps the reason at 500 characters.
const std::string kSwitchForm =
    "<details id=\"disable-vop\" class=\"disable-vop\"><summary>Switch this vop off</summary><p "
    "class=\"meta\">It will stop serving its web address, stop running its schedules and stop "
    "accepting email. Nothing is deleted, and you can switch it back on at any time.</p><form "
    "class=\"disable-form\" hx-post=\"/ui/vops/billing/disable\" hx-target=\"#workspace\" "
    "hx-swap=\"outerHTML\"><label for=\"disable-reason\">Why are you switching it off?</label>"
    "<input id=\"disable-reason\" name=\"reason\" required maxlength=\"500\" autocomplete=\"off\" "
    "placeholder=\"It is charging customers twice\"><p class=\"meta\">Whoever finds this vop "
    "switched off — including you next month — sees what you write here.</p><button "
    "type=\"submit\">Switch it off</button></form></details>";

// who is inserted raw, so callers pass it already escaped. The .250 seconds stay in the datetime
// attribute, while the text shows only the minute.
std::string banner_for(std::string_view who) {
  return "<section id=\"disabled-banner\" class=\"disabled-banner\" role=\"alert\" "
         "data-disabled=\"true\"><div class=\"disabled-said\"><p class=\"disabled-headline\">This "
         "vop is switched off.</p><blockquote class=\"disabled-reason\">It &lt;charged&gt; "
         "&quot;twice&quot; &amp; more</blockquote><p class=\"disabled-who\">" +
         std::string(who) +
         " switched it off on <time datetime=\"2026-03-05T14:07:05.250+00:00\">05 Mar 2026 at "
         "14:07 UTC</time>.</p><p class=\"meta\">While it is off it serves nothing at its web "
         "address, runs no schedule, and accepts no email. Everyone who tries is told this, and "
         "told why.</p></div><form class=\"disabled-switch\" hx-post=\"/ui/vops/billing/enable\" "
         "hx-target=\"#workspace\" hx-swap=\"outerHTML\"><button type=\"submit\">Switch this vop "
         "back on</button></form></section>";
}

// For each case exactly one of the two is non-empty. A reason with no switch-off time still counts
// as on. A label replaces the wording for the kind: a colleague without a label reads "One of your
// colleagues", and a member reads "A member of your organisation".
TEST(Guardrails, ExactlyOneOfBannerAndForm) {
  struct Case {
    std::string name;
    model::Vop vop;
    std::string banner;
    std::string form;
  };
  model::Vop half = vop_named("billing");
  half.disabled_reason = "a reason without a time or author";
  const std::vector<Case> cases = {
      {"on", vop_named("billing"), "", kSwitchForm},
      {"a reason alone counts as on", half, "", kSwitchForm},
      {"colleague without label", switched_off(std::nullopt, model::AuthorKind::colleague),
       banner_for("One of your colleagues"), ""},
      {"label in place of the kind", switched_off("Ops <bot>", model::AuthorKind::colleague),
       banner_for("Ops &lt;bot&gt;"), ""},
      {"member", switched_off(std::nullopt, model::AuthorKind::member),
       banner_for("A member of your organisation"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guardrails::banner(c.vop), c.banner) << c.name;
    EXPECT_EQ(guardrails::switch_form(c.vop), c.form) << c.name;
  }
}

// A 500-character reason, the form's maxlength, appears whole in the banner with nothing cut.
TEST(Guardrails, ALongReasonIsShownWhole) {
  model::Vop vop = switched_off(std::nullopt, model::AuthorKind::member);
  vop.disabled_reason = std::string(500, 'r');
  EXPECT_NE(guardrails::banner(vop).find("<blockquote class=\"disabled-reason\">" +
                                         std::string(500, 'r') + "</blockquote>"),
            std::string::npos);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
