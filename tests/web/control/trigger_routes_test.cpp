// A vop's trigger routes through the real router on a loopback server: the dispatcher's vop
// check and its 405s, the list, every refusal of an attach in its order, the schedule count
// under concurrency, the request trigger's change, pause, resume, remove and run now.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "web/control/control_fixture.h"
#include "db/history.h"
#include "triggers/config.h"
#include "web/control/trigger_routes.h"

namespace brevant_vops::web {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::control_host;
using testing::ControlTest;
using testing::Headers;
using testing::parsed;
using testing::refusal;
using testing::Reply;

// Exercises a vop's trigger routes through the ControlTest loopback server as an organisation
// member: listing, attaching schedule and inbox triggers, changing the request trigger, pausing,
// resuming, removing, running now and reading run receipts. The constants are expected refusal()
// results, which give the status, code and message; outcome() gives only the status and code. The
// fixture builds paths under the organisation, sends bodies with a chosen content-type, and saves
// extra files beside main.ts so triggers have something to attach to. Tests that change limits
// restart the server with a new triggers::Config, and a few tests edit rows directly in SQL under
// the service role.
const std::string unsupported = "405 OPERATION_NOT_SUPPORTED This trigger route or method is not supported.";
const std::string not_found = "404 NOT_FOUND This vop or record was not found in your organisation.";
const std::string not_a_kind =
    "400 INVALID_REQUEST Attach a schedule or inbox trigger; inbox has no cadence fields.";
const std::string no_cadence =
    "400 INVALID_REQUEST Choose interval_seconds or a five-field UTC cron expression.";
const std::string mismatch = "400 INVALID_REQUEST The JSON request does not match this operation.";
const std::string no_body = "400 INVALID_REQUEST This operation does not accept a request body.";
const std::string bad_id = "400 INVALID_REQUEST Record IDs must be UUIDs.";
const std::string too_large = "400 INVALID_REQUEST The interval is too large.";
const std::string json_required = "415 JSON_REQUIRED Send this request as application/json.";
const std::string bad_cron =
    "400 INVALID_CRON Use five numeric UTC cron fields with *, lists, ranges or positive steps and "
    "at least one calendar occurrence.";

// Helpers for trigger paths, requests, attaching, saved files and raw SQL.
class TriggerRoutesTest : public ControlTest {
 protected:
  // The default tail is triggers; for example, at(id, "trigger-runs") gives
  // /v1/orgs/<org>/vops/<id>/trigger-runs.
  std::string at(const model::Uuid& vop_id, const std::string& rest = "triggers") const {
    return "/v1/orgs/" + acme().id.str() + "/vops/" + vop_id.str() + "/" + rest;
  }

  // The content-type is added whenever content_type is non-empty, whatever the body, so a GET or
  // an empty POST must pass "" to send none.
  Reply call(std::string_view method, const std::string& target, std::string_view body = {},
             std::string content_type = "application/json") {
    Headers headers = member_headers();
    if (!content_type.empty()) headers.emplace_back("content-type", content_type);
    return send(method, target, control_host, headers, body);
  }

  Reply attach(const model::Uuid& vop_id, const json& body) {
    return call("POST", at(vop_id), body.dump());
  }

  // The vop with further saved files beside its main file.
  db::Created vop_with(const std::vector<std::string>& paths) {
    auto created = create_vop(acme());
    model::SaveFiles save;
    // The save builds on the version create_vop returned, and main.ts is saved again beside the
    // extra paths.
    save.base_version_id = created.version.id;
    save.files.push_back({"main.ts", "export default () => 'hi'"});
    for (const auto& path : paths) save.files.push_back({path, "export default () => {}"});
    model::Author author{model::AuthorKind::member, acme().member_id, "tests", std::nullopt};
    auto saved = run(store->save(acme().id, created.vop.id, author, save));
    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(saved.has_value());
    return created;
  }

  // The parsed list reply, sent with no content-type.
  json list(const model::Uuid& vop_id) { return parsed(call("GET", at(vop_id), {}, "")); }

  // The id of the vop's trigger of this kind on this file, or the nil id.
  model::Uuid find(const model::Uuid& vop_id, const std::string& kind,
                   const std::string& file = "main.ts") {
    const json shown = list(vop_id);
    // The first exact match of kind and file wins. That match is unique here, because a duplicate
    // inbox or schedule on one file is refused with 409.
    for (const auto& t : shown["triggers"])
      if (t["kind"] == kind && t["file_path"] == file)
        return *model::Uuid::parse(t["id"].get<std::string>());
    return {};
  }

  // Runs raw SQL under app.service_role = 'service'; the tests use it to mark a vop deleted and to
  // set a trigger's lease.
  void sql(const std::string& text) { database().exec("SET app.service_role = 'service'; " + text); }
};

// The list shows the limits, the vop's mail address, every trigger with the request trigger first,
// and the same field set for each trigger.
TEST_F(TriggerRoutesTest, ListShowsEveryTriggerWithTheMailAddressAndLimits) {
  auto c = vop_with({"job.ts"});
  ASSERT_EQ(attach(c.vop.id, {{"kind", "inbox"}, {"file_path", "job.ts"}}).status, 201);
  ASSERT_EQ(attach(c.vop.id, {{"kind", "schedule"}, {"file_path", "job.ts"}, {"interval_seconds", 3600}})
                .status,
            201);

  auto reply = call("GET", at(c.vop.id), {}, "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = parsed(reply);
  EXPECT_EQ(testing::keys(body), (std::vector<std::string>{"limits", "mail_address", "triggers"}));
  // The default limits are 31457280 inbox bytes (30 × 1048576), a 900-second minimum interval and
  // 10 schedules per vop. They are compared as a dump, so key order and number types both matter.
  EXPECT_EQ(body["limits"].dump(),
            R"({"inbox_bytes":31457280,"minimum_interval_seconds":900,"schedules_per_vop":10})");
  EXPECT_EQ(body["mail_address"], c.vop.name + "@" + acme().slug + ".brevant.email");
  std::vector<std::string> kinds;
  for (const auto& t : body["triggers"]) kinds.push_back(t["kind"]);
  // The request trigger comes from the vop itself, and the attached triggers follow in attach
  // order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"request", "inbox", "schedule"}));
  EXPECT_EQ(testing::keys(body["triggers"][0]),
            (std::vector<std::string>{"author_id", "author_kind", "client", "created_at", "cron",
                                      "enabled", "file_path", "id", "interval_seconds", "kind",
                                      "last_run_at", "next_run_at", "org_id", "updated_at",
                                      "vop_id"}));

  // HEAD answers like GET, without a body; the limits follow the installed settings.
  auto head = send("HEAD", at(c.vop.id), control_host, member_headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // Only the schedule fields change and inbox_bytes keeps its value, so the list reports the
  // installed Config.
  triggers::Config settings;
  settings.schedule_min_seconds = 60;
  settings.schedules_per_vop = 3;
  restart(settings);
  EXPECT_EQ(list(c.vop.id)["limits"].dump(),
            R"({"inbox_bytes":31457280,"minimum_interval_seconds":60,"schedules_per_vop":3})");
}

// Attach answers 201 with the trigger and writes a trigger.created event whose details equal that
// trigger.
TEST_F(TriggerRoutesTest, AttachWritesTheTriggerAndItsHistoryEvent) {
  auto c = vop_with({"job.ts"});
  auto schedule = attach(c.vop.id, {{"kind", "schedule"}, {"file_path", "job.ts"}, {"interval_seconds", 900}});
  ASSERT_EQ(schedule.status, 201) << schedule.body;
  json trigger = parsed(schedule)["trigger"];
  EXPECT_EQ(trigger["enabled"], true);
  EXPECT_EQ(trigger["interval_seconds"], 900);
  EXPECT_TRUE(trigger["cron"].is_null());
  // An interval schedule gets its next_run_at at once; the inbox trigger below gets none.
  EXPECT_TRUE(trigger["next_run_at"].is_string());
  // The client and author_id come from the member's request headers and session, not from the
  // body.
  EXPECT_EQ(trigger["client"], "router-tests");
  EXPECT_EQ(trigger["author_id"], acme().member_id.str());

  // Application/json with a parameter; null counts as absent; a cron is kept as sent.
  auto inbox = call("POST", at(c.vop.id),
                    R"({"kind":"inbox","file_path":"job.ts","interval_seconds":null})",
                    "application/json; charset=utf-8");
  ASSERT_EQ(inbox.status, 201) << inbox.body;
  json mail = parsed(inbox)["trigger"];
  EXPECT_TRUE(mail["interval_seconds"].is_null() && mail["cron"].is_null() &&
              mail["next_run_at"].is_null());
  auto calendar = attach(c.vop.id, {{"kind", "schedule"}, {"file_path", "main.ts"}, {"cron", "0 */2 * * *"}});
  ASSERT_EQ(calendar.status, 201) << calendar.body;
  EXPECT_EQ(parsed(calendar)["trigger"]["cron"], "0 */2 * * *");

  // History is read from the store directly. created[0] is the request trigger's event and
  // created[3] is the calendar schedule's.
  auto history = run(store->history(acme().id, c.vop.id));
  ASSERT_TRUE(history.has_value());
  std::vector<json> created;
  for (const auto& event : *history)
    if (event.kind == "trigger.created") created.push_back(event.details);
  // The first is the request trigger's, written with the vop.
  ASSERT_EQ(created.size(), 4u);
  // The event details are the same JSON the attach reply returned.
  EXPECT_EQ(created[1], trigger);
  EXPECT_EQ(created[2], mail);
}

// Each row fails at least one check, and some fail several; the expected refusal shows which check
// wins. For example, "{" sent as text/plain gets 415 before any JSON parsing.
TEST_F(TriggerRoutesTest, AttachRefusesInItsOrder) {
  auto c = vop_with({"job.ts"});
  struct Case {
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const std::string json_type = "application/json";
  // The checks run in this order: the media type (lower-case application/json, parameters
  // allowed), then the strict JSON shape and types, the path's segments, the kind, the cadence,
  // the range and cron validity, the plan's minimum interval, and last whether the file is saved.
  // "0 0 30 2 *" names February 30, which never occurs.
  const std::vector<Case> cases = {
      {"{", "text/plain", json_required},
      {R"({"kind":"inbox","file_path":"job.ts"})", "Application/JSON", json_required},
      {R"({"kind":"inbox","file_path":"job.ts"})", "", json_required},
      {"{", json_type, mismatch},
      {R"({"kind":"inbox"})", json_type, mismatch},
      {R"({"kind":"inbox","file_path":"job.ts","extra":1})", json_type, mismatch},
      {R"({"kind":"inbox","file_path":"job.ts"} x)", json_type, mismatch},
      {R"(["inbox","job.ts",null,null])", json_type, mismatch},
      {R"({"kind":"schedule","file_path":"job.ts","interval_seconds":"900"})", json_type, mismatch},
      {R"({"kind":"inbox","file_path":"../job.ts"})", json_type,
       "400 INVALID_REQUEST File paths must be relative, with no empty, dot or parent segments."},
      {R"({"kind":"request","file_path":"job.ts"})", json_type, not_a_kind},
      {R"({"kind":"Schedule","file_path":"job.ts","interval_seconds":900})", json_type, not_a_kind},
      {R"({"kind":"inbox","file_path":"job.ts","cron":"0 * * * *"})", json_type, not_a_kind},
      {R"({"kind":"inbox","file_path":"job.ts","interval_seconds":900})", json_type, not_a_kind},
      {R"({"kind":"schedule","file_path":"job.ts"})", json_type, no_cadence},
      {R"({"kind":"schedule","file_path":"job.ts","interval_seconds":900,"cron":"0 * * * *"})",
       json_type, no_cadence},
      {R"({"kind":"schedule","file_path":"job.ts","interval_seconds":0})", json_type, no_cadence},
      {R"({"kind":"schedule","file_path":"job.ts","interval_seconds":-5})", json_type, no_cadence},
      {R"({"kind":"schedule","file_path":"job.ts","interval_seconds":9223372036854776})", json_type,
       too_large},
      {R"({"kind":"schedule","file_path":"job.ts","interval_seconds":300000000000})", json_type,
       too_large},
      {R"({"kind":"schedule","file_path":"job.ts","cron":"61 * * * *"})", json_type, bad_cron},
      {R"({"kind":"schedule","file_path":"job.ts","cron":"0 0 30 2 *"})", json_type, bad_cron},
      // Every check of the body comes before the file's: not 409 for an unsaved file.
      {R"({"kind":"schedule","file_path":"nope.ts","interval_seconds":0})", json_type, no_cadence},
      {R"({"kind":"schedule","file_path":"nope.ts","interval_seconds":899})", json_type,
       "429 TRIGGER_LIMIT A named trigger limit refused this operation."},
      {R"({"kind":"inbox","file_path":"nope.ts"})", json_type,
       "409 TRIGGER_FILE_MISSING Save the file before attaching its trigger."},
  };
  // A failing row is reported with its body and content-type.
  for (const auto& [body, type, expected] : cases)
    EXPECT_EQ(refusal(call("POST", at(c.vop.id), body, type)), expected) << body << " as " << type;

  // The minimum names itself in place of a maximum, for intervals and calendars alike.
  auto slow = parsed(attach(c.vop.id, {{"kind", "schedule"}, {"file_path", "job.ts"}, {"interval_seconds", 899}}));
  // The details give the minimum and the requested interval instead of a maximum.
  EXPECT_EQ(slow["error"]["details"].dump(),
            R"({"action":"Choose a slower cadence or a plan with a shorter minimum interval.",)"
            R"("current":899,"limit":"schedule minimum interval","minimum":900})");
  auto often = parsed(attach(c.vop.id, {{"kind", "schedule"}, {"file_path", "job.ts"}, {"cron", "*/5 * * * *"}}));
  EXPECT_EQ(often["error"]["details"]["current"], 300);

  // A client name that is blank passes the router and is refused by the author check.
  Headers blank = {{"x-session-token", acme().session}, {"x-brevant-client", " "},
                   {"content-type", "application/json"}};
  EXPECT_EQ(refusal(send("POST", at(c.vop.id), control_host, blank,
                         R"({"kind":"inbox","file_path":"job.ts"})")),
            "400 INVALID_REQUEST A nonempty author ID and client of 1–128 bytes are required.");
  // Only the request trigger remains, so no refused attach created anything.
  EXPECT_EQ(list(c.vop.id)["triggers"].size(), 1u);
}

// With a cap of two, a paused schedule still counts, the cap is checked before the duplicate
// constraint, inbox triggers are outside the cap, and a duplicate of either kind gets 409.
TEST_F(TriggerRoutesTest, ScheduleCountHoldsAndDuplicatesAreRefused) {
  triggers::Config settings;
  settings.schedules_per_vop = 2;
  restart(settings);
  auto c = vop_with({"a.ts", "b.ts", "c.ts"});
  auto every = [](const std::string& file) {
    return json{{"kind", "schedule"}, {"file_path", file}, {"interval_seconds", 900}};
  };
  ASSERT_EQ(attach(c.vop.id, every("a.ts")).status, 201);
  ASSERT_EQ(attach(c.vop.id, every("b.ts")).status, 201);
  // A paused schedule still counts.
  ASSERT_EQ(call("POST", at(c.vop.id, "triggers/" + find(c.vop.id, "schedule", "b.ts").str() + "/pause"), {}, "")
                .status,
            200);
  // The third schedule is refused with current 2 and maximum 2.
  auto full = attach(c.vop.id, every("c.ts"));
  EXPECT_EQ(parsed(full)["error"]["details"].dump(),
            R"({"action":"Remove a schedule or choose a plan with more schedules per vop.",)"
            R"("current":2,"limit":"schedules per vop","maximum":2})");
  // The count comes before the unique constraint; inbox triggers do not count.
  EXPECT_EQ(refusal(attach(c.vop.id, every("a.ts"))),
            "429 TRIGGER_LIMIT A named trigger limit refused this operation.");
  EXPECT_EQ(attach(c.vop.id, {{"kind", "inbox"}, {"file_path", "c.ts"}}).status, 201);
  EXPECT_EQ(refusal(attach(c.vop.id, {{"kind", "inbox"}, {"file_path", "c.ts"}})),
            "409 ALREADY_EXISTS This name or record is already reserved.");

  // With room under a raised cap, the duplicate a.ts schedule reaches the unique check and gets
  // 409 instead of 429.
  settings.schedules_per_vop = 10;
  restart(settings);
  EXPECT_EQ(refusal(attach(c.vop.id, every("a.ts"))),
            "409 ALREADY_EXISTS This name or record is already reserved.");
}

// Eight concurrent schedule attaches against a cap of three: exactly three succeed and five get
// 429, and the list holds those three plus the request trigger.
TEST_F(TriggerRoutesTest, ParallelAttachesCannotPassTheScheduleCount) {
  triggers::Config settings;
  settings.schedules_per_vop = 3;
  restart(settings);
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) files.push_back("job" + std::to_string(i) + ".ts");
  auto c = vop_with(files);
  std::vector<std::future<Reply>> replies;
  for (const auto& file : files)
    replies.push_back(std::async(std::launch::async, [&, file] {
      return attach(c.vop.id, {{"kind", "schedule"}, {"file_path", file}, {"interval_seconds", 900}});
    }));
  std::multiset<std::string> outcomes;
  for (auto& reply : replies) outcomes.insert(outcome(reply.get()));
  EXPECT_EQ(outcomes.count("201"), 3u);
  EXPECT_EQ(outcomes.count("429 TRIGGER_LIMIT"), 5u);
  EXPECT_EQ(list(c.vop.id)["triggers"].size(), 4u);
}

// PUT changes only the vop's request trigger. It can switch that trigger off, another kind or file
// gets 501, a schedule's id gets 404, and the body is checked before the id.
TEST_F(TriggerRoutesTest, ChangesTheRequestTriggerOnly) {
  auto c = vop_with({"job.ts"});
  ASSERT_EQ(attach(c.vop.id, {{"kind", "schedule"}, {"file_path", "main.ts"}, {"interval_seconds", 900}}).status,
            201);
  const auto request = find(c.vop.id, "request").str();
  const auto schedule = find(c.vop.id, "schedule").str();
  auto put = [&](const std::string& id, const std::string& body, std::string type = "application/json") {
    return call("PUT", at(c.vop.id, "triggers/" + id), body, std::move(type));
  };
  // A full body that switches the main.ts request trigger off.
  const std::string off = R"({"file_path":"main.ts","kind":"request","enabled":false})";

  auto changed = put(request, off);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(parsed(changed)["trigger"]["enabled"], false);
  // The change keeps the trigger's id.
  EXPECT_EQ(find(c.vop.id, "request"), *model::Uuid::parse(request));

  // The body is judged before the id.
  EXPECT_EQ(refusal(put("nope", off, "text/plain")), json_required);
  EXPECT_EQ(refusal(put("nope", "{}")), mismatch);
  // A well-formed body with a non-UUID id gets the id refusal, so the id is checked after the
  // body.
  EXPECT_EQ(refusal(put("nope", off)), bad_id);
  EXPECT_EQ(refusal(put(request, R"({"file_path":"main.ts","kind":"schedule","enabled":true})")),
            "501 NOT_IN_ITEM_2 This feature is not available in ITEM-2.");
  EXPECT_EQ(refusal(put(request, R"({"file_path":"job.ts","kind":"request","enabled":true})")),
            "501 SUBPATH_TRIGGER_UNSETTLED Non-main request triggers await the D5 handler-decline "
            "contract.");
  // The schedule's id is a real trigger, yet PUT answers 404 for it.
  EXPECT_EQ(refusal(put(schedule, off)), not_found);
}

// Pause, resume and remove each answer a JSON of operation and trigger_id and write a
// trigger.<operation> event; the request trigger is 404 on these routes.
TEST_F(TriggerRoutesTest, PausesResumesAndRemovesScheduleAndInboxTriggers) {
  auto c = vop_with({"job.ts"});
  ASSERT_EQ(attach(c.vop.id, {{"kind", "schedule"}, {"file_path", "job.ts"}, {"interval_seconds", 900}}).status,
            201);
  ASSERT_EQ(attach(c.vop.id, {{"kind", "inbox"}, {"file_path", "job.ts"}}).status, 201);
  const auto schedule = find(c.vop.id, "schedule", "job.ts").str();
  const auto inbox = find(c.vop.id, "inbox", "job.ts").str();
  const auto request = find(c.vop.id, "request").str();
  // Sends with no content-type; the body defaults to empty.
  auto post = [&](const std::string& rest, std::string_view body = {}) {
    return call("POST", at(c.vop.id, "triggers/" + rest), body, "");
  };

  auto paused = post(schedule + "/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.body, R"({"operation":"pause","trigger_id":")" + schedule + R"("})");
  auto shown = list(c.vop.id)["triggers"];
  // Index 1 is the schedule, because the request trigger is listed first.
  EXPECT_EQ(shown[1]["enabled"], false);
  EXPECT_EQ(parsed(post(schedule + "/resume"))["operation"], "resume");
  EXPECT_EQ(list(c.vop.id)["triggers"][1]["enabled"], true);
  EXPECT_EQ(post(inbox + "/pause").status, 200);

  // Any body byte is refused before the id; the request trigger is not theirs to change.
  EXPECT_EQ(refusal(post("nope/pause", " ")), no_body);
  EXPECT_EQ(refusal(post("nope/resume")), bad_id);
  EXPECT_EQ(refusal(post(request + "/pause")), not_found);
  EXPECT_EQ(refusal(call("DELETE", at(c.vop.id, "triggers/" + request), {}, "")), not_found);
  // A valid but unknown id is 404.
  EXPECT_EQ(refusal(post(model::Uuid::v4().str() + "/resume")), not_found);

  auto removed = call("DELETE", at(c.vop.id, "triggers/" + schedule), {}, "");
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"operation":"remove","trigger_id":")" + schedule + R"("})");
  // The request and inbox triggers remain after the schedule is removed.
  EXPECT_EQ(list(c.vop.id)["triggers"].size(), 2u);

  std::vector<std::string> kinds;
  const auto history = run(store->history(acme().id, c.vop.id));
  ASSERT_TRUE(history.has_value());
  for (const auto& event : *history)
    if (event.kind.starts_with("trigger.") && event.kind != "trigger.created")
      kinds.push_back(event.kind);
  // The events appear in the order performed. trigger.created is skipped because the attaches
  // write it too.
  EXPECT_EQ(kinds, (std::vector<std::string>{"trigger.pause", "trigger.resume", "trigger.pause",
                                             "trigger.remove"}));
}

// Run now invokes the schedule at once and answers 200 with the run's receipt whether the handler
// succeeds or fails. Inbox and request triggers are 404 here, a held lease gives 409, and receipts
// stay readable after the schedule is removed.
TEST_F(TriggerRoutesTest, RunNowAnswersTheFinishedReceipt) {
  auto c = vop_with({"job.ts"});
  ASSERT_EQ(attach(c.vop.id, {{"kind", "schedule"}, {"file_path", "job.ts"}, {"interval_seconds", 900}}).status,
            201);
  ASSERT_EQ(attach(c.vop.id, {{"kind", "inbox"}, {"file_path", "job.ts"}}).status, 201);
  const auto schedule = find(c.vop.id, "schedule", "job.ts").str();
  auto run_now = [&](const std::string& id) {
    return call("POST", at(c.vop.id, "triggers/" + id + "/run-now"), {}, "");
  };

  auto reply = run_now(schedule);
  ASSERT_EQ(reply.status, 200) << reply.body;
  json receipt = parsed(reply)["run"];
  EXPECT_EQ(receipt["status"], "succeeded");
  EXPECT_EQ(receipt["source"], "run_now");
  EXPECT_EQ(receipt["trigger_id"], schedule);
  // The runtime recorded exactly one invoke.
  EXPECT_EQ(runtime->invokes(), 1u);

  // A failing handler still answers 200 with its closed receipt.
  runtime->refuse_invokes(ApiError(500, "HANDLER_FAILED", "The handler threw."));
  json failed = parsed(run_now(schedule))["run"];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["reason"]["code"], "HANDLER_FAILED");

  EXPECT_EQ(refusal(run_now(find(c.vop.id, "inbox", "job.ts").str())), not_found);
  EXPECT_EQ(refusal(run_now(find(c.vop.id, "request").str())), not_found);
  // A {} body with a JSON content-type is still refused, because run now takes no body.
  EXPECT_EQ(refusal(call("POST", at(c.vop.id, "triggers/" + schedule + "/run-now"), "{}")), no_body);

  // While a run holds the schedule's lease, a second one is refused.
  sql("UPDATE triggers SET lease_id=gen_random_uuid(), lease_until=now()+interval '1 minute' "
      "WHERE id='" + schedule + "'");
  // A lease that runs for another minute leaves the schedule busy.
  EXPECT_EQ(outcome(run_now(schedule)), "409 TRIGGER_BUSY");

  // The receipts outlive their schedule: still paged, read and acknowledged once it is gone.
  ASSERT_EQ(call("DELETE", at(c.vop.id, "triggers/" + schedule), {}, "").status, 200);
  EXPECT_EQ(list(c.vop.id)["triggers"].size(), 2u);
  // There are two receipts, the succeeded run and the failed one; the busy attempt left none.
  EXPECT_EQ(parsed(call("GET", at(c.vop.id, "trigger-runs"), {}, ""))["runs"].size(), 2u);
  const std::string failed_id = failed["id"];
  EXPECT_EQ(call("GET", at(c.vop.id, "trigger-runs/" + failed_id), {}, "").status, 200);
  // A failed run can still be acknowledged by its id after its schedule is gone.
  auto acknowledged = call("POST", at(c.vop.id, "trigger-runs/" + failed_id + "/acknowledge"), {}, "");
  EXPECT_EQ(acknowledged.status, 200) << acknowledged.body;
}

// Unknown vops give 404 and unsupported methods or paths on a known vop give 405, route words are
// case-sensitive, and only members of the organisation get in.
TEST_F(TriggerRoutesTest, UnknownVopsAre404AndUnknownRoutes405) {
  auto c = create_vop(acme());
  const auto vop = c.vop.id;
  const auto id = model::Uuid::v4().str();
  const auto nobody = model::Uuid::v4();
  struct Case {
    std::string method;
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET", at(nobody), not_found},
      {"PATCH", at(nobody), not_found},
      {"GET", at(nobody, "triggers/" + id + "/nothing"), not_found},
      {"POST", at(nobody, "trigger-runs/" + id + "/acknowledge"), not_found},
      {"GET", at(vop, "triggers/" + id), unsupported},
      {"PUT", at(vop), unsupported},
      {"DELETE", at(vop), unsupported},
      {"POST", at(vop, "triggers/" + id), unsupported},
      {"PATCH", at(vop), unsupported},
      {"OPTIONS", at(vop, "trigger-runs"), unsupported},
      {"POST", at(vop, "Triggers"), "405 OPERATION_NOT_SUPPORTED"},
      {"POST", at(vop, "triggers/" + id + "/Run-Now"), unsupported},
      {"POST", at(vop, "triggers/" + id + "/pause/now"), unsupported},
      {"GET", at(vop, "trigger-runs/" + id + "/acknowledge"), unsupported},
      {"POST", at(vop, "trigger-runs"), unsupported},
      {"DELETE", at(vop, "trigger-runs/" + id), unsupported},
  };
  // A row whose expected text has no space after its status holds only the status and code, so it
  // is compared with outcome(); the rest use refusal(). For example, "405 OPERATION_NOT_SUPPORTED"
  // has no space from index 4 on.
  for (const auto& [method, target, expected] : cases) {
    auto reply = call(method, target, {}, "");
    const std::string got = expected.find(' ', 4) == std::string::npos ? outcome(reply) : refusal(reply);
    EXPECT_EQ(got, expected) << method << " " << target;
  }

  // Only members of the organisation get here at all.
  EXPECT_EQ(outcome(send("GET", at(vop), control_host, member_headers(globex()))), "403 ORG_MEMBERSHIP_REQUIRED");
  // Without session headers the request is refused with 401.
  EXPECT_EQ(outcome(send("GET", at(vop), control_host, {})), "401 SESSION_REQUIRED");
}

// A deleted vop's triggers cannot be listed or attached, and both get 404. A switched-off vop
// still accepts attach, pause and remove.
TEST_F(TriggerRoutesTest, DeletedVopsAreReadOnlyAndSwitchedOffOnesAreNot) {
  auto gone = create_vop(acme());
  sql("UPDATE vops SET deleted_at=now(), recover_until=now()+interval '1 day' WHERE id='" + gone.vop.id.str() + "'");
  EXPECT_EQ(refusal(call("GET", at(gone.vop.id), {}, "")), not_found);
  // On the deleted vop this unsupported route still answers 405, while the list and attach answer
  // 404.
  EXPECT_EQ(refusal(call("GET", at(gone.vop.id, "triggers/" + model::Uuid::v4().str()), {}, "")),
            unsupported);
  EXPECT_EQ(refusal(attach(gone.vop.id, {{"kind", "inbox"}, {"file_path", "main.ts"}})), not_found);

  auto off = create_vop(acme());
  model::Author author{model::AuthorKind::member, acme().member_id, "tests", std::nullopt};
  // set_disabled switches the vop off with a reason and an author; the trigger writes below still
  // succeed.
  ASSERT_TRUE(run(store->set_disabled(acme().id, off.vop.id, "Paused for the audit.", author)));
  ASSERT_EQ(attach(off.vop.id, {{"kind", "inbox"}, {"file_path", "main.ts"}}).status, 201);
  const auto inbox = find(off.vop.id, "inbox").str();
  EXPECT_EQ(call("POST", at(off.vop.id, "triggers/" + inbox + "/pause"), {}, "").status, 200);
  EXPECT_EQ(call("DELETE", at(off.vop.id, "triggers/" + inbox), {}, "").status, 200);
}

// The control API always hands a write its author; without one (a caller that skipped the
// member check) every write is refused, after the body and the id.
TEST_F(TriggerRoutesTest, WritesWithoutAnAuthorAreRefused) {
  auto c = create_vop(acme());
  // Builds the head, the path after the organisation (vops, the vop id, then tail) and a member
  // with only org_id set, then runs the handler and returns "ok" or the error's debug text.
  auto direct = [&](std::string method, std::vector<std::string> tail, std::string body,
                    std::string type) {
    Head head;
    head.method = std::move(method);
    if (!type.empty()) head.headers.emplace_back("content-type", type);
    std::vector<std::string> rest = {"vops", c.vop.id.str()};
    rest.insert(rest.end(), tail.begin(), tail.end());
    auth::Member member;
    member.org_id = acme().id;
    // Only the request, the organisation id, the member, the remaining path and the vop id are
    // filled; the other fields are empty.
    OrgCall call{state,  Request::with_body(std::move(head), std::move(body)),
                 "",     std::nullopt,
                 acme().id, member, std::nullopt, std::move(rest), c.vop.id, std::nullopt,
                 nullptr};
    auto answer = run(triggers::http::member(std::move(call)));
    return answer ? std::string("ok") : answer.error().debug();
  };
  const std::string missing_session = "SESSION_REQUIRED";
  // The attach refusal names the session even though its body is not JSON. The PUT and pause below
  // instead report their body and id, which are checked before the author.
  EXPECT_NE(direct("POST", {"triggers"}, "not json", "text/plain").find(missing_session), std::string::npos);
  EXPECT_NE(direct("PUT", {"triggers", "nope"}, "{", "application/json").find("does not match"),
            std::string::npos);
  EXPECT_NE(direct("POST", {"triggers", "nope", "pause"}, "", "").find("Record IDs"), std::string::npos);
  const auto id = model::Uuid::v4().str();
  // With a valid id and no body, run now and acknowledge reach the author check.
  EXPECT_NE(direct("POST", {"triggers", id, "run-now"}, "", "").find(missing_session), std::string::npos);
  EXPECT_NE(direct("POST", {"trigger-runs", id, "acknowledge"}, "", "").find(missing_session),
            std::string::npos);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::web
