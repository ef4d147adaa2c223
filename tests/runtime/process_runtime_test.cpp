// The supervisor-backed runtime's own calls: the refusal mapping, the client settings, the
// signed supervisor call and its reply bound, deploy, invoke, stop, health and reconcile.
#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/runtime_fixture.h"
#include "support/standin.h"
#include "triggers/invocation.h"

namespace brevant_vops::runtime::testing {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;

// Exercises the supervisor-backed runtime through the shared RuntimeTest fixture. Each test
// scripts the supervisor's answer, makes one runtime call, then compares the Result with an
// expected JSON value or ApiError and inspects the requests the supervisor received.
// supervisor_error and client_options are pure helpers checked directly from tables; control,
// deploy, invoke, stop and prepare_org go over HTTP. Every supervisor refusal is expected to carry
// the fixed message in refused, with only the status, code and details taken from the reply. The
// boundary's ensured and asked counters show whether a call touched the organisation boundary.
const std::string refused = "The isolated runtime refused the operation.";

// Shorthand for the error expected when a reply is empty, not JSON, or lacks a member the call
// needs.
ApiError protocol_error() { return supervisor_protocol_error(); }

// The status always passes through. The code is kept only when error.code is a string, even an
// empty one. A non-string code such as 7 becomes SUPERVISOR_PROTOCOL_ERROR, but its details
// ([1,2]) are still kept. A missing error member, a non-object error or a non-object reply gives
// the protocol code with null details.
TEST(SupervisorError, KeepsTheSupervisorsStatusCodeAndDetails) {
  struct Case {
    int status;
    json reply;
    ApiError expected;
  } cases[] = {
      {422, {{"error", {{"code", "HANDLER_FAILED"}, {"details", {{"message", "boom"}}}}}},
       ApiError(422, "HANDLER_FAILED", refused).details({{"message", "boom"}})},
      {409, {{"error", {{"code", "TRIGGER_ALREADY_INVOKED"}}}},
       ApiError(409, "TRIGGER_ALREADY_INVOKED", refused).details(nullptr)},
      {500, {{"message", "no error member"}},
       ApiError(500, "SUPERVISOR_PROTOCOL_ERROR", refused).details(nullptr)},
      {503, {{"error", {{"code", 7}, {"details", json::array({1, 2})}}}},
       ApiError(503, "SUPERVISOR_PROTOCOL_ERROR", refused).details(json::array({1, 2}))},
      {400, {{"error", {{"code", ""}, {"details", "text"}}}},
       ApiError(400, "", refused).details("text")},
      {500, {{"error", "not an object"}}, ApiError(500, "SUPERVISOR_PROTOCOL_ERROR", refused).details(nullptr)},
      {404, json::array({1}), ApiError(404, "SUPERVISOR_PROTOCOL_ERROR", refused).details(nullptr)},
  };
  for (const auto& c : cases) {
    auto error = supervisor_error(c.status, c.reply);
    // The reply dump identifies the failing row.
    EXPECT_EQ(error, c.expected) << c.reply.dump();
    // The mapping never sets retry_after, whatever the status.
    EXPECT_FALSE(error.retry_after);
  }
}

// The timeout is the larger of wall_clock_ms + 5000 and 50000. So 1000 gives 50000, 45000 gives
// exactly 50000, and 46000 gives 51000. The connect timeout, the 8 MiB body cap and the empty user
// agent do not depend on the limits.
TEST(SupervisorClient, TimeOutIsTheWallClockPlusFiveSecondsAndNeverUnderFifty) {
  struct Case {
    std::uint64_t wall_clock_ms;
    long expected_ms;
  } cases[] = {{1000, 50000}, {45000, 50000}, {46000, 51000}, {60000, 65000}, {600000, 605000}};
  for (const auto& c : cases) {
    limits::RuntimeLimits limits;
    limits.wall_clock_ms = c.wall_clock_ms;
    auto options = ProcessPerVopRuntime::client_options(limits);
    EXPECT_EQ(options.timeout.count(), c.expected_ms) << c.wall_clock_ms;
    EXPECT_EQ(options.connect_timeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(options.max_body_bytes, 8u * 1024 * 1024);
    EXPECT_TRUE(options.user_agent.empty());
  }
}

using Control = RuntimeTest;

// Any 2xx JSON is returned as is, scalars included. An empty 2xx body, a duplicate member or a
// body in plain text is a protocol error. A non-2xx JSON reply goes through supervisor_error. A
// 302 is not followed: its {} body maps like a refusal and keeps status 302. A body that breaks
// off, or no reply at all, counts as supervisor_unavailable.
TEST_F(Control, SignsTheCallAndReadsEveryReplyAsJson) {
  struct Case {
    std::string name;
    Answer answer;
    Result<json> expected;
  } cases[] = {
      {"2xx JSON", Answer::json({{"accepted", 3}}, 202), json{{"accepted", 3}}},
      {"2xx scalar", Answer::json(true), json(true)},
      {"2xx empty body", Answer{.status = 200}, std::unexpected(protocol_error())},
      {"refusal with details", Answer::json({{"error", {{"code", "HANDLER_FAILED"}, {"details", {{"a", 1}}}}}}, 422),
       std::unexpected(ApiError(422, "HANDLER_FAILED", refused).details({{"a", 1}}))},
      {"refusal without error", Answer::json({{"oops", 1}}, 500),
       std::unexpected(ApiError(500, "SUPERVISOR_PROTOCOL_ERROR", refused).details(nullptr))},
      {"refusal in plain text", Answer{.status = 500, .body = "Internal Server Error"},
       std::unexpected(protocol_error())},
      {"duplicate member", Answer{.status = 200, .body = R"({"a":1,"a":2})"}, std::unexpected(protocol_error())},
      {"redirect is not followed", Answer{.status = 302, .headers = {{"location", "/elsewhere"}}, .body = "{}"},
       std::unexpected(ApiError(302, "SUPERVISOR_PROTOCOL_ERROR", refused).details(nullptr))},
      {"body breaks off",
       Answer{.raw = "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"ok\":"},
       std::unexpected(supervisor_unavailable())},
      {"no reply at all", Answer{.raw = ""}, std::unexpected(supervisor_unavailable())},
  };
  // The org token must come back as the Bearer credential on each request.
  const boundary::SupervisorEndpoint endpoint{supervisor->address(), org_token};
  for (auto& c : cases) {
    // Clearing first leaves received() with only this case's request.
    supervisor->clear();
    supervisor->script([answer = c.answer](const Received&) { return answer; });
    // The keys are given out of order on purpose; nlohmann's default object sorts them, so the
    // wire body must read {"a":[],"b":1}.
    std::optional<json> body = json{{"b", 1}, {"a", json::array()}};
    auto result = run(runtime->control(endpoint, "POST", "/logs/ack", body));
    EXPECT_EQ(result, c.expected) << c.name;

    auto seen = supervisor->received();
    // Exactly one request per case, even for failures and the redirect, so control neither retries
    // nor follows.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/logs/ack");
    EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"Bearer " + org_token});
    EXPECT_EQ(seen[0].values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen[0].body, R"({"a":[],"b":1})");
    // Matches the empty user_agent in client_options: no User-Agent header is sent at all.
    EXPECT_TRUE(seen[0].values("user-agent").empty());
  }
}

// A GET with no body sends neither a body nor content-type or content-length. A port that refuses
// connections and an unparsable URL both surface as supervisor_unavailable.
TEST_F(Control, AGetCarriesNoBodyAndAnUnreachableSupervisorIsUnavailable) {
  const std::optional<json> none;
  auto ok = run(runtime->control({supervisor->address(), org_token}, "GET", "/logs", none));
  ASSERT_TRUE(ok);
  auto seen = supervisor->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_TRUE(seen[0].values("content-type").empty());
  EXPECT_TRUE(seen[0].values("content-length").empty());

  // closed_port is expected to give a port where the connection fails.
  const std::string closed = "http://127.0.0.1:" + std::to_string(auth::testing::closed_port());
  EXPECT_EQ(run(runtime->control({closed, org_token}, "GET", "/logs", none)).error(),
            supervisor_unavailable());
  EXPECT_EQ(run(runtime->control({"not a url", org_token}, "GET", "/logs", none)).error(),
            supervisor_unavailable());
}

// The body is a JSON string of size - 2 x's plus two quotes, so the whole body is exactly size
// bytes. At 8388608 it parses to 8388606 characters; at 8388609 the call fails with
// response_body_limit, not a protocol error.
TEST_F(Control, RepliesUpToEightMebibytesAreReadAndOneByteMoreIsRefused) {
  const std::size_t limit = 8 * 1024 * 1024;
  for (std::size_t size : {limit, limit + 1}) {
    supervisor->script([size](const Received&) {
      return Answer{.status = 200, .body = "\"" + std::string(size - 2, 'x') + "\""};
    });
    const std::optional<json> none;
    auto result = run(runtime->control({supervisor->address(), org_token}, "GET", "/logs", none));
    if (size == limit) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->get_ref<const std::string&>().size(), limit - 2);
    } else {
      EXPECT_EQ(result.error(), response_body_limit());
    }
  }
}

using Deploy = RuntimeTest;

// The deploy body carries the environment, every file of the version, and the org, vop and version
// ids, with keys sorted. Extra reply members such as startup_ms are ignored, as long as version_id
// matches.
TEST_F(Deploy, SendsTheVersionWithItsEnvironmentAndAcceptsOnlyThatVersion) {
  environment->set(Environment{{"VOP_STORE_TOKEN", "t0k"}, {"API_KEY", "k"}});
  supervisor->script([](const Received& r) {
    // Echoing the request's version_id makes the reply name the version that was sent.
    return Answer::json({{"version_id", r.json()["version_id"]}, {"startup_ms", 12}, {"extra", 1}});
  });
  auto ready = run(runtime->deploy(vop, version));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->version_id, version.id);

  auto seen = supervisor->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/deploy");
  const json expected = {{"entry", "main.ts"},
                         {"env", {{"API_KEY", "k"}, {"VOP_STORE_TOKEN", "t0k"}}},
                         {"files", {{"lib/util.ts", "export const x = 1;\n"},
                                    {"main.ts", "export default () => new Response('hi')"}}},
                         {"org_id", vop.org_id.str()},
                         {"version_id", version.id.str()},
                         {"vop_id", vop.id.str()}};
  EXPECT_EQ(seen[0].body, expected.dump());  // members in ascending key order
}

// Only a reply whose version_id is this version's UUID succeeds. Another UUID is a 502
// RUNTIME_VERSION_MISMATCH; a missing or non-UUID version_id, or a non-object reply, is a protocol
// error; a refusal keeps its status, here 507.
TEST_F(Deploy, RefusesAWrongReplyOrAVersionOfAnotherVop) {
  const auto other = model::Uuid::v4();
  struct Case {
    std::string name;
    Answer answer;
    ApiError expected;
  } cases[] = {
      {"another version", Answer::json({{"version_id", other.str()}}),
       ApiError(502, "RUNTIME_VERSION_MISMATCH", "The supervisor prepared a different version.")},
      {"no version_id", Answer::json({{"ok", true}}), protocol_error()},
      {"version_id not a UUID", Answer::json({{"version_id", "v1"}}), protocol_error()},
      {"not an object", Answer::json(json::array()), protocol_error()},
      {"refusal", Answer::json({{"error", {{"code", "STAGE_FAILED"}}}}, 507),
       ApiError(507, "STAGE_FAILED", refused).details(nullptr)},
  };
  for (const auto& c : cases) {
    supervisor->script([answer = c.answer](const Received&) { return answer; });
    EXPECT_EQ(run(runtime->deploy(vop, version)).error(), c.expected) << c.name;
  }

  // Nothing is sent for a version that is not the vop's, nor when its environment fails.
  supervisor->clear();
  // A version whose vop_id or org_id differs from the vop is forbidden before anything is sent.
  auto foreign = version;
  foreign.vop_id = model::Uuid::v4();
  EXPECT_EQ(run(runtime->deploy(vop, foreign)).error(), ApiError::forbidden());
  foreign = version;
  foreign.org_id = model::Uuid::v4();
  EXPECT_EQ(run(runtime->deploy(vop, foreign)).error(), ApiError::forbidden());
  const ApiError sealed(500, "SECRET_UNREADABLE", "A secret could not be read.");
  // An environment failure comes back unchanged, and no request is made.
  environment->set(std::unexpected(sealed));
  EXPECT_EQ(run(runtime->deploy(vop, version)).error(), sealed);
  // Covers all three early refusals above, since the supervisor was cleared before them.
  EXPECT_TRUE(supervisor->received().empty());

  // The boundary's refusal passes unchanged; nothing is provisioned.
  const ApiError not_ready(503, "ORG_RUNTIME_NOT_READY", "The organisation runtime boundary is unavailable.");
  boundary->refuse(not_ready);
  EXPECT_EQ(run(runtime->deploy(vop, version)).error(), not_ready);
  EXPECT_EQ(boundary->ensured(), 0);
}

using Invoke = RuntimeTest;

// Invoke deploys the version first, then POSTs the invocation's JSON to /invoke/<vop>/<version>.
// The target file lib/util.ts is a non-main file of the version and is accepted.
TEST_F(Invoke, StagesTheVersionThenSendsTheInvocation) {
  supervisor->script([](const Received& r) {
    if (r.target == "/deploy") return Answer::json({{"version_id", r.json()["version_id"]}});
    return Answer::json({{"run_id", r.json()["run_id"]}, {"ok", true}});
  });
  auto invocation = triggers::Invocation::schedule(model::Uuid::v4(), "lib/util.ts", std::nullopt);
  auto done = run(runtime->invoke(vop, version, invocation));
  ASSERT_TRUE(done) << done.error();
  auto seen = supervisor->received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/deploy");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/invoke/" + vop.id.str() + "/" + version.id.str());
  EXPECT_EQ(seen[1].body, triggers::to_json_value(invocation).dump());
}

// The reply must echo the run id in exactly the same text and carry ok as the boolean true. The
// same UUID in upper case, a false, missing or textual ok are all protocol errors. Refusals at the
// invoke step map as in supervisor_error.
TEST_F(Invoke, RefusesAForeignFileAndAReplyThatDoesNotConfirmTheRun) {
  const auto run_id = model::Uuid::v4();
  auto invocation = triggers::Invocation::schedule(run_id, "main.ts", std::nullopt);
  auto upper = run_id.str();
  // Builds the same UUID written in upper case, so the comparison is on text, not on value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    Answer answer;
    ApiError expected;
  } cases[] = {
      {"run id in upper case", Answer::json({{"run_id", upper}, {"ok", true}}), protocol_error()},
      {"ok false", Answer::json({{"run_id", run_id.str()}, {"ok", false}}), protocol_error()},
      {"ok missing", Answer::json({{"run_id", run_id.str()}}), protocol_error()},
      {"ok as text", Answer::json({{"run_id", run_id.str()}, {"ok", "true"}}), protocol_error()},
      {"handler failed",
       Answer::json({{"error", {{"code", "HANDLER_FAILED"}, {"details", {{"message", "boom"}}}}}}, 422),
       ApiError(422, "HANDLER_FAILED", refused).details({{"message", "boom"}})},
      {"wall clock", Answer::json({{"error", {{"code", "RUN_WALL_CLOCK_LIMIT"}}}}, 408),
       ApiError(408, "RUN_WALL_CLOCK_LIMIT", refused).details(nullptr)},
  };
  for (const auto& c : cases) {
    // The deploy step always succeeds here, so each case tests only the invoke reply.
    supervisor->script([answer = c.answer](const Received& r) {
      if (r.target == "/deploy") return Answer::json({{"version_id", r.json()["version_id"]}});
      return answer;
    });
    EXPECT_EQ(run(runtime->invoke(vop, version, invocation)).error(), c.expected) << c.name;
  }

  supervisor->clear();
  // The file must match a version file exactly. A missing file, a case difference or a trailing
  // space are forbidden before any request.
  for (const char* path : {"missing.ts", "Main.ts", "main.ts "}) {
    auto foreign = triggers::Invocation::schedule(run_id, path, std::nullopt);
    EXPECT_EQ(run(runtime->invoke(vop, version, foreign)).error(), ApiError::forbidden()) << path;
  }
  EXPECT_TRUE(supervisor->received().empty());
  // The boundary was asked once per table case and not at all for the three forbidden paths.
  EXPECT_EQ(boundary->asked(), static_cast<int>(std::size(cases)));
}

using Stop = RuntimeTest;

// Stop POSTs the org and vop ids to /stop and takes any JSON reply, even null. An empty body is
// still a protocol error.
TEST_F(Stop, PostsTheVopAndAcceptsAnyJson) {
  supervisor->script([](const Received&) { return Answer::json(nullptr); });
  const auto org = model::Uuid::v4(), id = model::Uuid::v4();
  ASSERT_TRUE(run(runtime->stop(org, id)));
  auto seen = supervisor->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/stop");
  EXPECT_EQ(seen[0].body, (json{{"org_id", org.str()}, {"vop_id", id.str()}}).dump());

  supervisor->script([](const Received&) { return Answer{.status = 200}; });
  EXPECT_EQ(run(runtime->stop(org, id)).error(), protocol_error());
}

// prepare_org ensures the boundary on every call, two here, and passes its refusal through
// unchanged. It never asks the boundary and sends nothing to the supervisor.
TEST_F(Stop, PrepareOrgEnsuresTheBoundaryAndNothingElse) {
  ASSERT_TRUE(run(runtime->prepare_org(vop.org_id)));
  const ApiError repair(503, "BOUNDARY_REPAIR_REQUIRED", "The organisation runtime boundary is unavailable.");
  boundary->refuse(repair);
  EXPECT_EQ(run(runtime->prepare_org(vop.org_id)).error(), repair);
  EXPECT_EQ(boundary->ensured(), 2);
  EXPECT_EQ(boundary->asked(), 0);
  EXPECT_TRUE(supervisor->received().empty());
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::runtime::testing
