// Run outcome sentences and the small phrases of a run row, as tables of receipts.
#include <gtest/gtest.h>

#include <chrono>

#include "ui/outcome.h"

namespace brevant_vops::ui::runs {
namespace {
namespace BV_FILE_SCOPE {

using namespace std::chrono_literals;
using nlohmann::json;

// Table tests for run-row wording. outcome maps a run's status, its recorded reason JSON, a lease
// end and the current time to a headline, an optional what-to-do line, an outcome class and an
// explained flag. Timing::words, relative and started_by give the row's shorter phrases. Each
// table row pairs inputs with the expected result and streams its name on failure. The fixed now
// anchors both the lease comparison and the relative ages.
const model::Time now = model::parse_time("2026-09-14T03:04:00Z").value();

// The reason JSON carries code, message and details; its defaults let each case vary only the part
// it tests.
json reason(std::string code, json details = json::object(), std::string message = "m") {
  return json{{"code", std::move(code)}, {"message", std::move(message)},
              {"details", std::move(details)}};
}

// One row of the outcome table: status and reason go in, and the other fields hold the expected
// Outcome. A reason of nullopt means no reason was recorded.
struct Case {
  std::string name;
  std::string status;
  std::optional<json> reason;
  std::string headline;
  std::optional<std::string> what_to_do;
  std::string outcome_class;
  // False for rows without a recorded reason, with a code lacking its own sentence, or with an
  // unrecognised status.
  bool explained;
};

TEST(RunOutcome, StatusAndReasonGiveTheSentences) {
  // Expected what-to-do line for every row whose reason is absent or has no string code.
  const std::string no_reason = "Tell Brevant. This run has no reason recorded against it.";
  // Shared by HANDLER_FAILED and REQUEST_SERVER_ERROR rows that record a cause.
  const std::string handler_cause = "Read it under Details, then fix the file and save.";
  // Shared by rows whose details hold a cause_missing key; its value does not matter, since false
  // and null both select it.
  const std::string nothing_thrown =
      "Throw an Error with a sentence in it, so the next failure can say what went wrong.";
  // Default line for rate-limit rows that record no action.
  const std::string fewer = "Ask the sender to send fewer at once, or ask Brevant to raise this "
                            "organisation's limit.";
  // Succeeded ignores any reason. A numeric code or a bare string reason counts as no reason. A
  // known code sets the class whatever the status: NOT_FOUND on a failed run is never-started, and
  // RUNTIME_TRIGGER_FAILED on a missed run is failed. Unknown codes fall back on the status, and
  // an unknown status is unclear and names itself in parentheses. A recorded action replaces the
  // default line unless it is only whitespace, including U+00A0 and U+3000, and is kept
  // unstripped.
  const std::vector<Case> cases = {
      {"succeeded ignores its reason", "succeeded", reason("HANDLER_FAILED"), "Worked", {}, "worked",
       true},
      {"no reason, failed", "failed", {}, "Failed — the platform did not record why.", no_reason,
       "failed", false},
      {"no reason, missed", "missed", {}, "Never started — the platform did not record why.",
       no_reason, "never-started", false},
      {"a numeric code counts as none", "failed", json{{"code", 3}},
       "Failed — the platform did not record why.", no_reason, "failed", false},
      {"a string reason counts as none", "missed", json("SWEEPER_DELAY"),
       "Never started — the platform did not record why.", no_reason, "never-started", false},
      {"a known code keeps its class whatever the status", "failed", reason("NOT_FOUND"),
       "Never started — the vop or its saved version was gone by the time the run began.",
       "It may have been deleted while this run was queued.", "never-started", true},
      {"codes of one row share it", "missed", reason("RUNTIME_UID_CAPACITY"),
       "Never started — the platform could not start a place to run your code.",
       "Try again in a few minutes. If it keeps happening, tell Brevant.", "never-started", true},
      {"an unclear code", "failed", reason("SUPERVISOR_UNAVAILABLE"),
       "Not certain — we could not tell whether your code ran. It was not run again.",
       "Open this run's log to see what happened before you run it again.", "unclear", true},
      {"an unknown code, failed", "failed", reason("SOMETHING_NEW"),
       "Failed — your code started, then stopped with an error we have no plain words for yet.",
       "Open this run's log, and show Brevant the code under Details.", "failed", false},
      {"an unknown code, missed", "missed", reason("SOMETHING_NEW"),
       "Never started — the platform refused to start this run.",
       "Show Brevant the code under Details. Nothing in your vop needs changing yet.",
       "never-started", false},
      {"an unknown status", "queued", reason("NOT_FOUND"),
       "Not certain — this run is recorded in a state this screen does not know (queued).",
       "Tell Brevant, and show them what is under Details on this row.", "unclear", false},
      {"switched off, with who and why", "missed",
       reason("VOP_DISABLED", {{"disabled_by", "Ada"}, {"reason", "noisy"}}),
       "Never started — Ada switched this vop off: “noisy”.",
       "Switch it back on from the vop's own screen when you want it running again.",
       "never-started", true},
      {"switched off, reason missing", "missed", reason("VOP_DISABLED", {{"disabled_by", "Ada"}}),
       "Never started — this vop is switched off.",
       "Switch it back on from the vop's own screen when you want it running again.",
       "never-started", true},
      {"secret unset uses the recorded message", "missed", reason("SECRET_UNSET", {}, "Set API_KEY."),
       "Never started — a setting this vop needs has no value yet.", "Set API_KEY.",
       "never-started", true},
      {"secret unset, blank message", "missed", reason("SECRET_UNSET", {}, "  "),
       "Never started — a setting this vop needs has no value yet.",
       "Set the missing value in Secrets, then run it again.", "never-started", true},
      {"trigger limit names the limit", "missed",
       reason("TRIGGER_LIMIT", {{"limit", "schedules per vop"}, {"action", " Pause one. "}}),
       "Never started — you reached the limit on schedules per vop.", " Pause one. ",
       "never-started", true},
      {"trigger limit as a number, blank action", "missed",
       reason("TRIGGER_LIMIT", {{"limit", 3}, {"action", "   "}}),
       "Never started — a limit was reached.",
       "Reduce what this vop is asked to do, or choose a larger plan.", "never-started", true},
      {"trigger limit, action of no-break and ideographic spaces", "missed",
       reason("TRIGGER_LIMIT", {{"action", "\u00a0\u3000"}}), "Never started — a limit was reached.",
       "Reduce what this vop is asked to do, or choose a larger plan.", "never-started", true},
      {"a lost lease keeps its class on a failed run", "failed", reason("LEASE_EXPIRED"),
       "Never finished — the platform lost track of this run while it was going. It was not run "
       "again.",
       "Open this run's log to see how far it got before you run it again.", "unclear", true},
      {"a runtime failure on a missed run", "missed", reason("RUNTIME_TRIGGER_FAILED"),
       "Failed — the platform could not finish running your code.",
       "Open this run's log, then try the run again.", "failed", true},
      {"inbox rate with its maximum", "missed", reason("INBOX_RATE_LIMIT", {{"maximum", 60}}),
       "Never started — too many emails arrived for this vop in one hour (the limit is 60 an "
       "hour), so the rest were turned away.",
       fewer, "never-started", true},
      {"inbox rate, fractional maximum", "missed", reason("INBOX_RATE_LIMIT", {{"maximum", 1.5}}),
       "Never started — too many emails arrived for this vop in one hour, so the rest were turned "
       "away.",
       fewer, "never-started", true},
      {"endpoint rate, maximum as text", "missed",
       reason("ENDPOINT_RATE_LIMIT", {{"maximum", "60"}}),
       "Never started — too many requests arrived at this vop's endpoint in one minute, so the "
       "rest were turned away.",
       fewer, "never-started", true},
      {"endpoint rate with its maximum", "missed", reason("ENDPOINT_RATE_LIMIT", {{"maximum", 60}}),
       "Never started — too many requests arrived at this vop's endpoint in one minute (the limit "
       "is 60 a minute), so the rest were turned away.",
       fewer, "never-started", true},
      {"inbox rate, maximum past 64 bits, recorded action", "missed",
       reason("INBOX_RATE_LIMIT", {{"maximum", 9223372036854775808ull}, {"action", "Wait."}}),
       "Never started — too many emails arrived for this vop in one hour, so the rest were turned "
       "away.",
       "Wait.", "never-started", true},
      {"wall clock as text", "failed", reason("RUN_WALL_CLOCK_LIMIT", {{"current", "60000"}}),
       "Failed — it ran out of time.", "Make the code finish sooner, or ask for a longer time limit.",
       "failed", true},
      {"stale signature, no recorded action", "missed", reason("ENDPOINT_TIMESTAMP_STALE"),
       "Never started — something tried to reach this vop with a signature that was too old or "
       "too far ahead of our clock.",
       "Check the clock on the machine sending to this vop.", "never-started", true},
      {"wall clock of 60 s", "failed", reason("RUN_WALL_CLOCK_LIMIT", {{"current", 60000}}),
       "Failed — it ran out of time (the limit is 60 seconds).",
       "Make the code finish sooner, or ask for a longer time limit.", "failed", true},
      {"wall clock of 1 s", "failed", reason("RUN_WALL_CLOCK_LIMIT", {{"current", 1000}}),
       "Failed — it ran out of time (the limit is 1 second).",
       "Make the code finish sooner, or ask for a longer time limit.", "failed", true},
      {"wall clock off a whole second", "failed", reason("RUN_WALL_CLOCK_LIMIT", {{"current", 1500}}),
       "Failed — it ran out of time (the limit is 1500 milliseconds).",
       "Make the code finish sooner, or ask for a longer time limit.", "failed", true},
      {"wall clock below a second", "failed", reason("RUN_WALL_CLOCK_LIMIT", {{"current", 999}}),
       "Failed — it ran out of time (the limit is 999 milliseconds).",
       "Make the code finish sooner, or ask for a longer time limit.", "failed", true},
      {"wall clock negative", "failed", reason("RUN_WALL_CLOCK_LIMIT", {{"current", -1}}),
       "Failed — it ran out of time.", "Make the code finish sooner, or ask for a longer time limit.",
       "failed", true},
      {"handler threw with a cause", "failed", reason("HANDLER_FAILED", {{"cause", "boom"}}),
       "Failed — the code threw an error. What it threw is under Details.", handler_cause,
       "failed", true},
      {"handler threw nothing, marked with false", "failed",
       reason("HANDLER_FAILED", {{"cause_missing", false}}),
       "Failed — the code threw something that carried no message, so there is nothing to show.",
       nothing_thrown, "failed", true},
      {"handler failure without details", "failed", reason("HANDLER_FAILED", json::array()),
       "Failed — the code threw an error, and this run did not record what it was.",
       "Run it again: failures record the error from now on.", "failed", true},
      {"visit threw with a cause", "failed", reason("REQUEST_SERVER_ERROR", {{"cause", "boom"}}),
       "Failed — your code threw an error while answering this visit. What it threw is under "
       "Details.",
       handler_cause, "failed", true},
      {"visit threw nothing", "failed", reason("REQUEST_SERVER_ERROR", {{"cause_missing", nullptr}}),
       "Failed — your code threw something that carried no message while answering this visit.",
       nothing_thrown, "failed", true},
      {"visit answered with an error", "failed", reason("REQUEST_SERVER_ERROR"),
       "Failed — your code answered this visit with an error.",
       "Open this run's log to see what your code did, then fix the file and save.", "failed",
       true},
      {"endpoint credential with a recorded action", "missed",
       reason("ENDPOINT_CREDENTIAL_REQUIRED", {{"action", "Use the new secret."}}),
       "Never started — something tried to reach this vop with a credential it did not accept.",
       "Use the new secret.", "never-started", true},
  };
  // Numbers are shown only when they are integers that fit: a maximum of 1.5, "60" or 2^63 is left
  // out. A wall clock in milliseconds reads as seconds when whole (1000 gives "1 second", 60000
  // gives "60 seconds") and as milliseconds otherwise; a negative value or text is dropped.
  for (const auto& c : cases) {
    // Every row uses a lease end an hour after now; only the lease test below varies it.
    auto got = outcome(c.status, c.reason, now + 1h, now);
    // The whole Outcome is compared, so the class and explained flag are checked along with the
    // sentences.
    EXPECT_EQ(got, (Outcome{c.headline, c.what_to_do, c.outcome_class, c.explained})) << c.name;
  }
}

TEST(RunOutcome, ALeaseRunsUpToItsEnd) {
  // A lease ending one second after now is still running.
  EXPECT_EQ(outcome("leased", std::nullopt, now + 1s, now),
            (Outcome{"Still running", std::nullopt, "running", true}));
  // A lease ending exactly at now counts as lost, so a lease is live only strictly before its end.
  EXPECT_EQ(outcome("leased", std::nullopt, now, now),
            (Outcome{"Never finished — the platform lost track of it while it was running.",
                     "Open this run's log to see how far it got before you run it again.",
                     "unclear", true}));
}

TEST(RunPhrases, HowLongHowLongAgoAndWho) {
  // Under 1000 ms reads as under a second. Up to 59999 ms the time is in seconds with one decimal,
  // rounded: 1549 gives 1.5 and 59999 gives 60.0. From 60000 ms it reads in minutes with the
  // leftover seconds truncated: 61999 gives 1 minute 1 sec, and 120000 gives no seconds part.
  const std::vector<std::pair<Timing, std::string>> timings = {
      {{Timing::Took{0}}, "Took under a second"},
      {{Timing::Took{999}}, "Took under a second"},
      {{Timing::Took{1000}}, "Took 1.0 seconds"},
      {{Timing::Took{1549}}, "Took 1.5 seconds"},
      {{Timing::Took{59999}}, "Took 60.0 seconds"},
      {{Timing::Took{60000}}, "Took 1 minute"},
      {{Timing::Took{61000}}, "Took 1 minute 1 sec"},
      {{Timing::Took{61999}}, "Took 1 minute 1 sec"},
      {{Timing::Took{120000}}, "Took 2 minutes"},
      {{Timing::StillRunning{}}, "Still running"},
      {{Timing::NeverFinished{}}, "Never finished"},
      {{Timing::NeverStarted{}}, "Never started"},
  };
  for (const auto& [timing, words] : timings) EXPECT_EQ(timing.words(), words) << words;

  // Ages are subtracted from now, so a negative age is a future time: 2 s ahead reads "just now",
  // while 0.5 s ahead counts as under a minute. Minutes, hours and days round down, so 3599 s is
  // 59 minutes and 7199 s is 1 hour.
  const std::vector<std::pair<std::chrono::microseconds, std::string>> ages = {
      {-2s, "just now"},
      {-500ms, "less than a minute ago"},
      {59s, "less than a minute ago"},
      {60s, "1 minute ago"},
      {3599s, "59 minutes ago"},
      {7199s, "1 hour ago"},
      {86399s, "23 hours ago"},
      {172800s, "2 days ago"},
  };
  for (const auto& [age, words] : ages) EXPECT_EQ(relative(now - age, now), words) << words;

  EXPECT_EQ(started_by("schedule"), "Its schedule");
  EXPECT_EQ(started_by("request"), "Someone visited its web address");
  EXPECT_EQ(started_by("run_now"), "A manual run");
  EXPECT_EQ(started_by("inbox"), "An email arrived");
  // An unrecognised source is echoed in parentheses after the fallback phrase.
  EXPECT_EQ(started_by("cli"), "Something this screen does not recognise (cli)");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::ui::runs
