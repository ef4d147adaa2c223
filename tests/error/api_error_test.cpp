#include <gtest/gtest.h>

#include "error/api_error.h"
#include "log/log.h"

namespace brevant_vops {
namespace {
namespace BV_FILE_SCOPE {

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

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops
