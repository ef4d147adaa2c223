/*
 * Renders the Runs pane and its htmx fragments from the RunViews that runs.cpp builds. pane_with
 * writes the whole pane once, empty or with initial rows, and its hidden loader element fetches
 * the runs URL on load. The Reload and Older buttons also request that URL with hx-swap="none".
 * With fragments, response() answers them with out-of-band pieces that replace or extend the row
 * list, the status line and the Older button by id. The ids run-rows, runs-status, runs-more and
 * run-log must therefore match between the two.
 */
#include "ui/runs_pane.h"

#include <utility>

#include "ui/views/html.h"
#include "ui/views/log_line.h"
#include "ui/views/time_text.h"

namespace brevant_vops::ui::runs {

namespace {

// The value is inserted as given, so callers must escape it first. This lets a value carry its own
// markup, such as <code> or <time>.
void runs_pane_fact(std::string& out, std::string_view term, std::string_view escaped_value) {
  out += "<div><dt>";
  out += term;
  out += "</dt><dd>";
  out += escaped_value;
  out += "</dd></div>";
}

std::string runs_pane_code(std::string_view text) {
  return "<code>" + html::escape(text) + "</code>";
}

}  // namespace

// Every text from the run passes through escape or attr. The outcome class is used both in class
// names and in data-outcome.
std::string row_markup(std::string_view vop_name, const RunView& run) {
  const std::string id = run.id.str();
  std::string out = "<li";
  html::attr(out, "class", "run-row run-" + run.outcome_class);
  html::attr(out, "data-run", id);
  html::attr(out, "data-outcome", run.outcome_class);
  out += "><div class=\"run-said\"><span";
  html::attr(out, "class", "run-dot run-dot-" + run.outcome_class);
  out += " aria-hidden=\"true\"></span><div><p class=\"run-headline\">";
  html::append_escaped(out, run.outcome);
  out += "</p>";
  if (run.what_to_do) {
    out += "<p class=\"run-todo\">";
    html::append_escaped(out, *run.what_to_do);
    out += "</p>";
  }
  out += "</div></div><dl class=\"run-facts\">";
  runs_pane_fact(out, "Started by", html::escape(run.started_by));
  std::string when = "<time";
  // The machine-readable datetime comes from the raw created_at. The visible text is the
  // preformatted ran_at and ran_at_relative.
  html::attr(when, "datetime", view::datetime_attr(run.raw.created_at));
  when += '>' + html::escape(run.ran_at) + "</time><br><span class=\"meta\">" +
          html::escape(run.ran_at_relative) + "</span>";
  runs_pane_fact(out, "When", when);
  runs_pane_fact(out, "How long", html::escape(run.how_long));
  runs_pane_fact(out, "Code that ran", html::escape(run.ran_what));
  out += "</dl><div class=\"run-actions\"><button type=\"button\"";
  // Points at the run_log route, and its reply fills the shared #run-log box below the list.
  html::attr(out, "hx-get", "/ui/vops/" + std::string(vop_name) + "/runs/" + id + "/log");
  out += " hx-target=\"#run-log\">Show this run’s log</button></div><details "
         "class=\"run-details\"><summary>Details</summary><dl>";
  const RawRun& raw = run.raw;
  runs_pane_fact(out, "Status", runs_pane_code(raw.status));
  runs_pane_fact(out, "Trigger", runs_pane_code(raw.source) + " / " + runs_pane_code(raw.kind));
  if (raw.file_path) runs_pane_fact(out, "File", runs_pane_code(*raw.file_path));
  if (raw.reason_code) runs_pane_fact(out, "Reason code", runs_pane_code(*raw.reason_code));
  if (raw.reason_message) runs_pane_fact(out, "Recorded message", html::escape(*raw.reason_message));
  // Details are shown unless they are null or an empty object. An empty array or string is still
  // shown.
  if (raw.reason_details && !raw.reason_details->is_null() &&
      !(raw.reason_details->is_object() && raw.reason_details->empty()))
    runs_pane_fact(out, "Recorded details",
                   "<pre>" + html::escape(raw.reason_details->dump()) + "</pre>");
  if (raw.duration_ms)
    runs_pane_fact(out, "Measured duration", std::to_string(*raw.duration_ms) + " ms");
  runs_pane_fact(out, "Run ID", runs_pane_code(id));
  // Shown when the outcome text had no specific sentence for the reason code.
  if (!run.explained)
    runs_pane_fact(out, "Note",
                   "This service has no plain sentence for that reason code yet. The row says "
                   "only what its status supports.");
  out += "</dl></details></li>";
  return out;
}

std::string pane_with(std::string_view vop_name, const std::vector<RunView>& runs,
                      std::string_view message, bool has_more, bool hidden) {
  const std::string url = "/ui/vops/" + std::string(vop_name) + "/runs";
  std::string out = "<section id=\"runs-pane\" class=\"pane runs-pane\" role=\"tabpanel\" "
                    "aria-labelledby=\"tab-runs\"";
  // A hidden pane keeps its loader, which may still fetch on load while it is hidden.
  if (hidden) out += " hidden";
  out += "><div class=\"pane-heading\"><h2 id=\"runs-heading\">Runs</h2><div "
         "class=\"action-row\"><span class=\"meta\">Newest first</span><button "
         "id=\"reload-runs\" type=\"button\"";
  html::attr(out, "hx-get", url);
  out += " hx-swap=\"none\">Reload runs</button></div></div><ol id=\"run-rows\" "
         "class=\"run-rows\" aria-label=\"Recent runs\">";
  // Any rows given here are written inline; the loader's later fetch replaces the list.
  for (const RunView& run : runs) out += row_markup(vop_name, run);
  out += "</ol><p id=\"runs-status\" class=\"pane-note\" role=\"status\">";
  html::append_escaped(out, message);
  out += "</p><div class=\"runs-foot\"><button id=\"runs-more\" type=\"button\"";
  html::attr(out, "hx-get", url);
  out += " hx-swap=\"none\"";
  if (!has_more) out += " hidden";
  out += ">Older runs</button><p class=\"meta\">Visits to your vop’s web address are listed "
         "here too, beside schedules, email, and runs you started by hand. A very busy vop "
         "stops listing successful visits partway through the day so this stays readable; "
         "failed visits keep being listed.</p></div><div id=\"run-log\" class=\"run-log\" "
         "aria-live=\"polite\"></div><div id=\"runs-loader\"";
  html::attr(out, "hx-get", url);
  out += " hx-trigger=\"load\" hx-swap=\"none\" aria-hidden=\"true\"></div></section>";
  return out;
}

net::Response response(std::string_view vop_name, const Page& page, bool fragments,
                       bool appending) {
  net::Response reply;
  reply.status = 200;
  // Without fragments the page goes out as JSON in to_json's order.
  if (!fragments) {
    reply.set_header("content-type", "application/json");
    reply.body = to_json(page);
    return reply;
  }
  std::string out = "<ol id=\"run-rows\" class=\"run-rows\" aria-label=\"Recent runs\"";
  // beforeend adds older rows below the ones already shown. outerHTML replaces the whole list, as
  // on load or reload.
  html::attr(out, "hx-swap-oob", appending ? "beforeend" : "outerHTML");
  out += '>';
  for (const RunView& run : page.runs) out += row_markup(vop_name, run);
  out += "</ol><p id=\"runs-status\" class=\"pane-note\" role=\"status\" "
         "hx-swap-oob=\"outerHTML\">";
  html::append_escaped(out, page.message);
  out += "</p><button id=\"runs-more\" type=\"button\"";
  // The next request continues from this page's cursor. When has_more is false the button is still
  // emitted, only hidden.
  html::attr(out, "hx-get",
             "/ui/vops/" + std::string(vop_name) + "/runs?cursor=" + page.next_cursor);
  out += " hx-swap=\"none\"";
  if (!page.has_more) out += " hidden";
  out += " hx-swap-oob=\"outerHTML\">Older runs</button>";
  reply.set_header("content-type", "text/html; charset=utf-8");
  reply.body = std::move(out);
  return reply;
}

// The note is placed above the lines and the run id goes in data-run. Each line is appended by
// append_log_line_item after an opening <li>.
std::string run_log_markup(const RunLog& log) {
  std::string out = "<div class=\"run-log-head\"><h3>Log for this run</h3><span class=\"meta\">";
  html::append_escaped(out, log.note);
  out += "</span></div><ol class=\"run-log-lines\"";
  html::attr(out, "data-run", log.run.str());
  out += '>';
  for (const RunLogLine& line : log.lines) {
    out += "<li>";
    view::append_log_line_item(out, line.created_at, line.stream, line.message);
  }
  out += "</ol>";
  return out;
}

}  // namespace brevant_vops::ui::runs
