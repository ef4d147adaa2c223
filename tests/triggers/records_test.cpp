// The engine's plain values: how an error closes a receipt, the JSON of a receipt, the limit
// refusal and the attach body.
#include <gtest/gtest.h>

#include "json/strict.h"
#include "triggers/limit.h"
#include "triggers/run.h"
#include "triggers/schedule/attach.h"

namespace brevant_vops::triggers {
namespace {
namespace BV_FILE_SCOPE {

using Receipt = Run;

// Checks the engine's plain value functions without a database. classify maps an error to a
// receipt status and whether the handler ran; a Run serialises to JSON; limit builds the refusal
// for a trigger limit; and Attach::parse reads a schedule attach body. Each test feeds fixed
// inputs and compares exact outputs, so key order, number formats and message text are all pinned.
TEST(ClassifyTest, CodesDecideStatusHandlerAndMessage) {
  struct Case {
    std::string code;
    std::string status;
    bool handler_ran;
    bool message_replaced;
  };
  // The handler's own failure codes close the run as failed with handler_ran. The three supervisor
  // codes leave the outcome unknown, so they become missed and swap in the uncertain_outcome text.
  // Any other code becomes missed and keeps its message; that includes a lowercase HANDLER_FAILED,
  // so matching is case-sensitive.
  const std::vector<Case> cases = {
      {"HANDLER_FAILED", "failed", true, false},
      {"RUN_WALL_CLOCK_LIMIT", "failed", true, false},
      {"RUNTIME_TRIGGER_FAILED", "failed", true, false},
      {"RUNTIME_REQUEST_FAILED", "failed", true, false},
      {"SUPERVISOR_UNAVAILABLE", "missed", false, true},
      {"TRIGGER_ALREADY_INVOKED", "missed", false, true},
      {"SUPERVISOR_PROTOCOL_ERROR", "missed", false, true},
      {"VOP_DISABLED", "missed", false, false},
      {"INTERNAL_ERROR", "missed", false, false},
      {"handler_failed", "missed", false, false},
  };
  for (const auto& c : cases) {
    // Every case carries the same status, details and retry_after, so the loop also proves that
    // classify keeps those three unchanged.
    auto error = ApiError(502, c.code, "original").details({{"cause", "x"}}).with_retry_after(7);
    auto out = classify(error);
    EXPECT_EQ(out.status, c.status) << c.code;
    EXPECT_EQ(out.handler_ran, c.handler_ran) << c.code;
    EXPECT_EQ(out.error.body.message, c.message_replaced ? std::string(uncertain_outcome)
                                                         : std::string("original"))
        << c.code;
    EXPECT_EQ(out.error.body.code, c.code);
    EXPECT_EQ(out.error.body.details, error.body.details);
    EXPECT_EQ(out.error.status, 502);
    EXPECT_EQ(out.error.retry_after, 7);
  }
  // Pins the length of the shared uncertain-outcome text, which the request-run tests compare word
  // for word.
  EXPECT_EQ(uncertain_outcome.size(), 112u);
}

TEST(RunJsonTest, EveryKeyInOrderWithNulls) {
  Receipt run;
  run.id = *model::Uuid::parse("0f8a7c1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b");
  run.kind = "schedule";
  run.source = "run_now";
  run.status = "leased";
  run.due_at = *model::parse_time("2026-03-01T10:00:00.5Z");
  run.created_at = run.due_at;
  run.lease_until = *model::parse_time("2026-03-01T10:11:40.5Z");
  run.expires_at = *model::parse_time("2026-03-04T10:00:00.5Z");
  // Keys come out in alphabetical order and unset fields as null. A default Uuid is written as all
  // zeros, and times get three fractional digits, so .5 is written as .500.
  const nlohmann::json j = run;
  EXPECT_EQ(json::write(j),
            "{\"acknowledged_at\":null,\"created_at\":\"2026-03-01T10:00:00.500Z\","
            "\"due_at\":\"2026-03-01T10:00:00.500Z\",\"expires_at\":\"2026-03-04T10:00:00.500Z\","
            "\"file_path\":null,\"finished_at\":null,\"id\":\"0f8a7c1e-2b3d-4e5f-8a9b-"
            "0c1d2e3f4a5b\",\"kind\":\"schedule\",\"lease_until\":\"2026-03-01T10:11:40.500Z\","
            "\"message_id\":null,\"org_id\":\"00000000-0000-0000-0000-000000000000\","
            "\"previous_run_at\":null,\"reason\":null,\"source\":\"run_now\",\"started_at\":null,"
            "\"status\":\"leased\",\"trigger_id\":null,\"version_id\":null,\"vop_id\":"
            "\"00000000-0000-0000-0000-000000000000\"}");
  // json_array must give the same bytes as the receipts' own JSON joined with commas.
  EXPECT_EQ(json::write(json_array(std::vector<Receipt>{run, run})), "[" + json::write(j) + "," + json::write(j) + "]");
}

TEST(LimitTest, DetailsInAscendingOrderAsIntegers) {
  auto error = limit("schedule triggers per vop", 12, 10, "Remove a schedule first.");
  EXPECT_EQ(error.status, 429);
  EXPECT_EQ(error.body.code, "TRIGGER_LIMIT");
  EXPECT_EQ(error.body.message, "A named trigger limit refused this operation.");
  EXPECT_FALSE(error.retry_after);
  // Details keys are sorted and current and maximum stay integers; the next line shows a negative
  // current passed through as -3, not clamped.
  EXPECT_EQ(json::write(error.body.details),
            "{\"action\":\"Remove a schedule first.\",\"current\":12,\"limit\":\"schedule "
            "triggers per vop\",\"maximum\":10}");
  EXPECT_EQ(json::write(limit("x", -3, 1, "y").body.details["current"]), "-3");
}

TEST(AttachTest, ReadsWholeStrictBodies) {
  // Whitespace after the object is accepted, and absent optional fields read as empty.
  auto minimal = schedule::Attach::parse("{\"kind\":\"schedule\",\"file_path\":\"a.ts\"}  \r\n\t");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->kind, "schedule");
  EXPECT_EQ(minimal->file_path, "a.ts");
  EXPECT_FALSE(minimal->interval_seconds);
  EXPECT_FALSE(minimal->cron);

  auto full = schedule::Attach::parse(
      "{\"kind\":\"schedule\",\"file_path\":\"a.ts\",\"interval_seconds\":900,\"cron\":null}");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->interval_seconds, 900);
  EXPECT_FALSE(full->cron);

  // Refused bodies: an unknown key, a repeated key, a missing or null file_path, a string or
  // fractional interval, a non-string cron, text after the object, an array, and an empty body.
  const std::vector<std::string> refused = {
      "{\"kind\":\"schedule\",\"file_path\":\"a.ts\",\"extra\":1}",
      "{\"kind\":\"schedule\",\"kind\":\"inbox\",\"file_path\":\"a.ts\"}",
      "{\"kind\":\"schedule\"}",
      "{\"kind\":\"schedule\",\"file_path\":null}",
      "{\"kind\":\"schedule\",\"file_path\":\"a.ts\",\"interval_seconds\":\"900\"}",
      "{\"kind\":\"schedule\",\"file_path\":\"a.ts\",\"interval_seconds\":60.5}",
      "{\"kind\":\"schedule\",\"file_path\":\"a.ts\",\"cron\":5}",
      "{\"kind\":\"schedule\",\"file_path\":\"a.ts\"} x",
      "[\"schedule\",\"a.ts\",null,null]",
      "",
  };
  for (const auto& body : refused) EXPECT_FALSE(schedule::Attach::parse(body)) << body;
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::triggers
