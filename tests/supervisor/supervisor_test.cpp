// The local supervisor over loopback, with real Deno processes behind it.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/base64.h"
#include "supervisor/supervisor_fixture.h"

namespace brevant_vops::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

const json hello_files = {
    {"main.ts",
     "export default (req: Request) => {\n"
     "  console.log('seen', req.headers.get('authorization'), req.headers.get('x-vops-request-url'));\n"
     "  const url = new URL(req.url);\n"
     "  if (url.pathname === '/throw') throw new Error('it broke');\n"
     "  if (url.pathname === '/env') return Response.json(Object.keys(Deno.env.toObject()).sort());\n"
     "  if (url.pathname === '/long') { console.log('\\u00e9'.repeat(5000)); return new Response('long'); }\n"
     "  return new Response(`hello ${req.method} ${url.pathname} ${env.get('GREETING')} ${req.headers.get('x-test')}`,\n"
     "                      { headers: { 'set-cookie': 'a=1; Path=/' } });\n"
     "};\n"}};

// Keeps the page's order and takes only records whose run_id matches.
std::vector<json> of_run(const std::vector<json>& records, const std::string& run) {
  std::vector<json> out;
  for (auto& r : records)
    if (r["run_id"] == run) out.push_back(r);
  return out;
}

// An empty subclass, so these tests are reported under the name Supervisor.
class Supervisor : public SupervisorFixture {};

TEST_F(Supervisor, ServesAHandlerWithTheDeployEnvironmentAndLogsTheVisit) {
  REQUIRE_DENO();
  start({});
  auto vop = model::Uuid::v4();
  auto version = deploy(vop, hello_files, "main.ts", {{"GREETING", "there"}});
  // Deploy only stages files; the first visit starts the process, as the count of 1 below shows.
  EXPECT_EQ(health()["processes"], 0) << "staging starts no process";

  auto reply = visit(vop, version, "POST", "{}",
                     {{"x-vops-request-url", "https://hello.acme.vops.example/greet?x=1"}, {"x-test", "T"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "hello POST /greet there T");
  ASSERT_NE(reply.header("set-cookie"), nullptr);
  EXPECT_EQ(*reply.header("set-cookie"), "a=1; Path=/");
  EXPECT_EQ(reply.header("x-vops-runtime-error"), nullptr);
  EXPECT_EQ(health()["processes"], 1);

  // The deploy's map and Deno's own settings: nothing of the supervisor's environment.
  auto env = json::parse(visit(vop, version, "GET", {}, {{"x-vops-request-url", "https://h.example/env"}}).body);
  // DENO_DIR and DENO_NO_UPDATE_CHECK are expected next to the deploy's GREETING, while the
  // supervisor's own variables, HOME and the leak-check flag must be absent.
  for (const char* name : {"GREETING", "DENO_DIR", "DENO_NO_UPDATE_CHECK"})
    EXPECT_TRUE(std::find(env.begin(), env.end(), name) != env.end()) << name << " in " << env.dump();
  for (const char* name : {"BREVANT_LEAK_CHECK", "HOME", "VOPS_SUPERVISOR_TOKEN", "VOPS_SUPERVISOR_STATE"})
    EXPECT_TRUE(std::find(env.begin(), env.end(), name) == env.end()) << name << " in " << env.dump();

  // The vop saw neither the supervisor's credential nor the request-URL header.
  // The console line comes through the vop process's output and the system line from the
  // supervisor itself, so either may be recorded first; wait until both are there.
  std::vector<json> records;
  std::vector<json> visit_records;
  // Polls up to 50 times, 100 ms apart (about 5 s). Pages are oldest first, so records[0] belongs
  // to the first visit, whose run_id picks out its records.
  for (int attempt = 0; attempt < 50; ++attempt) {
    records = logs();
    if (!records.empty()) visit_records = of_run(records, records[0]["run_id"]);
    if (visit_records.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(visit_records.size(), 2u);
  // The comparator is true only for stdout before non-stdout, which is a valid strict weak
  // ordering with two classes; the stable sort puts the console line first whatever order the two
  // arrived in.
  std::stable_sort(visit_records.begin(), visit_records.end(),
                   [](const json& a, const json& b) { return a["stream"] == "stdout" && b["stream"] != "stdout"; });
  EXPECT_EQ(visit_records[0]["stream"], "stdout");
  // "seen null null" shows that both the authorization and x-vops-request-url headers were removed
  // before the handler ran.
  EXPECT_EQ(visit_records[0]["message"], "seen null null");
  EXPECT_EQ(visit_records[1]["stream"], "system");
  EXPECT_EQ(visit_records[1]["message"], "request completed: 200");
  for (auto& r : visit_records) {
    EXPECT_EQ(r["vop_id"], vop.str());
    EXPECT_EQ(r["version_id"], version.str());
    EXPECT_TRUE(model::Uuid::parse(r["event_id"].get<std::string>()));
    EXPECT_TRUE(r["created_at"].get<std::string>().ends_with("Z"));
  }
  EXPECT_NE(visit_records[0]["event_id"], visit_records[1]["event_id"]);

  // Records stay until acknowledged, and only the acknowledged ones go.
  EXPECT_EQ(logs().size(), records.size());
  auto ack = post("/logs/ack", {{"event_ids", {visit_records[0]["event_id"]}}});
  EXPECT_EQ(ack.status, 200);
  auto after = logs();
  // One acknowledged id removes exactly one record.
  EXPECT_EQ(after.size(), records.size() - 1);
  for (auto& r : after) EXPECT_NE(r["event_id"], visit_records[0]["event_id"]);
}

TEST_F(Supervisor, AThrowingVisitAnswers500WithItsCauseAndLogsAFailure) {
  REQUIRE_DENO();
  start({});
  auto vop = model::Uuid::v4();
  auto version = deploy(vop, hello_files);
  auto reply = visit(vop, version, "GET", {}, {{"x-vops-request-url", "https://h.example/throw"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("x-vops-runtime-error"), nullptr) << "the vop's own failure, not the runtime's";
  ASSERT_NE(reply.header("x-vops-cause"), nullptr);
  // x-vops-cause carries base64url-encoded JSON, here {"cause":"it broke"}.
  auto cause = auth::base64url_decode(*reply.header("x-vops-cause"));
  ASSERT_TRUE(cause);
  EXPECT_EQ(json::parse(*cause), json({{"cause", "it broke"}}));
  bool failed = false;
  for (auto& r : logs()) failed |= r["stream"] == "system" && r["message"] == "request failed";
  EXPECT_TRUE(failed);
}

// 5000 × é is 10000 bytes of UTF-8. With each message at most 8192 bytes, at least two pieces are
// needed; the test expects exactly two, and their join must equal the original, so no é is split.
TEST_F(Supervisor, LongLinesAreSplitOnCharacterBoundaries) {
  REQUIRE_DENO();
  start({});
  auto vop = model::Uuid::v4();
  auto version = deploy(vop, hello_files);
  ASSERT_EQ(visit(vop, version, "GET", {}, {{"x-vops-request-url", "https://h.example/long"}}).status, 200);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "\xC3\xA9";
  // The console output travels through the vop process's pipe and may be recorded after the
  // visit has been answered, so the pieces are awaited rather than read once.
  std::string joined;
  int pieces = 0;
  // The loop rebuilds joined from the whole page on each attempt, because records keep arriving,
  // and stops once joined reaches 10000 bytes or after 50 tries.
  for (int attempt = 0; attempt < 50 && joined.size() < expected.size(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    joined.clear();
    pieces = 0;
    for (auto& r : logs()) {
      std::string m = r["message"];
      // Only messages holding é count, which leaves out the "seen" console line and the system
      // lines.
      if (m.find("\xC3\xA9") == std::string::npos) continue;
      EXPECT_LE(m.size(), 8192u);
      joined += m;
      ++pieces;
    }
  }
  EXPECT_EQ(pieces, 2);
  EXPECT_EQ(joined, expected);
}

TEST_F(Supervisor, RefusalsCarryTheRuntimeMarkOnTheServeRoute) {
  // No REQUIRE_DENO: every refusal here is decided before any vop process would start.
  start({});
  auto vop = model::Uuid::v4();
  auto unknown = model::Uuid::v4();
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> bearer;
    int status;
    std::string code;
    bool marked;
  };
  // marked is true only for /serve paths, so the runtime header tells the supervisor's refusals
  // apart from a vop's own replies. "wrong bearer" keeps the token's 72 characters but changes
  // them, while "another length" adds one, covering both kinds of mismatch.
  std::vector<Case> cases = {
      {"no bearer", "GET", "/health", "", 401, "CONTROL_AUTH_REQUIRED", false},
      {"wrong bearer", "GET", "/health", token.substr(1) + "x", 401, "CONTROL_AUTH_REQUIRED", false},
      {"bearer of another length", "GET", "/logs", token + "0", 401, "CONTROL_AUTH_REQUIRED", false},
      {"no bearer on serve", "GET", "/serve/" + vop.str() + "/" + unknown.str(), "", 401,
       "CONTROL_AUTH_REQUIRED", true},
      {"unknown version", "GET", "/serve/" + vop.str() + "/" + unknown.str(), std::nullopt, 409,
       "GENERATION_MISSING", true},
      {"ids that are not UUIDs", "GET", "/serve/x/y", std::nullopt, 400, "INVALID_VOP_ID", true},
      {"unknown route", "GET", "/nowhere", std::nullopt, 404, "NOT_FOUND", false},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.path, {}, {}, c.bearer);
    EXPECT_EQ(reply.status, c.status) << c.name;
    auto body = json_of(reply);
    EXPECT_EQ(body["error"]["code"], c.code) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.header("x-vops-runtime-error") != nullptr, c.marked) << c.name;
  }
  auto ok = health();
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["org_id"], org.str());

  // The org_id in the body differs from the supervisor's organisation, so the deploy is refused
  // with 403.
  auto other_org = post("/deploy", {{"entry", "main.ts"}, {"env", json::object()}, {"files", hello_files},
                                    {"org_id", model::Uuid::v4().str()}, {"version_id", unknown.str()},
                                    {"vop_id", vop.str()}});
  EXPECT_EQ(other_org.status, 403);
  EXPECT_EQ(json_of(other_org)["error"]["code"], "ORG_MISMATCH");
  // A file path that climbs out with ".." is refused, even though main.ts beside it is fine.
  auto escaping = post("/deploy", {{"entry", "main.ts"}, {"env", json::object()},
                                   {"files", {{"main.ts", "x"}, {"../up.ts", "x"}}}, {"org_id", org.str()},
                                   {"version_id", unknown.str()}, {"vop_id", vop.str()}});
  EXPECT_EQ(escaping.status, 400);
  EXPECT_EQ(json_of(escaping)["error"]["code"], "INVALID_FILES");
}

TEST_F(Supervisor, AVersionThatDoesNotStartAnswersWhy) {
  REQUIRE_DENO();
  // A 1500 ms start timeout makes the "never listens" case, whose busy loop never lets the module
  // finish loading, end quickly with RUNTIME_START_FAILED.
  start({.start_timeout_ms = "1500"});
  struct Case {
    std::string name;
    json files;
    std::string code;
  };
  std::vector<Case> cases = {
      {"syntax error", {{"main.ts", "export default () => { return new Response('x' ; }"}}, "MODULE_PARSE_FAILED"},
      {"missing local import", {{"main.ts", "import './nope.ts';\nexport default () => new Response('x');"}},
       "LOCAL_MODULE_MISSING"},
      {"throws while loading", {{"main.ts", "throw new Error('at load');\nexport default () => new Response('x');"}},
       "MODULE_LOAD_FAILED"},
      {"never listens", {{"main.ts", "while (true) {}\nexport default () => new Response('x');"}},
       "RUNTIME_START_FAILED"},
      {"no default handler", {{"main.ts", "export const x = 1;"}}, "ENTRY_MISSING"},
  };
  for (const auto& c : cases) {
    // Each case deploys its own vop, so one failed start does not affect the next.
    auto vop = model::Uuid::v4();
    auto version = deploy(vop, c.files);
    auto reply = visit(vop, version);
    // Start failures are always marked as the runtime's, unlike a handler that throws during a
    // visit.
    EXPECT_NE(reply.header("x-vops-runtime-error"), nullptr) << c.name;
    EXPECT_EQ(json_of(reply)["error"]["code"], c.code) << c.name << ": " << reply.body;
  }
}

// jobs/run.ts reads the invocation JSON, logs its kind and run_id, throws for subject "throw" and
// sleeps 60 s for "slow"; notes.md has no handler, and main.ts answers plain visits.
const json run_files = {
    {"main.ts", "export default () => new Response('main');\n"},
    {"jobs/run.ts",
     "export default async (req: Request) => {\n"
     "  const inv = await req.json();\n"
     "  const what = inv.message?.subject;\n"
     "  console.log('run', inv.kind, inv.run_id);\n"
     "  if (what === 'throw') throw new Error('run broke');\n"
     "  if (what === 'slow') await new Promise((r) => setTimeout(r, 60000));\n"
     "};\n"},
    {"notes.md", "not code"}};

json invocation(const model::Uuid& run, const std::string& file, const std::string& subject) {
  return {{"file_path", file}, {"kind", "inbox"}, {"message", {{"subject", subject}}}, {"run_id", run.str()}};
}

TEST_F(Supervisor, RunsAnswerByOutcome) {
  REQUIRE_DENO();
  // A 1500 ms wall clock ends the 60 s sleep early, and the error details report that limit as
  // current.
  start({.wall_clock_ms = "1500"});
  auto vop = model::Uuid::v4();
  auto version = deploy(vop, run_files);
  const std::string path = "/invoke/" + vop.str() + "/" + version.str();
  auto once = model::Uuid::v4();
  auto slow = model::Uuid::v4();
  struct Case {
    std::string name;
    model::Uuid run;
    std::string file;
    std::string subject;
    int status;
    std::string code;  // empty: success
  };
  // The cases run in order: "repeated run id" reuses the id of "ok", so it must come after it to
  // get 409.
  std::vector<Case> cases = {
      {"ok", once, "jobs/run.ts", "fine", 200, ""},
      {"repeated run id", once, "jobs/run.ts", "fine", 409, "TRIGGER_ALREADY_INVOKED"},
      {"throws", model::Uuid::v4(), "jobs/run.ts", "throw", 422, "HANDLER_FAILED"},
      {"file not in the version", model::Uuid::v4(), "jobs/none.ts", "fine", 404, "TRIGGER_FILE_MISSING"},
      {"no handler in the file", model::Uuid::v4(), "notes.md", "fine", 422, "ENTRY_MISSING"},
      {"overruns", slow, "jobs/run.ts", "slow", 422, "RUN_WALL_CLOCK_LIMIT"},
  };
  for (const auto& c : cases) {
    auto reply = post(path, invocation(c.run, c.file, c.subject));
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    auto body = json_of(reply);
    if (c.code.empty()) {
      EXPECT_EQ(body, json({{"ok", true}, {"run_id", c.run.str()}})) << c.name;
    } else {
      EXPECT_EQ(body["error"]["code"], c.code) << c.name << ": " << reply.body;
    }
    if (c.code == "HANDLER_FAILED") {
      EXPECT_EQ(body["error"]["details"], json({{"cause", "run broke"}}));
    }
    if (c.code == "RUN_WALL_CLOCK_LIMIT") {
      EXPECT_EQ(body["error"]["details"], json({{"current", 1500}}));
    }
  }
  auto records = logs();
  auto slow_records = of_run(records, slow.str());
  ASSERT_FALSE(slow_records.empty());
  // The overrun run's last record is the supervisor's stop line.
  EXPECT_EQ(slow_records.back()["message"], "stopped: wall clock");
  EXPECT_EQ(slow_records.back()["stream"], "system");
  // The console line and the supervisor's own line travel apart: either may be recorded first.
  auto ok_records = of_run(records, once.str());
  // Exactly two records for the reused id shows that the refused repeat ran nothing and logged
  // nothing.
  ASSERT_EQ(ok_records.size(), 2u) << json(records).dump();
  std::stable_sort(ok_records.begin(), ok_records.end(),
                   [](const json& a, const json& b) { return a["stream"] == "stdout" && b["stream"] != "stdout"; });
  EXPECT_EQ(ok_records[0]["message"], "run inbox " + once.str());
  EXPECT_EQ(ok_records[1]["message"], "request completed: ok");

  // The overrun killed the process; the next visit starts a fresh one.
  auto again = visit(vop, version);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, "main");
}

TEST_F(Supervisor, ReconcileStopsDeletedVopsAndDropsUnnamedStages) {
  REQUIRE_DENO();
  start({});
  auto kept = model::Uuid::v4();
  auto deleted = model::Uuid::v4();
  auto kept_version = deploy(kept, hello_files);
  auto deleted_version = deploy(deleted, hello_files);
  ASSERT_EQ(visit(kept, kept_version).status, 200);
  ASSERT_EQ(visit(deleted, deleted_version).status, 200);
  EXPECT_EQ(health()["processes"], 2);

  // The deleted vop's process is stopped and its stage dropped, while the kept vop's stage and
  // process remain, leaving 1 process and 1 stage.
  auto reply = post("/reconcile", {{"branch_heads", {{kept.str(), json::object()}}},
                                   {"committed", {{kept.str(), kept_version.str()}, {deleted.str(), deleted_version.str()}}},
                                   {"deleted", {deleted.str()}},
                                   {"org_id", org.str()},
                                   {"revisions", {{kept.str(), "3"}, {deleted.str(), "5"}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Stopping happens in the background, so this polls up to 50 times, 20 ms apart.
  for (int i = 0; i < 50 && health()["processes"] != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(health()["processes"], 1);
  EXPECT_EQ(health()["staged"], 1);
  auto gone = visit(deleted, deleted_version);
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(json_of(gone)["error"]["code"], "GENERATION_MISSING");
  EXPECT_EQ(visit(kept, kept_version).status, 200);

  // A body without the fields used above, and with committed as an array, is refused as
  // INVALID_RECONCILE.
  auto bad = post("/reconcile", {{"org_id", org.str()}, {"committed", json::array()}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json_of(bad)["error"]["code"], "INVALID_RECONCILE");
}

TEST_F(Supervisor, IdleProcessesStopAndTheCapEvictsTheLeastRecentlyUsed) {
  REQUIRE_DENO();
  // With a 1 s idle time and room for one process, visiting b has to evict a, and both then stop
  // once idle.
  start({.idle_seconds = "1", .max_processes = "1"});
  auto a = model::Uuid::v4();
  auto b = model::Uuid::v4();
  auto va = deploy(a, hello_files);
  auto vb = deploy(b, hello_files);
  ASSERT_EQ(visit(a, va).status, 200);
  ASSERT_EQ(visit(b, vb).status, 200) << "the cap makes room by stopping the idle process";
  EXPECT_EQ(health()["processes"], 1);
  // Polls up to 100 times, 50 ms apart (5 s), for the idle stop.
  for (int i = 0; i < 100 && health()["processes"] != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(health()["processes"], 0);
  EXPECT_EQ(visit(a, va).status, 200) << "a stopped version starts again on its next visit";
}

TEST_F(Supervisor, AProcessThatIsStartingOrServingIsNeverEvicted) {
  REQUIRE_DENO();
  start({.max_processes = "1"});
  // `slow` takes over a second to load, then answers each visit a second after it began.
  const json slow_files = {{"main.ts",
                            "await new Promise((r) => setTimeout(r, 1500));\n"
                            "export default async () => {\n"
                            "  console.log('serving');\n"
                            "  await new Promise((r) => setTimeout(r, 1000));\n"
                            "  return new Response('slow');\n"
                            "};\n"}};
  auto slow = model::Uuid::v4();
  auto other = model::Uuid::v4();
  auto slow_version = deploy(slow, slow_files);
  auto other_version = deploy(other, hello_files);
  // A refusal for capacity is 503 with the cap in details and the runtime mark.
  auto refused_for_capacity = [&](const char* when) {
    auto reply = visit(other, other_version);
    EXPECT_EQ(reply.status, 503) << when << ": " << reply.body;
    EXPECT_EQ(json_of(reply)["error"]["code"], "RUNTIME_PROCESS_CAPACITY") << when << ": " << reply.body;
    EXPECT_EQ(json_of(reply)["error"]["details"], json({{"maximum", 1}})) << when;
    EXPECT_NE(reply.header("x-vops-runtime-error"), nullptr) << when;
  };
  // Polls up to 500 times, 5 ms apart; the starting process counts as one before it answers
  // anything.
  auto until_one_process = [&] {
    for (int i = 0; i < 500 && health()["processes"] != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };

  // While the first visit's process is still starting, the other vop finds no room.
  std::thread first([&] {
    auto reply = visit(slow, slow_version);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "slow");
  });
  until_one_process();
  refused_for_capacity("starting");
  first.join();

  // Nor while it serves a visit.
  auto serving = [&] {
    int n = 0;
    // "serving" records are never acknowledged here, so they add up: 1 after the first visit, and
    // 2 once the second visit is inside the handler.
    for (auto& r : logs()) n += r["message"] == "serving";
    return n;
  };
  std::thread second([&] { EXPECT_EQ(visit(slow, slow_version).body, "slow"); });
  for (int i = 0; i < 500 && serving() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  refused_for_capacity("serving");
  second.join();

  // Once nobody uses it, it makes room.
  auto served = visit(other, other_version);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(health()["processes"], 1);
}

TEST_F(Supervisor, VopsBeyondTheCapTakeTurnsInTheOrderTheyAsked) {
  REQUIRE_DENO();
  start({.max_processes = "1"});
  const json busy_files = {{"main.ts",
                            "export default async (req: Request) => {\n"
                            "  if (new URL(req.url).pathname === '/busy') {\n"
                            "    console.log('busy');\n"
                            "    await new Promise((r) => setTimeout(r, 1500));\n"
                            "  }\n"
                            "  return new Response('busy done');\n"
                            "};\n"}};
  auto busy = model::Uuid::v4();
  auto first = model::Uuid::v4();
  auto second = model::Uuid::v4();
  auto busy_version = deploy(busy, busy_files);
  auto first_version = deploy(first, hello_files);
  auto second_version = deploy(second, hello_files);
  // The first visit starts busy's process, so the cap is already taken when the /busy visit
  // begins.
  ASSERT_EQ(visit(busy, busy_version).status, 200);

  std::thread serving([&] {
    auto reply = visit(busy, busy_version, "GET", {}, {{"x-vops-request-url", "http://busy.acme.vops.localhost/busy"}});
    EXPECT_EQ(reply.body, "busy done");
  });
  auto busy_lines = [&] {
    int n = 0;
    for (auto& r : logs()) n += r["message"] == "busy";
    return n;
  };
  // Waits until the busy line is logged, which shows the 1.5 s wait has begun and the process is
  // in use.
  for (int i = 0; i < 500 && busy_lines() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both are refused while the one process serves; `first` asked first, so the place it frees
  // is first's, however the two asks interleave once it is free.
  ASSERT_EQ(visit(first, first_version).status, 503);
  int got = 0;
  // Each round asks for second before first; if second ever got in while first was still waiting,
  // the refusal check would stop the test. The loop tries up to 200 rounds, 20 ms apart.
  for (int i = 0; i < 200 && got != 200; ++i) {
    auto refused = visit(second, second_version);
    ASSERT_EQ(refused.status, 503) << "second took the turn of first: " << refused.body;
    got = visit(first, first_version).status;
    if (got != 200) {
      ASSERT_EQ(got, 503);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  serving.join();
  ASSERT_EQ(got, 200);
  // Then second's turn comes, though first's process was in use a moment ago.
  auto next = visit(second, second_version);
  EXPECT_EQ(next.status, 200) << next.body;
}

TEST_F(Supervisor, AVisitThatGetsNoAnswerInTimeIsAbandonedAlone) {
  REQUIRE_DENO();
  // A 1 s visit timeout; /hang returns a promise that never settles.
  start({.visit_timeout_ms = "1000"});
  const json files = {{"main.ts",
                       "export default (req: Request) => new URL(req.url).pathname === '/hang'\n"
                       "  ? new Promise<Response>(() => {})\n"
                       "  : new Response('alive');\n"}};
  auto vop = model::Uuid::v4();
  auto version = deploy(vop, files);
  ASSERT_EQ(visit(vop, version).body, "alive");
  auto hung = visit(vop, version, "GET", {}, {{"x-vops-request-url", "http://hang.acme.vops.localhost/hang"}});
  // The timeout answers 504 with RUN_WALL_CLOCK_LIMIT for that visit alone, and the next visit to
  // the same process still succeeds.
  EXPECT_EQ(hung.status, 504) << hung.body;
  EXPECT_EQ(json_of(hung)["error"]["code"], "RUN_WALL_CLOCK_LIMIT") << hung.body;
  EXPECT_NE(hung.header("x-vops-runtime-error"), nullptr);
  // The process goes on serving its other visits.
  auto after = visit(vop, version);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, "alive");
  auto records = logs();
  EXPECT_NE(std::find_if(records.begin(), records.end(),
                         [](const json& r) { return r["stream"] == "system" && r["message"] == "stopped: wall clock"; }),
            records.end());
}

// Resident memory of the supervisor process, in bytes.
long resident_bytes(int pid) {
  // VmRSS in /proc/<pid>/status is in kB; stol skips the spaces and stops at " kB", and the result
  // is scaled to bytes. If the line is missing, the result is -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  return -1;
}

TEST_F(Supervisor, MemoryReturnsAfterLargeAnswers) {
  REQUIRE_DENO();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The test is skipped when built with AddressSanitizer or ThreadSanitizer.
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory back on purpose";
#endif
  // A 1 s idle time lets the vop process stop after the large answers, so the supervisor's
  // resident size can be read after both have settled.
  start({.idle_seconds = "1"});
  const json files = {{"main.ts",
                       "const big = 'x'.repeat(9 * 1024 * 1024);\n"
                       "export default (req: Request) =>\n"
                       "  new Response(new URL(req.url).pathname === '/big' ? big : 'small');\n"}};
  auto vop = model::Uuid::v4();
  auto version = deploy(vop, files);
  ASSERT_EQ(visit(vop, version).body, "small");
  // The baseline is taken after a first small visit, so the cost of starting a process is already
  // included.
  const long before = resident_bytes(supervisor->pid());
  for (int i = 0; i < 4; ++i) {
    auto big = visit(vop, version, "GET", {}, {{"x-vops-request-url", "http://big.acme.vops.localhost/big"}});
    ASSERT_EQ(big.body.size(), 9u * 1024 * 1024) << big.body.substr(0, 200);
  }
  for (int i = 0; i < 100 && health()["processes"] != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Not one of the 9 MiB answers stays behind.
  EXPECT_LT(resident_bytes(supervisor->pid()) - before, 4L * 1024 * 1024);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::testing
