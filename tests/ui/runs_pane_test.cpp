// The Runs pane, one run as a list item, the pages htmx swaps in out of band, and one run's log,
// byte for byte.
#include <gtest/gtest.h>

#include "ui/runs_pane.h"

namespace brevant_vops::ui {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// Compares the Runs pane's HTML builders with exact expected strings: row_markup for one run,
// pane_with for the whole section, response for paged fragments or JSON, and run_log_markup for
// one run's log. run_view supplies a base RunView that each test adjusts, and group builds the
// dt/dd pair that the facts and details lists are made of. kRun is the fixed run id that rows and
// logs embed.
const model::Uuid kRun = model::Uuid::parse("77777777-7777-4777-8777-777777777777").value();

// The display texts hold <, > and & so the tests can see them escaped. The created_at fraction of
// .25 is written as .250 in the datetime attribute.
runs::RunView run_view() {
  runs::RunView run;
  run.id = kRun;
  run.outcome = "Failed — it <broke>.";
  run.what_to_do = "Fix & save.";
  run.outcome_class = "failed";
  run.explained = true;
  run.started_by = "Its schedule";
  run.ran_at = "04 Sep 2026 · 03:07 UTC";
  run.ran_at_relative = "2 days ago";
  run.how_long = "Took 1.5 seconds";
  run.ran_what = "v3 · main.ts";
  run.raw.status = "failed";
  run.raw.source = "schedule";
  run.raw.kind = "schedule";
  run.raw.created_at = model::parse_time("2026-09-04T03:07:09.25Z").value();
  return run;
}

// The value is inserted as given, because callers pass markup such as <time> or <code>, so
// expected text must already be escaped.
std::string group(std::string_view term, std::string_view value) {
  return "<div><dt>" + std::string(term) + "</dt><dd>" + std::string(value) + "</dd></div>";
}

TEST(RunsPane, ARunRowWithEveryFact) {
  runs::RunView run = run_view();
  run.raw.file_path = "jobs/a.ts";
  run.raw.reason_code = "HANDLER_FAILED";
  run.raw.reason_message = "boom <b>";
  // Details are written as compact JSON and then HTML-escaped: quotes become &quot; while JSON's
  // backslash stays.
  run.raw.reason_details = json{{"cause", "x\"y"}};
  run.raw.duration_ms = 1500;
  // An unexplained run gets an extra Note group at the end of its details.
  run.explained = false;
  const std::string id = kRun.str();
  // Facts come before the log button, and Details come last; the button loads this run's log into
  // #run-log.
  EXPECT_EQ(
      runs::row_markup("billing", run),
      "<li class=\"run-row run-failed\" data-run=\"" + id + "\" data-outcome=\"failed\"><div "
      "class=\"run-said\"><span class=\"run-dot run-dot-failed\" aria-hidden=\"true\"></span><div>"
      "<p class=\"run-headline\">Failed — it &lt;broke&gt;.</p><p class=\"run-todo\">Fix &amp; "
      "save.</p></div></div><dl class=\"run-facts\">" + group("Started by", "Its schedule") +
      group("When", "<time datetime=\"2026-09-04T03:07:09.250+00:00\">04 Sep 2026 · 03:07 UTC"
                    "</time><br><span class=\"meta\">2 days ago</span>") +
      group("How long", "Took 1.5 seconds") + group("Code that ran", "v3 · main.ts") +
      "</dl><div class=\"run-actions\"><button type=\"button\" hx-get=\"/ui/vops/billing/runs/" +
      id + "/log\" hx-target=\"#run-log\">Show this run’s log</button></div><details "
      "class=\"run-details\"><summary>Details</summary><dl>" +
      group("Status", "<code>failed</code>") +
      group("Trigger", "<code>schedule</code> / <code>schedule</code>") +
      group("File", "<code>jobs/a.ts</code>") + group("Reason code", "<code>HANDLER_FAILED</code>") +
      group("Recorded message", "boom &lt;b&gt;") +
      group("Recorded details", "<pre>{&quot;cause&quot;:&quot;x\\&quot;y&quot;}</pre>") +
      group("Measured duration", "1500 ms") + group("Run ID", "<code>" + id + "</code>") +
      group("Note", "This service has no plain sentence for that reason code yet. The row says "
                    "only what its status supports.") +
      "</dl></details></li>");
}

TEST(RunsPane, OptionalFactsLeftOut) {
  struct Case {
    std::optional<json> details;
    bool shown;
    std::string text;
  };
  // Missing, null and empty-object details hide the Recorded details group; an empty array or a
  // string is shown as JSON in a pre.
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},
      {json(nullptr), false, ""},
      {json::object(), false, ""},
      {json::array(), true, "<pre>[]</pre>"},
      {json("s"), true, "<pre>&quot;s&quot;</pre>"},
  };
  for (const auto& c : cases) {
    runs::RunView run = run_view();
    run.what_to_do.reset();
    run.raw.reason_details = c.details;
    const std::string row = runs::row_markup("billing", run);
    EXPECT_EQ(row.find("Recorded details") != std::string::npos, c.shown) << row;
    if (c.shown) EXPECT_NE(row.find(c.text), std::string::npos);
    EXPECT_EQ(row.find("run-todo"), std::string::npos);
    // run_view is explained and has no file path, so neither the Note nor the File group appears.
    EXPECT_EQ(row.find("<dt>Note</dt>"), std::string::npos);
    EXPECT_EQ(row.find("<dt>File</dt>"), std::string::npos);
  }
}

TEST(RunsPane, ThePaneAsTheScreenWritesIt) {
  // With the fourth argument false and the fifth true, both the section and the Older runs button
  // carry hidden, and an htmx loader fetches the first page on load.
  EXPECT_EQ(
      runs::pane_with("billing", {}, "Loading the last 20 runs…", false, true),
      "<section id=\"runs-pane\" class=\"pane runs-pane\" role=\"tabpanel\" "
      "aria-labelledby=\"tab-runs\" hidden><div class=\"pane-heading\"><h2 id=\"runs-heading\">"
      "Runs</h2><div class=\"action-row\"><span class=\"meta\">Newest first</span><button "
      "id=\"reload-runs\" type=\"button\" hx-get=\"/ui/vops/billing/runs\" hx-swap=\"none\">"
      "Reload runs</button></div></div><ol id=\"run-rows\" class=\"run-rows\" aria-label=\"Recent "
      "runs\"></ol><p id=\"runs-status\" class=\"pane-note\" role=\"status\">Loading the last 20 "
      "runs…</p><div class=\"runs-foot\"><button id=\"runs-more\" type=\"button\" "
      "hx-get=\"/ui/vops/billing/runs\" hx-swap=\"none\" hidden>Older runs</button><p "
      "class=\"meta\">Visits to your vop’s web address are listed here too, beside schedules, "
      "email, and runs you started by hand. A very busy vop stops listing successful visits "
      "partway through the day so this stays readable; failed visits keep being listed.</p></div>"
      "<div id=\"run-log\" class=\"run-log\" aria-live=\"polite\"></div><div id=\"runs-loader\" "
      "hx-get=\"/ui/vops/billing/runs\" hx-trigger=\"load\" hx-swap=\"none\" "
      "aria-hidden=\"true\"></div></section>");
  // With the flags reversed and one run, the section is visible, the row sits inside the list, and
  // Older runs is shown.
  const std::string with_rows = runs::pane_with("billing", {run_view()}, "m", true, false);
  EXPECT_NE(with_rows.find("aria-label=\"Recent runs\"><li class=\"run-row run-failed\""),
            std::string::npos);
  EXPECT_NE(with_rows.find("hx-swap=\"none\">Older runs</button>"), std::string::npos);
  EXPECT_TRUE(with_rows.starts_with(
      "<section id=\"runs-pane\" class=\"pane runs-pane\" role=\"tabpanel\" "
      "aria-labelledby=\"tab-runs\"><div"));
}

TEST(RunsPane, PagesAsFragmentsOrJson) {
  runs::Page page;
  page.next_cursor = "CUR";
  page.message = "Showing <1> run.";
  page.status = "ready";
  struct Case {
    bool appending, has_more;
    std::string swap, hidden;
  };
  // A non-appending page replaces the list outerHTML, while an appending page adds rows beforeend.
  // has_more false hides Older runs.
  const std::vector<Case> cases = {
      {false, true, "outerHTML", ""},
      {true, false, "beforeend", " hidden"},
  };
  for (const auto& c : cases) {
    page.has_more = c.has_more;
    page.runs = c.has_more ? std::vector<runs::RunView>{run_view()} : std::vector<runs::RunView>{};
    // The third argument selects HTML; the fragment updates the list, the status line and the
    // button out of band, and the cursor goes into the button's query string.
    net::Response reply = runs::response("billing", page, true, c.appending);
    EXPECT_EQ(reply.status, 200);
    const std::string rows = c.has_more ? runs::row_markup("billing", run_view()) : "";
    EXPECT_EQ(reply.body,
              "<ol id=\"run-rows\" class=\"run-rows\" aria-label=\"Recent runs\" hx-swap-oob=\"" +
                  c.swap + "\">" + rows + "</ol><p id=\"runs-status\" class=\"pane-note\" "
                  "role=\"status\" hx-swap-oob=\"outerHTML\">Showing &lt;1&gt; run.</p><button "
                  "id=\"runs-more\" type=\"button\" hx-get=\"/ui/vops/billing/runs?cursor=CUR\" "
                  "hx-swap=\"none\"" + c.hidden + " hx-swap-oob=\"outerHTML\">Older runs</button>");
  }
  // With HTML not requested, the body is to_json's output, sent as application/json.
  net::Response json_reply = runs::response("billing", page, false, true);
  EXPECT_EQ(json_reply.body, runs::to_json(page));
  EXPECT_EQ(*json_reply.header("content-type"), "application/json");
}

TEST(RunsPane, ARunsLog) {
  runs::RunLog log;
  log.run = kRun;
  log.note = "2 lines from this run.";
  log.lines = {{model::parse_time("2026-09-04T03:07:09.25Z").value(), "stdout", "a <b>"},
               {model::parse_time("2026-09-04T03:07:10Z").value(), "stderr", ""}};
  // Times show as HH:MM:SS. The datetime attribute carries milliseconds only when there is a
  // fraction (.250 here, none for 03:07:10). An empty message still gets an empty pre.
  EXPECT_EQ(runs::run_log_markup(log),
            "<div class=\"run-log-head\"><h3>Log for this run</h3><span class=\"meta\">2 lines "
            "from this run.</span></div><ol class=\"run-log-lines\" data-run=\"" + kRun.str() +
                "\"><li><time datetime=\"2026-09-04T03:07:09.250+00:00\">03:07:09</time><span "
                "class=\"log-stream\">stdout</span><pre>a &lt;b&gt;</pre></li><li><time "
                "datetime=\"2026-09-04T03:07:10+00:00\">03:07:10</time><span class=\"log-stream\">"
                "stderr</span><pre></pre></li></ol>");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui
