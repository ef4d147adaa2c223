/*
 * Turns a run receipt's status and recorded reason into an Outcome: a headline, optional advice
 * and a class. It also formats the small phrases of a run row. For failed or missed runs,
 * `outcome` reads the reason's string `code` and looks it up first in the fixed table, then in
 * `from_details`, which covers the codes whose wording depends on details, message or action. Any
 * other code falls back to a generic sentence marked unexplained. `relative`, `Timing::words` and
 * `started_by` are independent formatters, and each takes the instant it compares against as an
 * argument, so results depend only on their inputs.
 */
#include "ui/outcome.h"

#include <array>
#include <chrono>
#include <initializer_list>

#include <fmt/format.h>

#include "json/strict.h"
#include "model/text.h"

namespace brevant_vops::ui::runs {

namespace {

// One table row: several codes can share one set of sentences, and every field views a string
// literal, so a row owns no text.
struct Fixed {
  std::initializer_list<std::string_view> codes;
  std::string_view outcome_class;
  std::string_view headline;
  std::string_view what_to_do;
};

// Codes whose sentences never depend on what else the reason recorded.
const Fixed fixed_codes[] = {
    {{"NOT_FOUND"},
     "never-started",
     "Never started — the vop or its saved version was gone by the time the run began.",
     "It may have been deleted while this run was queued."},
    {{"VOP_DELETED"},
     "never-started",
     "Never started — this vop was deleted.",
     "Restore the vop if you want it running again."},
    {{"INVALID_ENV", "ORG_MISMATCH", "INVALID_DEPLOY", "INVALID_VOP_ID", "INVALID_TRIGGER", "INVALID_RECONCILE", "INVALID_CONTROL_JSON", "CONTROL_AUTH_REQUIRED"},
     "never-started",
     "Never started — the platform and its runtime disagreed about this run.",
     "Tell Brevant. Nothing in your vop needs changing."},
    {{"INBOX_PAUSED"},
     "never-started",
     "Never started — the email trigger is paused.",
     "Resume it in Triggers."},
    {{"LEASE_EXPIRED"},
     "unclear",
     "Never finished — the platform lost track of this run while it was going. It was not run again.",
     "Open this run's log to see how far it got before you run it again."},
    {{"SWEEPER_DELAY"},
     "never-started",
     "Never started — it was due while the platform was busy, so it was skipped rather than run late.",
     "Nothing in your vop needs changing. If you see this often, tell Brevant."},
    {{"ENTRY_MISSING"},
     "never-started",
     "Never started — the file this trigger runs has no handler to call.",
     "Export a default handler from that file and save."},
    {{"INVALID_FILES"},
     "never-started",
     "Never started — the saved files could not be prepared to run.",
     "Open this run's log, then save again."},
    {{"INTERNAL_ERROR"},
     "never-started",
     "Never started — the platform hit a problem of its own before it could run your code.",
     "Run it again. If it keeps happening, tell Brevant."},
    {{"SUPERVISOR_FAILED"},
     "never-started",
     "Never started — the platform refused this run and did not say why.",
     "Run it again. If it keeps happening, tell Brevant and show them what is under Details."},
    {{"INBOX_PARSE_FAILED"},
     "never-started",
     "Never started — the email could not be read.",
     "Ask the sender to send it again as an ordinary message."},
    {{"REQUEST_BODY_LIMIT"},
     "never-started",
     "Never started — what this run was handed was too large to accept.",
     "Send less in one go — a smaller email, or fewer attachments."},
    {{"MODULE_LOAD_FAILED"},
     "never-started",
     "Never started — your code could not be loaded.",
     "Open this run's log, then fix the file and save."},
    {{"GENERATION_MISSING"},
     "never-started",
     "Never started — the running copy of this vop was replaced before this run began.",
     "Run it again."},
    {{"RESPONSE_BODY_LIMIT"},
     "never-started",
     "Never started — the runtime's reply was too large for the platform to read.",
     "Tell Brevant. Nothing in your vop needs changing."},
    {{"MODULE_PARSE_FAILED"},
     "never-started",
     "Never started — your code could not be read as JavaScript or TypeScript.",
     "Fix the syntax error and save."},
    {{"TRIGGER_FILE_MISSING"},
     "never-started",
     "Never started — the file this trigger runs is not in the saved version.",
     "Save that file again, or point the trigger at a file that exists."},
    {{"SECRET_NAME_CONFLICT"},
     "never-started",
     "Never started — two settings with the same name reached this vop.",
     "Remove the duplicate in Secrets."},
    {{"LOCAL_MODULE_MISSING"},
     "never-started",
     "Never started — your code imports a file that is not saved alongside it.",
     "Add the missing file and save."},
    {{"RUNTIME_CACHE_FAILED", "RUNTIME_START_FAILED", "RUNTIME_UID_CAPACITY", "RUNTIME_PROCESS_CAPACITY"},
     "never-started",
     "Never started — the platform could not start a place to run your code.",
     "Try again in a few minutes. If it keeps happening, tell Brevant."},
    {{"INBOX_TRIGGER_MISSING"},
     "never-started",
     "Never started — no file is set up to handle email.",
     "In Triggers, attach one of your files to the inbox."},
    {{"INBOX_MESSAGE_INVALID"},
     "never-started",
     "Never started — the email had no sender, or was addressed to a different vop.",
     "Check the address it was sent to, shown in Triggers."},
    {{"INBOX_BODY_UNREADABLE"},
     "never-started",
     "Never started — the email did not arrive in one piece.",
     "Ask the sender to send it again."},
    {{"ORG_RUNTIME_NOT_READY"},
     "never-started",
     "Never started — your organisation's runtime was not available.",
     "Try again in a few minutes. If it keeps happening, tell Brevant."},
    {{"RUNTIME_TRIGGER_FAILED", "RUNTIME_REQUEST_FAILED"},
     "failed",
     "Failed — the platform could not finish running your code.",
     "Open this run's log, then try the run again."},
    {{"SUPERVISOR_UNAVAILABLE", "TRIGGER_ALREADY_INVOKED", "SUPERVISOR_PROTOCOL_ERROR"},
     "unclear",
     "Not certain — we could not tell whether your code ran. It was not run again.",
     "Open this run's log to see what happened before you run it again."},
    {{"SECRET_REFRESH_PENDING"},
     "never-started",
     "Never started — a change to this vop's secrets had not reached the runtime yet.",
     "It retries on its own. Run it again if the next one does not go through."},
    {{"SECRETS_NOT_CONFIGURED"},
     "never-started",
     "Never started — the platform is missing its own encryption key, so it could not read this vop's settings.",
     "Tell Brevant. Nothing in your vop needs changing."},
    {{"RUNTIME_NOT_CONFIGURED"},
     "never-started",
     "Never started — this Brevant install has no runtime configured to run vops.",
     "Tell Brevant. Nothing in your vop needs changing."},
    {{"ORG_MEMBERSHIP_REQUIRED"},
     "never-started",
     "Never started — the platform refused this run: the vop and the code it was about to run did not match.",
     "Tell Brevant. Nothing in your vop needs changing."},
    {{"INBOX_ATTACHMENT_INVALID"},
     "never-started",
     "Never started — an attachment did not arrive with the email.",
     "Ask the sender to send it again."},
    {{"RUNTIME_VERSION_MISMATCH"},
     "never-started",
     "Never started — the runtime had a different version of your code ready.",
     "Save your files again, then run it."},
    {{"STORE_PUBLIC_URL_REQUIRED"},
     "never-started",
     "Never started — the platform is not set up to give this vop its database address.",
     "Tell Brevant. Nothing in your vop needs changing."},
    {{"REMIX_INITIALIZATION_PENDING"},
     "never-started",
     "Never started — this vop is still being copied from the one it was remixed from.",
     "Finish the copy from the Versions pane, then run it again."},
};

// The advice for both rate-limit codes when the details carry no action of their own.
constexpr std::string_view already_asked =
    "Ask the sender to send fewer at once, or ask Brevant to raise this organisation's limit.";

// White space in the Unicode sense: a message of no-break or ideographic spaces says nothing
// either.
bool blank(std::string_view text) { return model::text::trim(text).empty(); }

// A string member that is neither empty nor only white space, as it is (untrimmed).
std::optional<std::string> said_text(const nlohmann::json& object, std::string_view key) {
  // Arrays, null and other non-objects give nothing, as do a missing key, a non-string value and
  // text such as "   ". Only the blank test trims; the text returned keeps its own spacing.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (blank(text)) return std::nullopt;
  return text;
}

// A member of the details counts only when the details are an object.
const nlohmann::json* detail(const nlohmann::json& details, std::string_view key) {
  // The pointer points into `details` and lives only as long as that JSON value. Arrays, strings
  // and null give null before any lookup.
  if (!details.is_object()) return nullptr;
  auto it = details.find(key);
  return it == details.end() ? nullptr : &*it;
}

const std::string* detail_string(const nlohmann::json& details, std::string_view key) {
  const auto* value = detail(details, key);
  // A value that is present but not a string, such as a number or null, counts as absent, so
  // callers fall back to their generic wording.
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> detail_int(const nlohmann::json& details, std::string_view key) {
  const auto* value = detail(details, key);
  if (!value) return std::nullopt;
  // Whether a value that is not an integer counts is left to json::as_int64. A missing member
  // gives nothing.
  return json::as_int64(*value);
}

Outcome explained(std::string_view outcome_class, std::string headline, std::string what_to_do) {
  // Sentences built here always name their cause, so `explained` is always true.
  return Outcome{std::move(headline), std::move(what_to_do), std::string(outcome_class), true};
}

// The codes whose sentences read the recorded details, message or action; nothing for others.
std::optional<Outcome> from_details(std::string_view code, const nlohmann::json& details,
                                    const std::optional<std::string>& message,
                                    const std::optional<std::string>& action) {
  // A recorded action replaces the built-in advice wherever this is used. SECRET_UNSET reads the
  // message instead, and VOP_DISABLED and HANDLER_FAILED ignore both.
  auto or_action = [&](std::string_view fallback) { return action.value_or(std::string(fallback)); };
  if (code == "VOP_DISABLED") {
    const auto* by = detail_string(details, "disabled_by");
    const auto* reason = detail_string(details, "reason");
    // Both disabled_by and reason must be strings to be quoted. With only one of them, the generic
    // "switched off" headline is used.
    std::string headline = by && reason
                               ? fmt::format("Never started — {} switched this vop off: “{}”.", *by,
                                             *reason)
                               : "Never started — this vop is switched off.";
    return explained("never-started", std::move(headline),
                     "Switch it back on from the vop's own screen when you want it running again.");
  }
  if (code == "SECRET_UNSET")
    return explained("never-started", "Never started — a setting this vop needs has no value yet.",
                     message.value_or("Set the missing value in Secrets, then run it again."));
  if (code == "TRIGGER_LIMIT") {
    const auto* limit = detail_string(details, "limit");
    // For example, a limit of "runs per day" reads "you reached the limit on runs per day.";
    // without one, the shared phrase::limit_reached is used.
    std::string headline = limit ? fmt::format("Never started — you reached the limit on {}.", *limit)
                                 : std::string(phrase::limit_reached);
    return explained("never-started", std::move(headline),
                     or_action("Reduce what this vop is asked to do, or choose a larger plan."));
  }
  if (code == "INBOX_RATE_LIMIT") {
    // For example, a maximum of 100 reads "(the limit is 100 an hour)". Without a usable integer,
    // the headline leaves the number out.
    auto maximum = detail_int(details, "maximum");
    std::string headline =
        maximum ? fmt::format("Never started — too many emails arrived for this vop in one hour (the "
                              "limit is {} an hour), so the rest were turned away.",
                              *maximum)
                : "Never started — too many emails arrived for this vop in one hour, so the rest "
                  "were turned away.";
    return explained("never-started", std::move(headline), or_action(already_asked));
  }
  if (code == "ENDPOINT_RATE_LIMIT") {
    auto maximum = detail_int(details, "maximum");
    std::string headline =
        maximum ? fmt::format("Never started — too many requests arrived at this vop's endpoint in "
                              "one minute (the limit is {} a minute), so the rest were turned away.",
                              *maximum)
                : "Never started — too many requests arrived at this vop's endpoint in one minute, "
                  "so the rest were turned away.";
    return explained("never-started", std::move(headline), or_action(already_asked));
  }
  if (code == "RUN_WALL_CLOCK_LIMIT") {
    auto current = detail_int(details, "current");
    std::string headline =
        current && *current >= 0
            ? fmt::format("Failed — it ran out of time (the limit is {}).", phrase::time_limit(*current))
            : "Failed — it ran out of time.";
    return explained("failed", std::move(headline),
                     or_action("Make the code finish sooner, or ask for a longer time limit."));
  }
  if (code == "ENDPOINT_TIMESTAMP_STALE")
    return explained("never-started",
                     "Never started — something tried to reach this vop with a signature that was "
                     "too old or too far ahead of our clock.",
                     or_action("Check the clock on the machine sending to this vop."));
  if (code == "ENDPOINT_CREDENTIAL_REQUIRED")
    return explained("never-started",
                     "Never started — something tried to reach this vop with a credential it did "
                     "not accept.",
                     or_action("Check the address or secret the sender is using against this vop's "
                               "Triggers screen."));
  if (code == "HANDLER_FAILED" || code == "REQUEST_SERVER_ERROR") {
    // Both codes share one ladder of three cases; `visit` only switches the wording to the
    // request-answering path.
    const bool visit = code == "REQUEST_SERVER_ERROR";
    // A string cause takes precedence over cause_missing, whatever both hold.
    if (detail_string(details, "cause"))
      return explained("failed",
                       visit ? "Failed — your code threw an error while answering this visit. What "
                               "it threw is under Details."
                             : "Failed — the code threw an error. What it threw is under Details.",
                       "Read it under Details, then fix the file and save.");
    // Only presence is checked, so cause_missing counts even when its value is false or null.
    if (detail(details, "cause_missing"))
      return explained("failed",
                       visit ? "Failed — your code threw something that carried no message while "
                               "answering this visit."
                             : "Failed — the code threw something that carried no message, so "
                               "there is nothing to show.",
                       "Throw an Error with a sentence in it, so the next failure can say what went "
                       "wrong.");
    // The last rung, used when neither a string cause nor cause_missing was recorded.
    return explained("failed",
                     visit ? "Failed — your code answered this visit with an error."
                           : "Failed — the code threw an error, and this run did not record what it "
                             "was.",
                     visit ? "Open this run's log to see what your code did, then fix the file and "
                             "save."
                           : "Run it again: failures record the error from now on.");
  }
  // For codes not handled here, `outcome` chooses its own fallback.
  return std::nullopt;
}

// Only exactly 1 drops the "s"; 0 and negative counts take it.
std::string plural(std::int64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// Copies each view into an owned string; the advice stays absent when none is given.
Outcome said(std::string_view outcome_class, std::string_view headline,
             std::optional<std::string_view> what_to_do, bool explained) {
  std::optional<std::string> what;
  if (what_to_do) what = std::string(*what_to_do);
  return Outcome{std::string(headline), std::move(what), std::string(outcome_class), explained};
}

Outcome outcome(std::string_view status, const std::optional<nlohmann::json>& reason,
                model::Time lease_until, model::Time now) {
  // The lease decides between running and lost. At now equal to lease_until the run already counts
  // as lost, because the test is strictly less.
  if (status == "leased") {
    if (now < lease_until) return said("running", "Still running", std::nullopt, true);
    return said("unclear",
                "Never finished — the platform lost track of it while it was running.",
                "Open this run's log to see how far it got before you run it again.", true);
  }
  if (status == "succeeded") return said("worked", "Worked", std::nullopt, true);
  if (status == "failed" || status == "missed") {
    const bool failed = status == "failed";
    // A reason that is not an object, or whose code is missing or not a string, gets the "did not
    // record why" sentence, marked unexplained.
    const auto* code = reason ? detail(*reason, "code") : nullptr;
    if (!code || !code->is_string()) {
      return said(failed ? "failed" : "never-started",
                  failed ? "Failed — the platform did not record why."
                         : "Never started — the platform did not record why.",
                  "Tell Brevant. This run has no reason recorded against it.", false);
    }
    const auto& text = code->get_ref<const std::string&>();
    // Message and action are read before the lookup, but codes in the fixed table never use them.
    auto message = said_text(*reason, "message");
    std::optional<std::string> action;
    // Action is taken only from inside the details object, never from the reason's top level.
    if (const auto* details = detail(*reason, "details")) action = said_text(*details, "action");
    // The table is checked first, so a code listed there never reaches from_details. The scan is
    // linear, and the first match wins.
    for (const auto& row : fixed_codes)
      for (auto known : row.codes)
        if (known == text) return said(row.outcome_class, row.headline, row.what_to_do, true);
    // A default (null) JSON stands in for missing details, so every detail lookup in from_details
    // returns nothing and the plain headlines are used.
    static const nlohmann::json no_details;
    const auto* details = detail(*reason, "details");
    if (auto specific = from_details(text, details ? *details : no_details, message, action))
      return std::move(*specific);
    // An unknown code takes its wording from the status alone and is marked unexplained.
    if (failed)
      return said("failed",
                  "Failed — your code started, then stopped with an error we have no plain words "
                  "for yet.",
                  "Open this run's log, and show Brevant the code under Details.", false);
    return said("never-started", "Never started — the platform refused to start this run.",
                "Show Brevant the code under Details. Nothing in your vop needs changing yet.",
                false);
  }
  // Any other status, for example "queued", is shown verbatim in the headline.
  return said("unclear",
              fmt::format("Not certain — this run is recorded in a state this screen does not know "
                          "({}).",
                          status),
              "Tell Brevant, and show them what is under Details on this row.", false);
}

namespace phrase {
std::string time_limit(std::int64_t milliseconds) {
  // 500 and 1500 both read in milliseconds. 1000 gives "1 second" and 30000 gives "30 seconds".
  // Negative values also read in milliseconds.
  if (milliseconds < 1000 || milliseconds % 1000 != 0)
    return fmt::format("{} milliseconds", milliseconds);
  const auto seconds = milliseconds / 1000;
  return fmt::format("{} second{}", seconds, seconds >= 2 ? "s" : "");
}
}  // namespace phrase

std::string Timing::words() const {
  struct Words {
    std::string operator()(const Took& took) const {
      const auto ms = took.milliseconds;
      if (ms < 1000) return "Took under a second";
      // For example, 2340 ms reads "Took 2.3 seconds", with one decimal rounded by fmt.
      if (ms < 60000) return fmt::format("Took {:.1f} seconds", static_cast<double>(ms) / 1000.0);
      // Whole minutes and leftover whole seconds, with sub-second parts dropped. 125000 gives
      // "Took 2 minutes 5 sec"; 60000 gives "Took 1 minute", because zero seconds is left out.
      const auto minutes = ms / 60000;
      const auto seconds = (ms / 1000) % 60;
      std::string text = fmt::format("Took {} minute{}", minutes, minutes >= 2 ? "s" : "");
      if (seconds != 0) text = fmt::format("{} {} sec", text, seconds);
      return text;
    }
    std::string operator()(const StillRunning&) const { return "Still running"; }
    std::string operator()(const NeverFinished&) const { return "Never finished"; }
    std::string operator()(const NeverStarted&) const { return "Never started"; }
  };
  // std::visit calls the overload that matches whichever alternative `kind` holds.
  return std::visit(Words{}, kind);
}

std::string relative(model::Time at, model::Time now) {
  // Whole seconds, truncated towards zero: half a second in the future is still "now".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  // Only a time at least one whole second ahead of now reads "just now".
  if (seconds < 0) return "just now";
  if (seconds < 60) return "less than a minute ago";
  auto ago = [](std::int64_t n, std::string_view unit) {
    return fmt::format("{} {}{} ago", n, unit, plural(n));
  };
  // Each unit truncates. 3599 s gives "59 minutes ago", 7199 s gives "1 hour ago" and 90000 s
  // gives "1 day ago"; days have no upper unit.
  if (seconds < 3600) return ago(seconds / 60, "minute");
  if (seconds < 86400) return ago(seconds / 3600, "hour");
  return ago(seconds / 86400, "day");
}

std::string started_by(std::string_view source) {
  if (source == "schedule") return "Its schedule";
  if (source == "request") return "Someone visited its web address";
  if (source == "run_now") return "A manual run";
  if (source == "inbox") return "An email arrived";
  // An unknown source is shown as it stands, inside the parentheses.
  return fmt::format("Something this screen does not recognise ({})", source);
}

}  // namespace brevant_vops::ui::runs
