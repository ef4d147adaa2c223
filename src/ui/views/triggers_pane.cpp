/*
 * Writes the Triggers tab panel as fixed markup. It holds the vop's inbox address, the panel for
 * outside senders, a trigger list placeholder, the schedule and inbox forms, and the run results.
 * Only the inbox address, the file options and the hidden flag depend on the arguments. Every
 * other list, note and row starts empty or hidden, and nothing in this file fills them.
 */
#include "ui/views/triggers_pane.h"

#include "auth/auth.h"
#include "model/mail.h"
#include "ui/views/html.h"

namespace brevant_vops::ui::triggers {

namespace {

// One option per path in `version.files`, in that container's iteration order, with the path as
// both value and text. A version with no files gives an empty string, so both selects have no
// options.
std::string triggers_file_options(const model::Version& version) {
  std::string out;
  for (const auto& [path, text] : version.files) {
    out += "<option";
    html::attr(out, "value", path);
    out += '>';
    html::append_escaped(out, path);
    out += "</option>";
  }
  return out;
}

}  // namespace

std::string pane(const auth::Member& member, const model::Vop& vop,
                 const model::Version& version, bool hidden) {
  // Built once and inserted into both forms, so the schedule and inbox selects always list the
  // same files.
  const std::string options = triggers_file_options(version);
  std::string out = "<section id=\"triggers-pane\" class=\"pane triggers-pane\" "
                    "role=\"tabpanel\" aria-labelledby=\"tab-triggers\"";
  // `hidden` marks the panel as a tab that is not selected; the panel is written in full either
  // way.
  if (hidden) out += " hidden";
  out += "><div class=\"pane-heading\"><h2 id=\"triggers-heading\">Triggers</h2><button "
         "type=\"button\" id=\"reload-triggers\">Reload results</button></div><div "
         "class=\"trigger-content\"><div class=\"action-row\"><label for=\"inbox-address\">Mail "
         "address</label><input id=\"inbox-address\" readonly";
  // The address comes from `model::inbox_address` using the vop's name and the member's
  // organisation slug; the input is read-only.
  html::attr(out, "value", model::inbox_address(vop.name, member.org_slug));
  // The endpoint rows, notes and example start hidden or empty, and the secret list starts with no
  // entries; only the name field, limited to 64 characters, and the create button are usable at
  // first.
  out += "><button type=\"button\" id=\"copy-inbox-address\">Copy address</button></div>"
         "<p class=\"meta\">Attach a saved file to receive mail. All times are UTC.</p>"
         "<section id=\"endpoint-panel\" aria-labelledby=\"endpoint-heading\"><h3 "
         "id=\"endpoint-heading\">Let something outside your organisation send to this vop</h3>"
         "<p class=\"meta\">A sender that cannot sign in — a payment provider, a code host, "
         "another company’s system — needs one of these. The vop stays closed to everyone "
         "else.</p><div class=\"action-row\"><label for=\"endpoint-secret-name\">Name this "
         "sender</label><input id=\"endpoint-secret-name\" name=\"name\" placeholder=\"stripe\" "
         "maxlength=\"64\"><button type=\"button\" id=\"mint-endpoint-secret\">Create an "
         "address</button></div><p id=\"endpoint-once\" hidden role=\"status\" "
         "aria-live=\"polite\"></p><div id=\"endpoint-address-row\" class=\"action-row\" hidden>"
         "<label for=\"endpoint-address\">The address shape</label><input "
         "id=\"endpoint-address\" readonly><button type=\"button\" "
         "id=\"copy-endpoint-address\">Copy shape</button></div><p id=\"endpoint-address-note\" "
         "class=\"meta\" hidden>Put your own secret where {secret} is. The working address is "
         "shown once, when you create it — we keep only a hash of the secret, so we cannot show "
         "it to you again.</p><div id=\"endpoint-secret-list\" aria-label=\"Endpoint "
         "secrets\"></div><details id=\"endpoint-scheme\"><summary>If your sender signs its "
         "requests instead</summary><p id=\"endpoint-scheme-note\" class=\"meta\"></p><pre "
         "id=\"endpoint-example\" aria-label=\"Signing example\"></pre><button type=\"button\" "
         "id=\"copy-endpoint-example\">Copy example</button></details></section><div "
         "id=\"trigger-list\" aria-label=\"Attached triggers\"><p>Loading triggers…</p></div>"
         "<div class=\"trigger-forms\"><form id=\"attach-schedule\"><h3>Attach schedule</h3>"
         "<label>File<select name=\"file_path\">";
  out += options;
  // Interval is the first cadence and so the default: its field is shown, with 900 seconds and a
  // minimum of 1, while the cron field is written hidden. The data-interval-field and
  // data-cron-field attributes mark which label belongs to which cadence.
  out += "</select></label><label>Cadence<select name=\"cadence\"><option "
         "value=\"interval\">Interval</option><option value=\"cron\">Calendar expression "
         "(UTC)</option></select></label><label data-interval-field>Interval in seconds<input "
         "name=\"interval_seconds\" type=\"number\" min=\"1\" step=\"1\" value=\"900\"></label>"
         "<label data-cron-field hidden>Five-field cron (UTC)<input name=\"cron\" "
         "placeholder=\"0 9 * * 1-5\"></label><p id=\"trigger-limit-note\" class=\"meta\"></p>"
         "<button type=\"submit\">Attach schedule</button></form><form id=\"attach-inbox\"><h3>"
         "Attach inbox</h3><label>File<select name=\"file_path\">";
  out += options;
  // The run list starts empty, and the "Older results" button and the retained-message block start
  // hidden.
  out += "</select></label><p class=\"meta\">The file receives sender, subject, text, HTML and "
         "attachment references. Maximum message size: 30 MiB including attachments.</p>"
         "<button type=\"submit\">Attach inbox</button></form></div><p id=\"trigger-status\" "
         "role=\"status\" aria-live=\"polite\"></p><h3>Run results</h3><ol id=\"trigger-runs\" "
         "aria-label=\"Trigger run results\"></ol><button id=\"trigger-more\" type=\"button\" "
         "hidden>Older results</button><pre id=\"trigger-message\" hidden aria-label=\"Retained "
         "inbox message\"></pre></div></section>";
  return out;
}

}  // namespace brevant_vops::ui::triggers
