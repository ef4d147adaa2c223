#include <gtest/gtest.h>

#include "error/api_error.h"
#include "log/log.h"

namespace brevant_vops {
namespace {

struct EnvelopeCase {
  const char* name;
  ApiError error;
  int status;
  const char* body;
};

TEST(ApiErrorTest, RendersTheExactEnvelope) {
  const EnvelopeCase cases[] = {
      {"missing", ApiError::missing(), 404,
       R"({"error":{"code":"NOT_FOUND","details":{},"message":"This vop or record was not found in your organisation."}})"},
      {"not_in_item2", ApiError::not_in_item2("branches"), 501,
       R"({"error":{"code":"NOT_IN_ITEM_2","details":{"feature":"branches"},"message":"This feature is not available in ITEM-2."}})"},
      {"empty invalid", ApiError::invalid(""), 400,
       R"({"error":{"code":"INVALID_REQUEST","details":{},"message":""}})"},
      {"details sorted", ApiError(429, "X", "m").details({{"zeta", 1}, {"alpha", 2}}), 429,
       R"({"error":{"code":"X","details":{"alpha":2,"zeta":1},"message":"m"}})"},
      {"details not an object", ApiError(400, "X", "m").details(nlohmann::json::array({1, "a"})), 400,
       R"({"error":{"code":"X","details":[1,"a"],"message":"m"}})"},
      {"en dash kept as UTF-8", ApiError::invalid("between 1\u2013128"), 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"details\":{},\"message\":\"between 1\xE2\x80\x93" "128\"}}"},
  };
  for (auto c : cases) {
    auto response = std::move(c.error).into_response();
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
    ASSERT_NE(response.header("content-type"), nullptr) << c.name;
    EXPECT_EQ(*response.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(response.header("retry-after"), nullptr) << c.name;
  }
}

TEST(ApiErrorTest, RetryAfterHeader) {
  auto response = ApiError(429, "RATE", "slow down").with_retry_after(30).into_response();
  ASSERT_NE(response.header("retry-after"), nullptr);
  EXPECT_EQ(*response.header("retry-after"), "30");
  auto negative = ApiError(429, "RATE", "x").with_retry_after(-2).into_response();
  EXPECT_EQ(*negative.header("retry-after"), "-2");
}

TEST(ApiErrorTest, FixedConstructors) {
  EXPECT_EQ(ApiError::forbidden().status, 403);
  EXPECT_EQ(ApiError::forbidden().body.code, "ORG_MEMBERSHIP_REQUIRED");
  EXPECT_EQ(ApiError::unauthenticated().status, 401);
  EXPECT_EQ(ApiError::unauthenticated().body.message,
            "Sign in with a current member session to continue.");
  EXPECT_EQ(ApiError::internal().display(),
            "The service could not complete this operation. (INTERNAL_ERROR)");
  EXPECT_EQ(ApiError::missing().debug(),
            "ApiError { status: 404, body: ErrorBody { code: \"NOT_FOUND\", message: \"This vop "
            "or record was not found in your organisation.\", details: {} }, retry_after: None }");
}

TEST(ApiErrorTest, DatabaseFailureMapping) {
  log::Capture capture;
  auto unique = ApiError::from(DatabaseFailure{"23505", "duplicate key value (name)=(secret)"});
  EXPECT_EQ(unique.status, 409);
  EXPECT_EQ(unique.body.code, "ALREADY_EXISTS");
  EXPECT_EQ(unique.body.message, "This name or record is already reserved.");
  EXPECT_TRUE(capture.events().empty());

  for (const char* state : {"23514", "23503", "23502", ""}) {
    capture.clear();
    auto other = ApiError::from(DatabaseFailure{state, "row (secret) failed"});
    EXPECT_EQ(other.status, 500) << state;
    EXPECT_EQ(other.body.code, "INTERNAL_ERROR") << state;
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << state;
    EXPECT_EQ(events[0].level, log::Level::error);
    EXPECT_EQ(events[0].target, "brevant_vops::error");
    EXPECT_EQ(events[0].message, "A database operation failed; no row data logged.");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].name, "kind");
    EXPECT_EQ(events[0].fields[0].value, "database_operation");
  }
}

TEST(ApiErrorTest, BodyAsJsonValue) {
  auto body = ApiError(409, "CODE", "msg").details({{"a", 1}}).body.to_json();
  EXPECT_EQ(body.dump(), R"({"code":"CODE","details":{"a":1},"message":"msg"})");
}

}  // namespace
}  // namespace brevant_vops
